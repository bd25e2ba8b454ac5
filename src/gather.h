// How long the listener waits after a batch, so that at a steady low rate
// one wake takes several datagrams. Called by the listener thread only, for
// its own Gatherer; no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "peer_table.h"

// Datagrams taken from the socket in one receive call, each into a buffer of
// its own, so a burst costs one system call per batch instead of one each.
inline constexpr std::size_t RECEIVE_BATCH = 32;

// At a steady rate of a few hundred datagrams a second or less (an idle mesh
// of 200 machines sends 67 a second), a wake for each datagram costs more
// than reading it: among many busy processes a wake costs about what six
// datagrams do, its code and data no longer cached (in a mesh of 200 whose
// machines started at random moments, 50 ms left the node at 1.3 times a
// bare receive loop, 100 ms at 0.9). After a batch that did not fill, the
// listener waits so
// that its next wake takes several: about GATHER_DATAGRAMS at the rate of
// the last GATHER_WINDOW, never longer than GATHER_LIMIT, which is all a
// datagram can be recorded later than it arrived. It does not wait below two
// datagrams per GATHER_LIMIT (the wait would only add a wake).
// Within GATHER_HOLD of a full batch (a burst, whose rate the last window may
// understate by far) the same rule holds with GATHER_BURST_LIMIT in place of
// GATHER_LIMIT: a flood then fills its batches in a few wakes instead of
// waking the thread for every few datagrams, a wake that costs the senders'
// CPU, while no flood fills the receive buffer in that time (it holds about
// 17 ms of 150,000 small datagrams a second).
inline constexpr std::chrono::milliseconds GATHER_LIMIT{100};
inline constexpr std::size_t GATHER_DATAGRAMS = RECEIVE_BATCH / 2;
inline constexpr std::chrono::seconds GATHER_WINDOW{1};
inline constexpr std::chrono::seconds GATHER_HOLD{1};
inline constexpr std::chrono::microseconds GATHER_BURST_LIMIT{100};

// The datagrams counted in a window of time, and its length.
struct GatherWindow {
  std::size_t heard = 0;
  std::chrono::nanoseconds length{};
};

// The wait after a wake that took `received` datagrams, when the last whole
// window was `last` and the last full batch `since_full` ago; zero for none.
std::chrono::nanoseconds gather_wait(std::size_t received, GatherWindow last,
                                     std::chrono::nanoseconds since_full);

// The listener's count of what it has received, and the wait gather_wait
// says after each wake.
class Gatherer {
 public:
  // After a wake, at `now`, that took `received` datagrams, of which some
  // batch was full when `full`.
  std::chrono::nanoseconds wait_after(std::size_t received, bool full,
                                      MonotonicClock::time_point now);

 private:
  std::optional<MonotonicClock::time_point> full_at_;
  // The datagrams counted since the window began, and in the last whole one.
  std::optional<MonotonicClock::time_point> window_start_;
  std::size_t window_count_ = 0;
  GatherWindow last_window_;
};
