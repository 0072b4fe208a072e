// The sockets and stop signals of native_sockets.h with Winsock and the C
// run-time. Where Windows differs from POSIX:
// - Winsock is started once (WSAStartup) before any socket is made;
// - a port is taken for this program alone (SO_EXCLUSIVEADDRUSE): Windows'
//   SO_REUSEADDR would let another program take a port that is in use;
// - without an address the node listens on all IPv4 addresses: DCMTK's
//   network layer asks for an accepted peer's address in room for IPv4 only,
//   which Windows fails for an IPv6 peer (or an IPv4 one on a dual-stack
//   socket), so an IPv6 address is refused when listening starts;
// - an accepted socket takes the listener's non-blocking mode over and is
//   made blocking again, and no socket is inherited by programs started
//   later;
// - a second socket of a connection comes from WSADuplicateSocket, there
//   being no dup;
// - there is no low-water mark for readiness (SO_RCVLOWAT), so waiting for
//   a whole request looks at what has arrived as it comes;
// - Ctrl-C and Ctrl-Break come as the C run-time's SIGINT and SIGBREAK, on a
//   thread of their own; there is no SIGPIPE (a write to a peer gone away
//   fails) and no SIGXFSZ;
// - Windows' firewall may hold back connections from other machines until
//   the port is opened, which the note on listening says.
// Winsock before the rest of Windows, whose header would otherwise bring
// the old Winsock; this line keeps the two in that order.
#include <winsock2.h>
// The rest of Windows, then Winsock's additions.
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include "network/native_sockets.h"

namespace gradcal {
namespace {

SOCKET handle_of(native_socket socket) { return static_cast<SOCKET>(socket); }

// The system's phrase for a Winsock error, without the line break and full
// stop that Windows ends it with.
std::string error_text(int error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<LPSTR>(&text), 0,
      nullptr);
  std::string phrase =
      length > 0 && text != nullptr ? std::string(text, length) : "";
  if (text != nullptr) {
    (void)LocalFree(text);
  }
  while (!phrase.empty() && (phrase.back() == '\n' || phrase.back() == '\r' ||
                             phrase.back() == '.' || phrase.back() == ' ')) {
    phrase.pop_back();
  }
  if (phrase.empty()) {
    phrase = "Winsock error " + std::to_string(error);
  }
  return phrase;
}

std::string system_message(const std::string& what, int error) {
  return what + ": " + error_text(error);
}

// Keeps `socket` from being inherited by programs started later.
void not_inherited(SOCKET socket) {
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(socket),
                             HANDLE_FLAG_INHERIT, 0);
}

bool set_blocking(SOCKET socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) == 0;
}

// Ctrl-C, Ctrl-Break and SIGTERM while receiving: the flag ends the run.
std::atomic<int> stop_flag{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the stop flag must be safe to set in a signal handler");

extern "C" void request_stop(int signal_number) {
  stop_flag.store(1);
  // The C run-time puts the default back before calling a handler: a second
  // Ctrl-C is taken the same way.
  (void)std::signal(signal_number, request_stop);
}

}  // namespace

plain_status start_sockets() {
  static std::once_flag started;
  static int error = 0;
  std::call_once(started, [] {
    WSADATA data{};
    error = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (error != 0) {
    return failed(system_message("Winsock cannot start", error));
  }
  return {};
}

listener_result open_listener(const std::string& address_text, int port,
                              int receive_buffer) {
  listener_result result;
  sockaddr_storage address{};
  int length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  const auto network_port = htons(static_cast<u_short>(port));
  in6_addr v6_address{};
  if (address_text.empty()) {
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, address_text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, address_text.c_str(), &v6_address) == 1) {
    result.outcome = failure(listen_fault::not_here,
                             "cannot listen on " + address_text + " port " +
                                 std::to_string(port) +
                                 ": this Windows program receives over IPv4 "
                                 "only; give an IPv4 address or none");
    return result;
  } else {
    result.outcome =
        failure(listen_fault::not_an_address,
                "\"" + address_text + "\" is not a numeric IP address");
    return result;
  }
  v4->sin_port = network_port;
  length = sizeof *v4;
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    result.outcome = failure(
        listen_fault::no_socket,
        system_message("cannot open a network socket", WSAGetLastError()));
    return result;
  }
  not_inherited(socket);
  const BOOL yes = TRUE;
  (void)setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&yes), sizeof yes);
  (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<const char*>(&receive_buffer),
                   sizeof receive_buffer);
  const std::string where =
      address_text.empty() ? "port " + std::to_string(port)
                           : address_text + " port " + std::to_string(port);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      listen(socket, SOMAXCONN) != 0) {
    const int error = WSAGetLastError();
    if (error == WSAEADDRINUSE) {
      result.outcome =
          failure(listen_fault::in_use,
                  "cannot listen on " + where + ": it is already in use");
    } else if (error == WSAEACCES) {
      result.outcome =
          failure(listen_fault::no_right,
                  "cannot listen on " + where +
                      ": access to it is denied (another program holds it for "
                      "itself, or Windows reserves it)");
    } else if (error == WSAEADDRNOTAVAIL) {
      result.outcome =
          failure(listen_fault::not_here,
                  "cannot listen on " + where +
                      ": the address is not one of this machine's");
    } else {
      result.outcome =
          failure(listen_fault::other,
                  system_message("cannot listen on " + where, error));
    }
    (void)closesocket(socket);
    return result;
  }
  // Accepted until none is left waiting, without blocking on the last.
  (void)set_blocking(socket, false);
  result.socket = static_cast<native_socket>(socket);
  return result;
}

