// The node's sockets and stop signals as the system has them: POSIX calls in
// native_sockets_posix.cc, Winsock and the C run-time's signals in
// native_sockets_windows.cc, the one place where the two differ.
#ifndef GRADIENT_CALIBRATION_NATIVE_SOCKETS_H_
#define GRADIENT_CALIBRATION_NATIVE_SOCKETS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"

namespace gradcal {

// A socket as the system names it: a descriptor on POSIX, a SOCKET on
// Windows, which both fit; no_socket for none.
using native_socket = std::intptr_t;
inline constexpr native_socket no_socket = -1;

// Starts the system's sockets for the process, once however often it is
// called. Returns a failed status with the system's phrase when they cannot
// be had.
plain_status start_sockets();

// Why a listening socket could not be had.
enum class listen_fault {
  none,
  not_an_address,  // the address given is no numeric IP address
  no_socket,       // the system gave no socket
  in_use,          // the port is held by another socket
  no_right,        // the port needs a right that the program lacks
  not_here,        // the address is not one of this machine's
  other,
};

// A listening socket, or why there is none.
struct listener_result {
  native_socket socket = no_socket;
  status<listen_fault> outcome;
};

// Listens on `address` (numeric IPv4 or IPv6; empty: all of the machine's)
// and `port`, the socket non-blocking so that accept_connection returns when
// none waits, and with a receive buffer of `receive_buffer` bytes, which the
// accepted sockets take over. The phrase of a failure is one whole line:
// "cannot listen on 127.0.0.1 port 104: it is already in use".
listener_result open_listener(const std::string& address, int port,
                              int receive_buffer);

// A note for the operator once the node listens on `port`, to be shown at
// once, or empty when there is nothing to tell.
std::string listening_note(int port);

// The port a socket is bound to; 0 when it cannot be told.
int local_port(native_socket socket);

// Accepts one connection waiting on `listener`, blocking, without Nagle's
// delay (a small answer goes out at once instead of waiting for the peer's
// acknowledgement) and not inherited by programs started later. Returns
// no_socket when none waits or it cannot be accepted.
native_socket accept_connection(native_socket listener);

// The numeric address of a connected socket's peer, or "an unknown address".
std::string peer_address(native_socket socket);

// Makes `copy` a second socket for the same connection, closed on its own:
// shutting it down ends the connection, while closing it leaves the first
// open. Returns a failure with the system's phrase, `copy` then no_socket,
// when the system gives none.
plain_status duplicate_socket(native_socket socket, native_socket& copy);

// Shuts both directions of the connection down; what blocks on it returns.
void shut_down(native_socket socket);

// Closes the socket; no_socket is left alone.
void close_socket(native_socket socket);

// What waiting on a socket saw.
enum class readiness { nothing, readable, hung_up };

// Waits up to `milliseconds` for `socket` to have data, or to be closed by
// its peer or broken (hung_up, which may come with data still to be read).
readiness wait_readable(native_socket socket, int milliseconds);

// Asks that wait_readable report `socket` only once `bytes` have arrived;
// where the system cannot, it reports it as soon as any has.
void set_low_water(native_socket socket, int bytes);

// What peek found: `count` bytes (0: the peer closed), or none for now
// (`again`), or a failure with the system's phrase.
struct peek_result {
  std::size_t count = 0;
  bool again = false;
  plain_status status;
};

// Copies up to `size` of the bytes that have arrived on `socket` into `out`
// without taking them from it, never waiting for more.
peek_result peek(native_socket socket, unsigned char* out, std::size_t size);

// A socket that stands for a listener the network layer is never asked to
// use; no_socket when there is none.
native_socket placeholder_socket();

// While one lives, Ctrl-C and the request to end (SIGINT and SIGTERM)
// set the flag that requested() reads instead of ending the program, and a
// peer gone away or a file over its size limit fails a write instead of
// ending it; the previous handling is put back when it goes.
class stop_signals {
 public:
  stop_signals();
  ~stop_signals();
  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;

  // Returns true once a stop was asked for since this was made.
  static bool requested();

 private:
  struct saved;
  std::unique_ptr<saved> saved_;
};

}  // namespace gradcal

#endif  // GRADIENT_CALIBRATION_NATIVE_SOCKETS_H_
