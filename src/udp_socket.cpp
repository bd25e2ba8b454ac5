#include "udp_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "log.h"

namespace {

// Binds to the discovery port give way this many times, BIND_RETRY_PAUSE
// apart, before the port counts as taken.
constexpr int BIND_ATTEMPTS = 5;
constexpr std::chrono::milliseconds BIND_RETRY_PAUSE{10};

}  // namespace

in6_addr discovery_group() {
  in6_addr group{};
  // ff02::50:494d
  group.s6_addr[0] = 0xFF;
  group.s6_addr[1] = 0x02;
  group.s6_addr[13] = 0x50;
  group.s6_addr[14] = 0x49;
  group.s6_addr[15] = 0x4D;
  return group;
}

int new_udp_socket(std::string_view what, int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    log_line(std::string(what) + os_error_text(error));
    return -1;
  }
  if (family == AF_INET6) {
    const int only = 1;
    // IPv4 has a socket of its own; this one must not take its datagrams.
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  return fd;
}

// A descriptor and a port differ in meaning, not in kind.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool bind_udp_socket(int fd, std::uint16_t port, std::string_view what,
                     bool v6) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_addr = in6addr_any;
  address6.sin6_port = htons(port);
  for (int attempt = 1;; ++attempt) {
    const int bound =
        v6 ? bind(fd, reinterpret_cast<const sockaddr*>(&address6),
                  sizeof address6)
           : bind(fd, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address);
    if (bound == 0) return true;
    const int error = errno;
    if (error == EADDRINUSE && port != 0 && attempt < BIND_ATTEMPTS) {
      std::this_thread::sleep_for(BIND_RETRY_PAUSE);
      continue;
    }
    close(fd);
    log_line(std::string(what) + os_error_text(error));
    return false;
  }
}

sockaddr_in broadcast_destination() {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  destination.sin_port = htons(DISCOVERY_PORT);
  return destination;
}

in_addr broadcast_source() {
  in_addr source{};
  source.s_addr = htonl(INADDR_ANY);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return source;
  const int enable = 1;
  // Without it the connect is refused, and 0.0.0.0 is signed for.
  (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable);
  const sockaddr_in destination = broadcast_destination();
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&destination),
              sizeof destination) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      local.sin_family == AF_INET) {
    source = local.sin_addr;
  }
  close(fd);
  return source;
}
