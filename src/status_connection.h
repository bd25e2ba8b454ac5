// One accepted status connection, from its accept to its close: a passive
// object that the status loop polls and steps. It says what its next step
// waits for, takes that step when it has come, and counts how it ended, once,
// where it ends. The status thread alone uses it; no lock.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "counters.h"
#include "http.h"

using StatusClock = std::chrono::steady_clock;

// How often an answered connection is checked for the acknowledgement of its
// whole response.
inline constexpr std::chrono::milliseconds FINISH_CHECK_INTERVAL{20};
// A response of at most this many bytes to a request read whole is closed as
// soon as it is written (see Connection::write_response).
inline constexpr std::size_t CLOSE_AT_ONCE_BYTES = std::size_t{64} << 10;
// How long a connection is held, whatever else arrives, for its request to
// come: a client a little slow between connect and send is not displaced by
// connections that arrive just after it.
inline constexpr std::chrono::milliseconds ADMISSION_GRACE{30};

// What a connection waits for before its next step: the poll events of its
// descriptor, or none when nothing the descriptor reports can move it on (it
// is then stepped on every turn), and the time by which the loop turns for it
// whatever happens.
struct Wait {
  short events = 0;
  StatusClock::time_point until;
};

enum class Stage {
  kRequest,    // accepted; its one read not made yet
  kAnswer,     // a GET read; its response not given yet (Connection::answer)
  kResponse,   // answering; `sent` bytes of `response` are written
  kFinishing,  // all written, counted, and the end of stream queued behind it
};

struct Connection {
  int fd = -1;  // -1 once closed; a closed one is never stepped again
  Stage stage = Stage::kRequest;
  StatusClock::time_point accepted;
  // The end of the time to send the request, then of the time to take the
  // whole response.
  StatusClock::time_point deadline;
  std::shared_ptr<const std::string> response;
  std::size_t sent = 0;
  NodeCounters* counters = nullptr;  // where its end is counted; set at accept
  Routes routes;                     // the paths served besides the document
  Route route = Route::kNotGet;      // what its GET asked for, once read
  bool request_whole = false;        // see Request::whole

  // The wait of its next step at `now`.
  Wait wait(StatusClock::time_point now) const;

  // The step that the connection waits for: its descriptor is ready, or it
  // waits on none. A GET read here waits for the loop's answer().
  void step(StatusClock::time_point now, std::chrono::milliseconds time_limit);

  // Makes the connection's one read: a GET is then to be answered, with
  // `time_limit` from now to take its response; anything else ends the
  // connection as not_get. Returns false, with nothing read, when no byte
  // has arrived yet.
  bool read(StatusClock::time_point now, std::chrono::milliseconds time_limit);

  // Starts writing `bytes`, the response to the GET read.
  void answer(std::shared_ptr<const std::string> bytes);

  // Ends a connection whose deadline has passed: timed_out, with a plain
  // close before its request and a reset once answering, so that a client
  // sees an error rather than a clean end after a cut response. A finishing
  // one, counted already, is only closed (with a reset).
  void end();

  // Ends a connection closed to make room for a newer one: dropped.
  void drop() { finish(StatusResult::kDropped); }

  // From when the connection may be dropped to make room for a new one: once
  // it has had its grace, while it has not sent its request (as far as the
  // loop has read); none once it has.
  std::optional<StatusClock::time_point> may_make_room_from() const;

  bool closed() const { return fd < 0; }

 private:
  // The one place where a connection's end is counted, with its result.
  // Every result closes it but an answer that must still be acknowledged,
  // which shuts its side and waits in kFinishing.
  void finish(StatusResult result, bool reset = false);
  void write_response();
  void check_finished();
  // With `reset`, the close discards what is unsent and resets.
  void close_now(bool reset = false);
};
