/*
 * Gatherer counts datagrams over windows of at least GATHER_WINDOW and notes the last full batch;
 * gather_wait turns these into a wait scaled to the last window's rate.
 */
#include "gather.h"

#include <algorithm>
#include <cstdint>

std::chrono::nanoseconds gather_wait(std::size_t received, GatherWindow last,
                                     std::chrono::nanoseconds since_full) {
  // A zero heard count would also divide by zero below.
  if (received == 0 || received >= RECEIVE_BATCH || last.heard == 0) {
    return std::chrono::nanoseconds::zero();
  }
  const std::chrono::nanoseconds limit =
      since_full < GATHER_HOLD ? GATHER_BURST_LIMIT : GATHER_LIMIT;
  const std::chrono::nanoseconds apart =
      last.length / static_cast<std::int64_t>(last.heard);
  // With 67 datagrams in a 1 s window, apart is about 14.9 ms; twice that is under 100 ms, so the
  // wait is min(100 ms, 16 × 14.9 ms) = 100 ms.
  if (apart * 2 > limit) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(
      limit, apart * static_cast<std::int64_t>(GATHER_DATAGRAMS));
}

std::chrono::nanoseconds Gatherer::wait_after(std::size_t received, bool full,
                                              MonotonicClock::time_point now) {
  if (received == 0) return std::chrono::nanoseconds::zero();
  if (full) full_at_ = now;
  if (!window_start_) window_start_ = now;
  window_count_ += received;
  if (now - *window_start_ >= GATHER_WINDOW) {
    last_window_ = GatherWindow{window_count_, now - *window_start_};
    window_start_ = now;
    window_count_ = 0;
  }
  return gather_wait(received, last_window_,
                     full_at_ ? now - *full_at_ : GATHER_HOLD);
}
