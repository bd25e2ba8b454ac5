/*
 * Checks the Prometheus text that metrics_text renders from a counter snapshot and a set of
 * gauges. small_snapshot fills a NodeCounters through its own count methods and returns its
 * snapshot. The tests then look for whole sample lines, check how ram and total ram in gigabytes
 * become byte figures, and finally hand the text to promtool when it is installed.
 */
#include "metrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "test_support.h"

namespace {

// Counts as the node's threads make them, through the counters' own adds.
CounterSnapshot small_snapshot() {
  // Each kind gets a distinct count (received 12, kOtherRoom 5, kOutOfTime 9, kNotHeld 7, kLeft
  // 8), so a count printed under the wrong label fails, and kinds never counted must still appear
  // with 0.
  NodeCounters counters;
  counters.count_received(12);
  counters.count(Outcome::kNotUtf8);
  counters.count(Outcome::kOtherRoom, 5);
  counters.count(Outcome::kOutOfTime, 9);
  counters.count(Outcome::kJoined, 2);
  counters.count(Outcome::kRefreshed, 4);
  counters.count(Outcome::kRefused, 3);
  counters.count_displaced(6);
  counters.count(Outcome::kNotHeld, 7);
  counters.count(Outcome::kLeft, 8);
  counters.count_expired(1);
  // Single adds are repeated: two kSent and one kFailed give sent 2 and failed 1, and the status
  // results likewise give answered 2, dropped 1, write_failed 2 and timed_out 3.
  counters.count(BroadcastResult::kSent);
  counters.count(BroadcastResult::kSent);
  counters.count(BroadcastResult::kFailed);
  counters.count(StatusResult::kAnswered);
  counters.count(StatusResult::kAnswered);
  counters.count(StatusResult::kDropped);
  counters.count(StatusResult::kWriteFailed);
  counters.count(StatusResult::kWriteFailed);
  counters.count(StatusResult::kTimedOut);
  counters.count(StatusResult::kTimedOut);
  counters.count(StatusResult::kTimedOut);
  return counters.snapshot();
}

// Sample lines: each count under its own name and label, the gauges, the
// escaped version label. promtool checks the format of the whole text.
TEST(MetricsText, EachCountUnderItsLabel) {
  MetricsGauges gauges;
  gauges.peers = 2;
  gauges.peers_capacity = 16384;
  gauges.ram = 8.0f;
  // An infinite total ram is expected to print as NaN, while ram 8.0 becomes 8 * 2^30 = 8589934592
  // bytes.
  gauges.total_ram = std::numeric_limits<float>::infinity();
  // The quote, the backslash and the newline must come out in the build_info label as
  // backslash-quote, double backslash and backslash-n.
  gauges.version = "0.2.0+git.\"x\\y\"\n";
  gauges.start_time_seconds = 1718000000.25;
  const std::string text = metrics_text(small_snapshot(), gauges);
  // The received counter comes first, with its HELP and TYPE lines, before any labelled family.
  EXPECT_TRUE(text.starts_with(
      "# HELP pim_node_datagrams_received_total Datagrams the listener read "
      "from its socket. Datagrams that the kernel's room filter dropped (other "
      "rooms, not announcements) are not counted.\n"
      "# TYPE pim_node_datagrams_received_total counter\n"
      "pim_node_datagrams_received_total 12\n"))
      << text;
  for (const std::string_view line : {
           R"(pim_node_datagrams_ignored_total{reason="not_utf8"} 1)",
           R"(pim_node_datagrams_ignored_total{reason="not_announcement"} 0)",
           R"(pim_node_datagrams_ignored_total{reason="other_room"} 5)",
           R"(pim_node_datagrams_ignored_total{reason="bad_signature"} 0)",
           R"(pim_node_datagrams_ignored_total{reason="out_of_time"} 9)",
           R"(pim_node_datagrams_ignored_total{reason="other_interface"} 0)",
           R"(pim_node_datagrams_ignored_total{reason="not_from_link"} 0)",
           R"(pim_node_datagrams_ignored_total{reason="not_held"} 7)",
           R"(pim_node_peers_recorded_total{result="joined"} 2)",
           R"(pim_node_peers_recorded_total{result="refreshed"} 4)",
           R"(pim_node_peers_recorded_total{result="refused"} 3)",
           R"(pim_node_peers_recorded_total{result="displaced"} 6)",
           R"(pim_node_peers_recorded_total{result="goodbye"} 8)",
           "pim_node_peers_expired_total 1",
           "pim_node_peers 2",
           "pim_node_peers_capacity 16384",
           "pim_node_ram_bytes 8589934592",
           "pim_node_total_ram_bytes NaN",
           R"(pim_node_broadcasts_total{result="sent"} 2)",
           R"(pim_node_broadcasts_total{result="failed"} 1)",
           R"(pim_node_status_requests_total{result="answered"} 2)",
           R"(pim_node_status_requests_total{result="not_get"} 0)",
           R"(pim_node_status_requests_total{result="timed_out"} 3)",
           R"(pim_node_status_requests_total{result="dropped"} 1)",
           R"(pim_node_status_requests_total{result="write_failed"} 2)",
           R"(pim_node_build_info{version="0.2.0+git.\"x\\y\"\n"} 1)",
           "pim_node_start_time_seconds 1718000000.25",
       }) {
    // Wrapping each wanted line in newlines makes it match only a whole line, so "pim_node_peers
    // 2" cannot be found inside the capacity line, and the last line must end in a newline.
    std::string wanted(1, '\n');
    wanted.append(line).push_back('\n');
    EXPECT_NE(text.find(wanted), std::string::npos) << line;
  }
  // The newline count pins the total of HELP, TYPE and sample lines, so an extra or missing family
  // or label fails even when every wanted line is present.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 54) << text;
}

