// The reference that the announcement listener is measured against: a loop
// that receives datagrams on the listener's socket setup (UDP, 0.0.0.0, a
// 5 s receive timeout, a 256-byte buffer, the source address taken) and only
// counts them. On SIGTERM or SIGINT it prints "received=N" and exits.
// With --announce TEXT it is also the reference of a node in a mesh: a
// second thread sends TEXT to 255.255.255.255 on the port every 3 s from a
// socket of its own, as the node's broadcaster does, and does nothing else.
//
//   reference_receiver [--port 47832] [--announce TEXT]
//
// Run it only inside a private network namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "options.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// Sends `text` to the limited broadcast address every 3 s, forever; a failed
// send is tried again at the next turn, as the node does.
void announce_loop(std::string text, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("reference_receiver: announce socket");
    return;
  }
  const int enable = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  destination.sin_port = htons(port);
  for (;;) {
    (void)sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&destination),
                 sizeof destination);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options(argc, argv, {{"port", "47832"}, {"announce", ""}});
  // No SA_RESTART: the signal interrupts the blocked receive.
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(options.integer("port")));
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) != 0) {
    std::perror("reference_receiver");
    return 1;
  }
  timeval timeout{};
  timeout.tv_sec = 5;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  if (!options.text("announce").empty()) {
    std::thread(announce_loop, options.text("announce"),
                static_cast<std::uint16_t>(options.integer("port")))
        .detach();
  }

  std::array<char, 256> buffer;
  unsigned long long received = 0;
  while (stop_requested == 0) {
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    if (recvfrom(fd, buffer.data(), buffer.size(), 0,
                 reinterpret_cast<sockaddr*>(&source), &source_length) >= 0) {
      ++received;
    }
  }
  std::printf("received=%llu\n", received);
  return 0;
}
