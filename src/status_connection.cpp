#include "status_connection.h"

#include <errno.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

Wait Connection::wait(StatusClock::time_point now) const {
  switch (stage) {
    case Stage::kRequest:
      return {POLLIN, deadline};
    case Stage::kAnswer:
      return {0, deadline};
    case Stage::kResponse:
      return {POLLOUT, deadline};
    case Stage::kFinishing:
      // Nothing signals the acknowledgement, and a half-closed socket
      // reports POLLHUP without end, so it is looked at on a timer.
      return {0, std::min(deadline, now + FINISH_CHECK_INTERVAL)};
  }
  return {0, deadline};
}

void Connection::step(StatusClock::time_point now,
                      std::chrono::milliseconds time_limit) {
  switch (stage) {
    case Stage::kRequest:
      // When nothing has arrived after all, it goes on waiting.
      (void)read(now, time_limit);
      return;
    case Stage::kAnswer:
      return;
    case Stage::kResponse:
      write_response();
      return;
    case Stage::kFinishing:
      check_finished();
      return;
  }
}

bool Connection::read(StatusClock::time_point now,
                      std::chrono::milliseconds time_limit) {
  const Request request = read_request(fd, routes);
  if (!request.arrived) return false;
  if (request.route == Route::kNotGet) {
    finish(StatusResult::kNotGet);
    return true;
  }
  route = request.route;
  request_whole = request.whole;
  stage = Stage::kAnswer;
  deadline = now + time_limit;
  return true;
}

void Connection::answer(std::shared_ptr<const std::string> bytes) {
  response = std::move(bytes);
  stage = Stage::kResponse;
  write_response();
}

// Writes what the socket takes, continuing after partial writes and EINTR;
// the rest waits for the socket to take more. Any other error, or a write
// that takes nothing, means the client has gone (reset, or shut its side for
// good) before it took the whole response.
// MSG_MORE holds back the last part-filled segment, which the close or
// shutdown that follows the whole response sends with the end of stream:
// one segment less, and one acknowledgement less, for every answer.
void Connection::write_response() {
  const std::string& data = *response;
  while (sent < data.size()) {
    const ssize_t written = send(fd, data.data() + sent, data.size() - sent,
                                 MSG_NOSIGNAL | MSG_MORE);
    if (written > 0) {
      sent += static_cast<std::size_t>(written);
      continue;
    }
    const int error = written < 0 ? errno : 0;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    finish(StatusResult::kWriteFailed);
    return;
  }
  finish(StatusResult::kAnswered);
}

void Connection::finish(StatusResult result, bool reset) {
  counters->count(result);
  if (result == StatusResult::kAnswered) {
    const std::size_t size = response->size();
    response.reset();
    // A client whose whole request was read sends nothing more, so closing
    // cannot meet unread bytes and reset; what of a response this small is
    // still queued (a loopback client's first window is larger) the kernel
    // sends on after the close.
    if (!(request_whole && size <= CLOSE_AT_ONCE_BYTES)) {
      (void)shutdown(fd, SHUT_WR);  // a failure only means the client left
      stage = Stage::kFinishing;
      check_finished();
      return;
    }
  }
  close_now(reset);
}

// A close with request bytes left unread resets the connection, and the
// reset throws away whatever the client has not acknowledged yet; so an
// answered connection is closed only once its response and end of stream
// are acknowledged (or reset by end() when its time runs out first).
void Connection::check_finished() {
  int unacknowledged = 0;
  if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) {
    close_now();
  }
}

void Connection::end() {
  if (stage == Stage::kFinishing) {
    close_now(true);
    return;
  }
  finish(StatusResult::kTimedOut, stage != Stage::kRequest);
}

std::optional<StatusClock::time_point> Connection::may_make_room_from() const {
  if (stage != Stage::kRequest) return std::nullopt;
  return accepted + ADMISSION_GRACE;
}

void Connection::close_now(bool reset) {
  if (reset) {
    const linger abort{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort,
                     sizeof abort);  // a failure only means a clean close
  }
  close(fd);
  fd = -1;
  response.reset();
}
