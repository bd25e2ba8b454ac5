#include "room_key_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

IpAddress ip(const char* text) {
  in_addr v4{};
  EXPECT_EQ(inet_pton(AF_INET, text, &v4), 1) << text;
  return IpAddress::from_v4(v4);
}

// The count line of what the key made the node ignore: at the first
// occasion, then at most once a minute while senders or reasons are new
// since the last line, and only once an hour while they are the same. What
// is not the key's (another room) is neither counted nor new.
TEST(RoomKeyLog, CountLineOnceAMinuteWhenNewElseOnceAnHour) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr Outcome U = Outcome::kUnsigned;
  constexpr Outcome K = Outcome::kUnknownKey;
  constexpr Outcome F = Outcome::kBadSignature;
  constexpr Outcome O = Outcome::kOutOfTime;
  constexpr Outcome R = Outcome::kOtherRoom;
  const char* const a = "10.0.0.1";
  const char* const b = "10.0.0.2";
  const std::string ignored = "[pim-node] room key: ignored ";
  const struct {
    milliseconds at;
    std::vector<std::pair<const char*, Outcome>> heard;
    std::string line;  // after "ignored ", or "" for none
  } steps[] = {
      {seconds{0},
       {{a, U}},
       "1 announcement in the last minute: 1 unsigned, 0 unknown key, 0 bad "
       "signature, 0 out of time; last from 10.0.0.1"},
      {seconds{1}, {{a, U}}, ""},
      {seconds{30}, {{a, U}, {b, U}}, ""},  // new, and still in the minute
      {seconds{60},
       {{a, U}},
       "4 announcements in the last minute: 4 unsigned, 0 unknown key, 0 bad "
       "signature, 0 out of time; last from 10.0.0.1"},
      {seconds{120}, {{b, U}, {a, U}}, ""},
      {seconds{3659} + milliseconds{999}, {{a, U}, {"10.0.0.9", R}}, ""},
      {seconds{3660},
       {{a, U}},
       "4 announcements in the last hour: 4 unsigned, 0 unknown key, 0 bad "
       "signature, 0 out of time; last from 10.0.0.1"},
      {seconds{3661}, {{a, U}, {b, U}, {b, F}}, ""},  // a new reason
      {seconds{3720},
       {{a, U}},
       "4 announcements in the last minute: 3 unsigned, 0 unknown key, 1 bad "
       "signature, 0 out of time; last from 10.0.0.1"},
      {seconds{3780}, {{a, U}, {b, U}, {b, F}}, ""},
      {seconds{7320},
       {{a, U}, {b, U}, {b, F}},
       "6 announcements in the last hour: 4 unsigned, 0 unknown key, 2 bad "
       "signature, 0 out of time; last from 10.0.0.2"},
      {seconds{7400},
       {{"10.0.0.3", O}},  // a new address
       "1 announcement in the last minute: 0 unsigned, 0 unknown key, 0 bad "
       "signature, 1 out of time; last from 10.0.0.3"},
      {seconds{7430}, {{a, K}, {b, K}}, ""},
      {seconds{7460},
       {},  // a receive timeout
       "2 announcements in the last minute: 0 unsigned, 2 unknown key, 0 bad "
       "signature, 0 out of time; last from 10.0.0.2"},
      {seconds{9000}, {}, ""},  // nothing untold
      // As many of one reason as of another is no reason to stay silent.
      {seconds{9100},
       {{a, U}, {b, F}},
       "2 announcements in the last minute: 1 unsigned, 0 unknown key, 1 bad "
       "signature, 0 out of time; last from 10.0.0.2"},
  };
  const MonotonicClock::time_point start =
      MonotonicClock::time_point{} + seconds{9000};
  std::string expected;
  const std::string text = test_support::stderr_of([&] {
    RoomKeyLog log;
    for (const auto& step : steps) {
      for (const auto& [from, reason] : step.heard) {
        log.ignored(reason, ip(from));
      }
      log.report(start + step.at);
      if (!step.line.empty()) expected += ignored + step.line + "\n";
    }
  });
  EXPECT_EQ(text, expected);
}

}  // namespace
