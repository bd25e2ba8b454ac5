/*
 * Asks the local node's status endpoint for one answer over TCP to loopback on STATUS_PORT.
 * ask_status_endpoint opens a non-blocking socket and starts the connect. exchange then waits for
 * the connect to end, sends the whole request, reads until the node closes and checks the status
 * line. Every wait uses one deadline set at the call, so the whole exchange is bounded by
 * ANSWER_TIME_LIMIT. Each failure becomes an error string in place of a body, and the socket is
 * closed on every path.
 */
#include "status_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "log.h"
#include "status_server.h"
#include "text_format.h"

namespace {

using Clock = std::chrono::steady_clock;

// One budget for connecting, sending and reading together, measured from the call.
constexpr std::chrono::seconds ANSWER_TIME_LIMIT{2};
// A full table of 16384 entries with long host names is a few MiB.
constexpr std::size_t ANSWER_SIZE_LIMIT = std::size_t{64} << 20;

std::string node_name() { return "127.0.0.1:" + std::to_string(STATUS_PORT); }

int remaining_ms(Clock::time_point deadline) {
  // Rounded up so that a deadline 0.4 ms away polls for 1 ms rather than 0; a passed deadline
  // gives 0, and poll then returns at once.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Waits until `fd` is ready for `events` or `deadline` passes: true when it
// is ready, or has an error or hang-up that the next call will report.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int count = poll(&ready, 1, remaining_ms(deadline));
    if (count > 0) return true;
    if (count == 0) return false;
    // On EINTR poll is retried with only the time still left.
    if (errno != EINTR) return true;
  }
}

// What the node said instead of "200", cut and escaped: it is only shown.
std::string status_shown(std::string_view status_line) {
  std::string shown;
  // At most 80 bytes of the node's status line are shown, escaped so that control bytes from the
  // socket do not reach the log raw.
  append_json_escaped(shown, status_line.substr(0, 80));
  return shown;
}

std::string too_slow() {
  return "the node on " + node_name() + " did not answer within " +
         std::to_string(ANSWER_TIME_LIMIT.count()) + " s";
}

// The answer to `request` on `fd`, connected or connecting, or an error.
StatusAnswer exchange(int fd, std::string_view request,
                      Clock::time_point deadline) {
  // For a non-blocking connect, writability means the attempt has ended; SO_ERROR then says
  // whether it succeeded.
  if (!wait_for(fd, POLLOUT, deadline)) return {"", too_slow()};
  int error = 0;
  socklen_t length = sizeof error;
  // If getsockopt itself fails, its errno is taken as the connection's error.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == ECONNREFUSED) {
    return {"", "no node listens on " + node_name() + " (" +
                    os_error_text(error) + ")"};
  }
  if (error != 0) {
    return {"",
            "cannot connect to " + node_name() + ": " + os_error_text(error)};
  }
  while (!request.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      const int send_error = errno;
      if (send_error == EINTR) continue;
      // EAGAIN means the send buffer is full: wait for room until the deadline, then send the
      // rest.
      if (send_error == EAGAIN && wait_for(fd, POLLOUT, deadline)) continue;
      if (send_error == EAGAIN) return {"", too_slow()};
      return {"", "cannot ask the node on " + node_name() + ": " +
                      os_error_text(send_error)};
    }
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string response;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    // Zero from recv is the node closing its side, which ends the answer; no Content-Length is
    // read.
    if (got == 0) break;
    if (got > 0) {
      response.append(buffer.data(), static_cast<std::size_t>(got));
      // The check follows each append, so the answer can pass the limit by at most one 64 KiB
      // buffer before it is refused.
      if (response.size() > ANSWER_SIZE_LIMIT) {
        return {"", "the answer of the node on " + node_name() +
                        " is larger than 64 MiB"};
      }
      continue;
    }
    const int read_error = errno;
    if (read_error == EINTR) continue;
    if (read_error == EAGAIN && wait_for(fd, POLLIN, deadline)) continue;
    if (read_error == EAGAIN) return {"", too_slow()};
    return {"", "cannot read the answer of the node on " + node_name() + ": " +
                    os_error_text(read_error)};
  }
  const std::size_t head_end = response.find("\r\n\r\n");
  // Without a CRLF, find gives npos and substr takes the whole response as the status line.
  const std::string status_line = response.substr(0, response.find("\r\n"));
  // "HTTP/1.1 200 OK" and "HTTP/1.0 200" pass; "HTTP/1.1 2000" fails at index 12 and "HTTP/1.1 404
  // Not Found" fails the compare at index 8.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 ||
      status_line.compare(8, 4, " 200") != 0 ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return {"", "the node on " + node_name() + " answered " +
                    status_shown(status_line)};
  }
  if (head_end == std::string::npos) {
    return {"", "the answer of the node on " + node_name() + " has no body"};
  }
  // The body starts after the four bytes of the blank line that ends the head.
  return {response.substr(head_end + 4), ""};
}

}  // namespace

StatusAnswer ask_status_endpoint(std::string_view request) {
  const Clock::time_point deadline = Clock::now() + ANSWER_TIME_LIMIT;
  // Non-blocking so that every wait can be bounded through poll; close-on-exec keeps the
  // descriptor out of any child process.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    return {"", "cannot create a socket: " + os_error_text(error)};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(STATUS_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  StatusAnswer answer;
  // EINPROGRESS is the usual result of a non-blocking connect, and an interrupted connect goes on
  // in the background; exchange finishes both by waiting for POLLOUT.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) == 0 ||
      errno == EINPROGRESS || errno == EINTR) {
    answer = exchange(fd, request, deadline);
  } else {
    const int error = errno;
    answer.error = error == ECONNREFUSED ? "no node listens on " + node_name() +
                                               " (" + os_error_text(error) + ")"
                                         : "cannot connect to " + node_name() +
                                               ": " + os_error_text(error);
  }
  close(fd);
  return answer;
}
