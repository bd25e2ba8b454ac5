#include "gather.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(GatherWait, WaitsOnlyAtASteadyRateAndBrieflyAfterABurst) {
  struct Row {
    std::size_t received;
    std::size_t heard;  // in the last window
    milliseconds window;
    milliseconds since_full;
    nanoseconds wait;
  };
  const Row rows[] = {
      // An idle mesh of 200: 67 a second; the wait is capped.
      {1, 67, milliseconds{1000}, seconds{60}, milliseconds{100}},
      // Faster: sized to leave 16 queued.
      {20, 2000, milliseconds{1000}, seconds{60}, microseconds{8000}},
      {31, 1000, milliseconds{1000}, seconds{60}, milliseconds{16}},
      // Exactly two per limit still waits; slower never does.
      {1, 20, milliseconds{1000}, seconds{60}, milliseconds{100}},
      {1, 19, milliseconds{1000}, seconds{60}, nanoseconds{0}},
      {1, 3, milliseconds{1000}, seconds{60}, nanoseconds{0}},
      // A full batch, within the hold of one, nothing, or no window yet.
      {32, 2000, milliseconds{1000}, seconds{60}, nanoseconds{0}},
      {1, 1000, milliseconds{1000}, milliseconds{999}, nanoseconds{0}},
      {1, 1000, milliseconds{1000}, milliseconds{1000}, milliseconds{16}},
      // Within the hold, a flood's rate: a short wait, capped, and only at
      // two or more per cap.
      {20, 300000, milliseconds{1000}, milliseconds{0}, nanoseconds{53328}},
      {1, 50000, milliseconds{1000}, milliseconds{999}, microseconds{100}},
      {1, 20000, milliseconds{1000}, milliseconds{999}, microseconds{100}},
      {1, 19999, milliseconds{1000}, milliseconds{999}, nanoseconds{0}},
      {0, 1000, milliseconds{1000}, seconds{60}, nanoseconds{0}},
      {1, 0, milliseconds{0}, seconds{60}, nanoseconds{0}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(gather_wait(row.received, GatherWindow{row.heard, row.window},
                          row.since_full),
              row.wait)
        << row.received << " after " << row.heard << " in "
        << row.window.count() << " ms, " << row.since_full.count()
        << " ms after a full batch";
  }
}

TEST(Gatherer, CountsTheRateOverTheLastWholeWindow) {
  Gatherer gatherer;
  const MonotonicClock::time_point start{};
  // No whole window yet: no rate, no wait.
  for (int i = 0; i < 67; ++i) {
    EXPECT_EQ(gatherer.wait_after(1, false, start + milliseconds{15} * i),
              nanoseconds{0})
        << i;
  }
  // 68 in the first 1,005 ms: 14.8 ms apart.
  EXPECT_EQ(gatherer.wait_after(1, false, start + milliseconds{1005}),
            milliseconds{100});
  EXPECT_EQ(gatherer.wait_after(0, false, start + milliseconds{1010}),
            nanoseconds{0});
  // A full batch holds every wait for a second, however fast the rest come.
  EXPECT_EQ(gatherer.wait_after(32, true, start + milliseconds{1020}),
            nanoseconds{0});
  EXPECT_EQ(gatherer.wait_after(1, false, start + milliseconds{1030}),
            nanoseconds{0});
  for (int i = 0; i < 96; ++i) {
    EXPECT_EQ(
        gatherer.wait_after(1, false, start + milliseconds{1040 + 10 * i}),
        nanoseconds{0})
        << i;
  }
  EXPECT_EQ(gatherer.wait_after(1, false, start + milliseconds{2019}),
            nanoseconds{0});
  // The hold is over; the window that ended at 2,019 ms held 130 datagrams.
  EXPECT_EQ(gatherer.wait_after(1, false, start + milliseconds{2020}),
            milliseconds{100});
  // Then only three in the window that ends at 3,100 ms: no more waits.
  EXPECT_EQ(gatherer.wait_after(1, false, start + milliseconds{2500}),
            milliseconds{100});
  EXPECT_EQ(gatherer.wait_after(1, false, start + milliseconds{3100}),
            nanoseconds{0});
}

}  // namespace
