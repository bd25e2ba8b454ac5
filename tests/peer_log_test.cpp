#include "peer_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

IpAddress numbered(std::uint8_t i) {
  IpAddress addr;
  addr.bytes = {10, 0, 0, i};
  return addr;
}

// What PeerLog writes to standard error for changes at the given times.
std::string peer_log_output(
    const std::vector<std::pair<milliseconds, std::string>>& changes,
    milliseconds flush_at) {
  const MonotonicClock::time_point start =
      MonotonicClock::time_point{} + seconds{5000};
  return test_support::stderr_of([&] {
    PeerLog log;
    for (const auto& [at, line] : changes) {
      if (log.lines.admit(start + at)) log_line(line);
    }
    log.lines.flush(start + flush_at);
  });
}

TEST(PeerLog, AtMostTwentyLinesASecondThenOneSummary) {
  std::vector<std::pair<milliseconds, std::string>> changes;
  std::string expected;
  // 23 changes in the first second: 20 shown, 3 held back.
  for (int i = 0; i < 23; ++i) {
    const std::string line = "change " + std::to_string(i);
    changes.emplace_back(milliseconds{40 * i}, line);
    if (i < 20) expected += "[pim-node] " + line + "\n";
  }
  // The first change of the next second brings the summary in front of it.
  changes.emplace_back(milliseconds{1500}, "late");
  expected += "[pim-node] 3 more peer changes not shown\n[pim-node] late\n";
  // 21 changes in the third second: the one held back is summed by the
  // flush of a later housekeeping cycle, without a change of its own.
  for (int i = 0; i < 21; ++i) {
    const std::string line = "again " + std::to_string(i);
    changes.emplace_back(milliseconds{2000 + i}, line);
    if (i < 20) expected += "[pim-node] " + line + "\n";
  }
  expected += "[pim-node] 1 more peer changes not shown\n";
  EXPECT_EQ(peer_log_output(changes, milliseconds{5000}), expected);
  // A flush within the same second writes nothing yet.
  EXPECT_EQ(peer_log_output({{milliseconds{0}, "a"}, {milliseconds{1}, "b"}},
                            milliseconds{900}),
            "[pim-node] a\n[pim-node] b\n");
}