std::string listening_note(int port) {
  return "listening on port " + std::to_string(port) +
         ": if the console cannot connect, Windows' firewall may need this "
         "port opened for incoming TCP connections (Windows Defender "
         "Firewall, inbound rules)";
}

int local_port(native_socket socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&address),
                  &length) != 0) {
    return 0;
  }
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

native_socket accept_connection(native_socket listener) {
  const SOCKET socket = accept(handle_of(listener), nullptr, nullptr);
  if (socket == INVALID_SOCKET) {
    return no_socket;
  }
  not_inherited(socket);
  (void)set_blocking(socket, true);
  const BOOL yes = TRUE;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&yes), sizeof yes);
  return static_cast<native_socket>(socket);
}

std::string peer_address(native_socket socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getpeername(handle_of(socket), reinterpret_cast<sockaddr*>(&address),
                  &length) != 0) {
    return "an unknown address";
  }
  char text[INET6_ADDRSTRLEN] = "";
  void* where = address.ss_family == AF_INET6
                    ? static_cast<void*>(
                          &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr)
                    : static_cast<void*>(
                          &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
  if (inet_ntop(address.ss_family, where, text, sizeof text) == nullptr) {
    return "an unknown address";
  }
  return text;
}

plain_status duplicate_socket(native_socket socket, native_socket& copy) {
  copy = no_socket;
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(handle_of(socket), GetCurrentProcessId(), &info) !=
      0) {
    return failed(system_message("no second socket for it", WSAGetLastError()));
  }
  const SOCKET second =
      WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                 &info, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (second == INVALID_SOCKET) {
    return failed(system_message("no second socket for it", WSAGetLastError()));
  }
  copy = static_cast<native_socket>(second);
  return {};
}

void shut_down(native_socket socket) {
  (void)shutdown(handle_of(socket), SD_BOTH);
}

void close_socket(native_socket socket) {
  if (socket != no_socket) {
    (void)closesocket(handle_of(socket));
  }
}

readiness wait_readable(native_socket socket, int milliseconds) {
  WSAPOLLFD ready{};
  ready.fd = handle_of(socket);
  ready.events = POLLRDNORM;
  if (WSAPoll(&ready, 1, milliseconds) <= 0) {
    return readiness::nothing;
  }
  return (ready.revents & (POLLHUP | POLLERR)) != 0 ? readiness::hung_up
                                                    : readiness::readable;
}

void set_low_water(native_socket /*socket*/, int /*bytes*/) {}

peek_result peek(native_socket socket, unsigned char* out, std::size_t size) {
  peek_result result;
  // The socket blocks; asking only for what is there keeps it from waiting.
  u_long there = 0;
  if (ioctlsocket(handle_of(socket), static_cast<long>(FIONREAD), &there) !=
      0) {
    result.status = failed(error_text(WSAGetLastError()));
    return result;
  }
  if (there == 0 && wait_readable(socket, 0) == readiness::nothing) {
    result.again = true;
    return result;
  }
  const int wanted =
      static_cast<int>(std::min<std::size_t>(size, there == 0 ? size : there));
  const int n =
      recv(handle_of(socket), reinterpret_cast<char*>(out), wanted, MSG_PEEK);
  if (n >= 0) {
    result.count = static_cast<std::size_t>(n);
  } else {
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) {
      result.again = true;
    } else {
      result.status = failed(error_text(error));
    }
  }
  return result;
}

native_socket placeholder_socket() {
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    return no_socket;
  }
  not_inherited(socket);
  return static_cast<native_socket>(socket);
}

namespace {

// Installs request_stop for `signal_number`. Returns the handler in place
// before, the default when none could be told.
void (*installed(int signal_number))(int) {
  void (*before)(int) = std::signal(signal_number, request_stop);
  return before == SIG_ERR ? SIG_DFL : before;
}

}  // namespace

// The handlers in place before, for SIGINT, SIGBREAK and SIGTERM.
struct stop_signals::saved {
  void (*interrupt)(int) = SIG_DFL;
  void (*console_break)(int) = SIG_DFL;
  void (*terminate)(int) = SIG_DFL;
};

stop_signals::stop_signals() : saved_(std::make_unique<saved>()) {
  stop_flag.store(0);
  saved_->interrupt = installed(SIGINT);
  saved_->console_break = installed(SIGBREAK);
  saved_->terminate = installed(SIGTERM);
}

stop_signals::~stop_signals() {
  (void)std::signal(SIGINT, saved_->interrupt);
  (void)std::signal(SIGBREAK, saved_->console_break);
  (void)std::signal(SIGTERM, saved_->terminate);
}

bool stop_signals::requested() { return stop_flag.load() != 0; }

}  // namespace gradcal
