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

int new_udp_socket(std::string_view what) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    log_line(std::string(what) + os_error_text(error));
  }
  return fd;
}

// A descriptor and a port differ in meaning, not in kind.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool bind_udp_socket(int fd, std::uint16_t port, std::string_view what) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  for (int attempt = 1;; ++attempt) {
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
      return true;
    }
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
