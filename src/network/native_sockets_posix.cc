// The sockets and stop signals of native_sockets.h with POSIX calls:
// descriptors, poll, fcntl and sigaction.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "network/native_sockets.h"

namespace gradcal {
namespace {

int descriptor_of(native_socket socket) { return static_cast<int>(socket); }

std::string system_message(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Fills `address` with the address to listen on. Returns false when `text`
// is no numeric address.
bool listen_address(const std::string& text, int port,
                    sockaddr_storage& address, socklen_t& length) {
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  const auto network_port = htons(static_cast<std::uint16_t>(port));
  if (text.empty()) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = network_port;
    length = sizeof *v6;
    return true;
  }
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = network_port;
    length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = network_port;
    length = sizeof *v6;
    return true;
  }
  return false;
}

// SIGINT and SIGTERM while receiving: the flag ends the run.
// A lock-free atomic, not a volatile sig_atomic_t: the handler may run on
// any thread, and the loop reads the flag on another.
std::atomic<int> stop_flag{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the stop flag must be safe to set in a signal handler");

extern "C" void request_stop(int /*signal*/) { stop_flag.store(1); }

}  // namespace

plain_status start_sockets() { return {}; }

listener_result open_listener(const std::string& address_text, int port,
                              int receive_buffer) {
  listener_result result;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!listen_address(address_text, port, address, length)) {
    result.outcome =
        failure(listen_fault::not_an_address,
                "\"" + address_text + "\" is not a numeric IP address");
    return result;
  }
  // Without an address it listens on all, IPv6 and IPv4 alike, or on all
  // IPv4 ones where the machine has no IPv6.
  int socket_fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0 && address_text.empty()) {
    (void)listen_address("0.0.0.0", port, address, length);
    socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (socket_fd < 0) {
    result.outcome =
        failure(listen_fault::no_socket,
                system_message("cannot open a network socket", errno));
    return result;
  }
  const int yes = 1;
  const int no = 0;
  // The port can be listened on again at once after a run, while its last
  // connections linger.
  (void)setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  (void)setsockopt(socket_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
  if (address.ss_family == AF_INET6 && address_text.empty()) {
    (void)setsockopt(socket_fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  const std::string where =
      address_text.empty() ? "port " + std::to_string(port)
                           : address_text + " port " + std::to_string(port);
  if (bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), length) !=
          0 ||
      listen(socket_fd, SOMAXCONN) != 0) {
    const int error = errno;
    if (error == EADDRINUSE) {
      result.outcome =
          failure(listen_fault::in_use,
                  "cannot listen on " + where + ": it is already in use");
    } else if (error == EACCES || error == EPERM) {
      result.outcome = failure(
          listen_fault::no_right,
          "cannot listen on " + where +
              ": ports below 1024 need the right to bind them (root, or the "
              "capability CAP_NET_BIND_SERVICE)");
    } else if (error == EADDRNOTAVAIL) {
      result.outcome =
          failure(listen_fault::not_here,
                  "cannot listen on " + where +
                      ": the address is not one of this machine's");
    } else {
      result.outcome =
          failure(listen_fault::other,
                  system_message("cannot listen on " + where, error));
    }
    (void)close(socket_fd);
    return result;
  }
  // Accepted until none is left waiting, without blocking on the last.
  (void)fcntl(socket_fd, F_SETFL, fcntl(socket_fd, F_GETFL) | O_NONBLOCK);
  result.socket = socket_fd;
  return result;
}

std::string listening_note(int /*port*/) { return {}; }

int local_port(native_socket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(descriptor_of(socket), reinterpret_cast<sockaddr*>(&address),
                  &length) != 0) {
    return 0;
  }
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

native_socket accept_connection(native_socket listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Blocking for the network layer, whatever the listener is.
  const int socket =
      accept4(descriptor_of(listener), reinterpret_cast<sockaddr*>(&address),
              &length, SOCK_CLOEXEC);
  if (socket < 0) {
    return no_socket;
  }
  const int yes = 1;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return socket;
}

std::string peer_address(native_socket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(descriptor_of(socket), reinterpret_cast<sockaddr*>(&address),
                  &length) != 0) {
    return "an unknown address";
  }
  char text[INET6_ADDRSTRLEN] = "";
  const void* where =
      address.ss_family == AF_INET6
          ? static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr)
          : static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
  if (inet_ntop(address.ss_family, where, text, sizeof text) == nullptr) {
    return "an unknown address";
  }
  return text;
}

plain_status duplicate_socket(native_socket socket, native_socket& copy) {
  const int descriptor = fcntl(descriptor_of(socket), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) {
    copy = no_socket;
    return failed(system_message("no descriptor for it", errno));
  }
  copy = descriptor;
  return {};
}

void shut_down(native_socket socket) {
  (void)shutdown(descriptor_of(socket), SHUT_RDWR);
}

void close_socket(native_socket socket) {
  if (socket != no_socket) {
    (void)close(descriptor_of(socket));
  }
}

readiness wait_readable(native_socket socket, int milliseconds) {
  pollfd ready{descriptor_of(socket), POLLIN | POLLRDHUP, 0};
  if (poll(&ready, 1, milliseconds) <= 0) {
    return readiness::nothing;
  }
  return (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0
             ? readiness::hung_up
             : readiness::readable;
}

void set_low_water(native_socket socket, int bytes) {
  (void)setsockopt(descriptor_of(socket), SOL_SOCKET, SO_RCVLOWAT, &bytes,
                   sizeof bytes);
}

peek_result peek(native_socket socket, unsigned char* out, std::size_t size) {
  peek_result result;
  const ssize_t n =
      recv(descriptor_of(socket), out, size, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) {
    result.count = static_cast<std::size_t>(n);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    result.again = true;
  } else {
    result.status = failed(std::strerror(errno));
  }
  return result;
}

native_socket placeholder_socket() {
  // The caller closes it with close_socket.
  // cppcheck-suppress resourceLeak
  const native_socket socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return socket < 0 ? no_socket : socket;
}

// The handlers in place before, for SIGINT, SIGTERM, SIGPIPE and SIGXFSZ.
struct stop_signals::saved {
  struct sigaction interrupt {};
  struct sigaction terminate {};
  struct sigaction pipe {};
  struct sigaction file_size {};
};

// Installs request_stop for SIGINT and SIGTERM, without restarting calls,
// and ignores SIGPIPE, so that a peer gone away fails a write instead of
// ending the program, and SIGXFSZ, so that a kept file over the size limit
// (ulimit -f) fails its write with EFBIG as on a full disk.
stop_signals::stop_signals() : saved_(std::make_unique<saved>()) {
  stop_flag.store(0);
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGINT, &action, &saved_->interrupt);
  (void)sigaction(SIGTERM, &action, &saved_->terminate);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGPIPE, &ignore, &saved_->pipe);
  (void)sigaction(SIGXFSZ, &ignore, &saved_->file_size);
}

stop_signals::~stop_signals() {
  (void)sigaction(SIGINT, &saved_->interrupt, nullptr);
  (void)sigaction(SIGTERM, &saved_->terminate, nullptr);
  (void)sigaction(SIGPIPE, &saved_->pipe, nullptr);
  (void)sigaction(SIGXFSZ, &saved_->file_size, nullptr);
}

bool stop_signals::requested() { return stop_flag.load() != 0; }

}  // namespace gradcal