// Threads that wrote at the same new second used to let a line through
// uncounted when one of them lost the race to open that second.
TEST(PeerLog, AtMostTwentyLinesASecondFromThreadsAtOnce) {
  constexpr int THREADS = 2;
  constexpr int SECONDS = 500;
  constexpr int LINES = 12;  // per thread and second: 24 for a budget of 20
  const MonotonicClock::time_point start =
      MonotonicClock::time_point{} + seconds{7000};
  const std::string text = test_support::stderr_of([&] {
    PeerLog log;
    // A second's lines begin once every thread has written the one before,
    // all at one moment a little later: the threads watch the clock for it
    // rather than each other, so that none of them starts first.
    std::atomic<int> arrived{0};
    std::atomic<int> opened{0};
    std::atomic<MonotonicClock::rep> go{0};
    const auto ticks = [] {
      return MonotonicClock::now().time_since_epoch().count();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        // On a processor each, when there are two, so that they can meet.
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(t, &cpus);
        (void)pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
        for (int s = 0; s < SECONDS; ++s) {
          std::string line = "s";
          line.append(std::to_string(s)).append(" t").append(std::to_string(t));
          if (arrived.fetch_add(1) + 1 == THREADS * (s + 1)) {
            go.store(ticks() + nanoseconds{20000}.count());
            opened.store(s + 1);
          }
          while (opened.load() <= s) std::this_thread::yield();
          while (ticks() < go.load()) {
          }
          for (int i = 0; i < LINES; ++i) {
            if (log.lines.admit(start + seconds{s} + milliseconds{i})) {
              log_line(line);
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    log.lines.flush(start + seconds{SECONDS});
  });
  std::vector<int> shown(SECONDS, 0);
  std::size_t held_back = 0;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    const std::string line = text.substr(begin, end - begin);
    ASSERT_TRUE(line.starts_with("[pim-node] ")) << line;
    const std::string rest = line.substr(std::strlen("[pim-node] "));
    if (rest.starts_with("s")) {
      const int second = std::stoi(rest.substr(1));
      ASSERT_TRUE(second >= 0 && second < SECONDS) << line;
      ++shown[second];
    } else {
      ASSERT_TRUE(rest.ends_with(" more peer changes not shown")) << line;
      held_back += std::stoul(rest);
    }
  }
  int wrong = 0;  // seconds that did not show exactly 20 lines
  for (int s = 0; s < SECONDS; ++s) {
    if (shown[s] == 20) continue;
    if (wrong++ == 0) ADD_FAILURE() << shown[s] << " lines in second " << s;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(held_back, std::size_t{(THREADS * LINES - 20) * SECONDS});
}

// The listener's lines for what it recorded: with --log-peers a left line
// for each displaced entry and a join line for each new one; with or without
// it the table-full line at the first displacement or refusal, then at most
// once a minute with what happened since the last one, written by a later
// batch or a receive timeout.
TEST(ReportRecorded, JoinsWhenLoggedAndTableFullOnceAMinute) {
  const MonotonicClock::time_point start =
      MonotonicClock::time_point{} + seconds{9000};
  const std::string full = "[pim-node] peer table full (16384 peers): ";
  const struct {
    milliseconds at;
    bool batch;  // a batch of four, one displacing; else a timeout
    std::string table_full;
    std::size_t refused = 2;  // of the batch's last two
  } steps[] = {
      {milliseconds{0}, true,
       "1 entry displaced, 2 announcements from new addresses refused"},
      {milliseconds{1000}, true, ""},
      {milliseconds{59999}, true, ""},
      {milliseconds{60000}, true,
       "3 entries displaced, 6 announcements from new addresses refused"},
      {milliseconds{60500}, true, ""},
      {milliseconds{150000}, true,
       "2 entries displaced, 4 announcements from new addresses refused"},
      {milliseconds{150001}, true, ""},
      {milliseconds{209999}, false, ""},
      {milliseconds{210000}, false,
       "1 entry displaced, 2 announcements from new addresses refused"},
      {milliseconds{400000}, false, ""},  // nothing untold
      {milliseconds{500000}, true,
       "1 entry displaced, 1 announcement from new addresses refused", 1},
  };
  for (const bool log_peers : {false, true}) {
    SCOPED_TRACE(log_peers ? "--log-peers" : "without --log-peers");
    std::string expected;
    const std::string text = test_support::stderr_of([&] {
      PeerLog log;
      TableFullLog table_full;
      for (const auto& step : steps) {
        const MonotonicClock::time_point now = start + step.at;
        if (step.batch) {
          const HeardPeer heard[] = {
              {numbered(1), "one", 1.0f, Outcome::kJoined},
              {numbered(2), "two", 1.0f, Outcome::kRefreshed},
              {numbered(3), "three", 1.0f, Outcome::kRefused},
              {numbered(4), "four", 1.0f, Outcome::kRefused},
          };
          const Peer displaced[] = {
              {"five", 1.0f, now - milliseconds{3500}, numbered(5)}};
          report_recorded(std::span(heard).first(2 + step.refused), 1,
                          log_peers ? std::span<const Peer>(displaced)
                                    : std::span<const Peer>(),
                          16384, log_peers ? &log : nullptr, table_full, now);
          if (log_peers) {
            expected +=
                "[pim-node] peer left: 10.0.0.5 five (silent 3 s)\n"
                "[pim-node] peer joined: 10.0.0.1 one\n";
          }
        } else {
          report_table_full(table_full, 16384, now);
        }
        if (!step.table_full.empty()) {
          expected += full + step.table_full + " in the last minute\n";
        }
      }
    });
    EXPECT_EQ(text, expected);
  }
}

// A prune that removes nothing still writes the summary of the "peer left"
// lines an earlier prune held back, once their second is over.
TEST(ExpirePeers, SaysWhatAnEarlierPruneHeldBack) {
  PeerTable table;
  std::vector<HeardPeer> heard;
  for (std::uint8_t i = 1; i <= 21; ++i) {
    heard.push_back(HeardPeer{numbered(i), "h", 1.0f});
  }
  table.record_peer(heard);
  // Past every entry's expiry, at the start of a second of its own.
  const MonotonicClock::time_point start =
      std::chrono::ceil<seconds>(MonotonicClock::now() + seconds{13});
  PeerLog log;
  std::size_t removed = 0;
  const std::string text = test_support::stderr_of([&] {
    removed = expire_peers(table, &log, start);
    EXPECT_EQ(expire_peers(table, &log, start + seconds{2}), 0u);
  });
  EXPECT_EQ(removed, 21u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21) << text;
  EXPECT_TRUE(text.ends_with("[pim-node] 1 more peer changes not shown\n"))
      << text;
}

TEST(PeerLog, LinesEscapeTheHost) {
  IpAddress addr;
  addr.bytes = {10, 0, 0, 7};
  EXPECT_EQ(format_peer_joined(addr, "al\npha \"x\""),
            "peer joined: 10.0.0.7 al\\npha \\\"x\\\"");
  const MonotonicClock::time_point now =
      MonotonicClock::time_point{} + seconds{100};
  const Peer peer{"beta", 1.0f, now - milliseconds{13900}, addr};
  EXPECT_EQ(format_peer_left(peer, now),
            "peer left: 10.0.0.7 beta (silent 13 s)");
}

}  // namespace