// The two ram lines for figures a reader must get back exactly.
TEST(MetricsText, RamFigures) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  // Bytes are gigabytes times 2^30, e.g. 24.5 gives 26306674688. Ram keeps its sign and its
  // infinities (-0, +Inf, -Inf), while an infinite or NaN total ram prints NaN.
  const struct {
    float ram;
    float total_ram;
    std::string_view ram_line;
    std::string_view total_line;
  } cases[] = {
      // 0.1f is 13421773 * 2^-27, so 107374184 bytes exactly.
      {0.1f, 24.5f, "pim_node_ram_bytes 107374184\n",
       "pim_node_total_ram_bytes 26306674688\n"},
      {-0.0f, -INF, "pim_node_ram_bytes -0\n",
       "pim_node_total_ram_bytes NaN\n"},
      {INF, std::numeric_limits<float>::quiet_NaN(),
       "pim_node_ram_bytes +Inf\n", "pim_node_total_ram_bytes NaN\n"},
      // 2^-50 gigabytes are 2^-20 bytes, 9.5367431640625e-07 exactly: no
      // shorter decimal lies within half a unit of the last place (2^-73).
      {-INF, 0x1p-50f, "pim_node_ram_bytes -Inf\n",
       "pim_node_total_ram_bytes 9.5367431640625e-07\n"},
  };
  for (const auto& c : cases) {
    MetricsGauges gauges;
    gauges.ram = c.ram;
    gauges.total_ram = c.total_ram;
    // An empty snapshot and default gauges, so only the two ram lines vary between cases.
    const std::string text = metrics_text(CounterSnapshot{}, gauges);
    EXPECT_NE(text.find(c.ram_line), std::string::npos) << c.ram << "\n"
                                                        << text;
    EXPECT_NE(text.find(c.total_line), std::string::npos) << c.total_ram;
  }
}

// Prometheus's own checker reads the exposition, the escaped label and the
// NaN included, and finds nothing to report.
TEST(MetricsText, PromtoolAccepts) {
  // Without promtool on the search path the test is skipped, unless PIM_REQUIRE_NAMESPACES is set,
  // in which case the missing tool is a failure.
  if (!test_support::on_search_path("promtool")) {
    if (std::getenv("PIM_REQUIRE_NAMESPACES") != nullptr) {
      FAIL() << "promtool (Debian package prometheus) is required but missing";
    }
    GTEST_SKIP() << "needs promtool (Debian package prometheus)";
  }
  MetricsGauges gauges;
  gauges.peers = 2;
  gauges.peers_capacity = 16384;
  gauges.ram = 8.0f;
  gauges.total_ram = std::numeric_limits<float>::quiet_NaN();
  gauges.version = "0.2.0+git.\"x\\y\"\n";
  gauges.start_time_seconds = 1718000000.25;
  const auto [status, said] = test_support::promtool_check_metrics(
      metrics_text(small_snapshot(), gauges));
  // Both a zero exit status and empty output are required, so a warning printed with status 0
  // still fails.
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
}

}  // namespace
