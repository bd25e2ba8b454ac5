/*
 * Formats the room key's log lines and decides when the count line and the clock line are written.
 * ignored tallies the four key reasons into counts_ and records (sender, reason) pairs in heard_.
 * report, called again and again, writes one count line when something was counted and either a
 * pair is new since the last line or ROOM_KEY_QUIET_PERIOD has passed. It then zeroes the counts
 * and moves the heard pairs into told_. clock_off writes through its own rate limit and shares no
 * state with the count line.
 */
#include "room_key_log.h"

#include <algorithm>

std::string format_key_state(const RoomKeys& keys, std::string_view path) {
  // Precondition: keys is not empty, since front() is read without a check.
  const RoomKey& signing = keys.front();
  return "room key: " + std::to_string(keys.size()) +
         (keys.size() == 1 ? " key" : " keys") + " from " + std::string(path) +
         ", signing with key id " +
         std::string(signing.kid.data(), signing.kid.size());
}

std::string format_key_ignored(const KeyIgnoredCounts& counts,
                               const IpAddress& last_from,
                               std::string_view span) {
  // The total is the sum of the four reasons: 2 unsigned, 0 unknown key, 1 bad signature and 0 out
  // of time give 3 and "ignored 3 announcements".
  const std::uint64_t total = counts.unsigned_datagrams + counts.unknown_key +
                              counts.bad_signature + counts.out_of_time;
  return "room key: ignored " + std::to_string(total) +
         (total == 1 ? " announcement" : " announcements") + " in the last " +
         std::string(span) + ": " + std::to_string(counts.unsigned_datagrams) +
         " unsigned, " + std::to_string(counts.unknown_key) + " unknown key, " +
         std::to_string(counts.bad_signature) + " bad signature, " +
         std::to_string(counts.out_of_time) + " out of time; last from " +
         last_from.to_string();
}

std::string format_clock_off(const IpAddress& from, std::int64_t offset_ms) {
  // Division truncates toward zero; the sign is written for both sides.
  const std::int64_t seconds = offset_ms / 1000;
  const std::string sign = offset_ms < 0 ? "-" : "+";
  // The magnitude is negated in unsigned arithmetic. Example: offset_ms -75400 gives seconds -75,
  // sign "-" and magnitude 75, while -400 gives seconds 0 with sign "-", so the line reads "-0 s".
  const std::uint64_t magnitude = seconds < 0
                                      ? 0 - static_cast<std::uint64_t>(seconds)
                                      : static_cast<std::uint64_t>(seconds);
  return "room key: announcement from " + from.to_string() + " is " + sign +
         std::to_string(magnitude) + " s off this machine's clock";
}

// Each limit admits one line per period, counted from its first line, so the count and clock lines
// never hold each other back.
RoomKeyLog::RoomKeyLog(std::chrono::microseconds period)
    : count_lines_(
          RateLimit{1, period, RateLimit::Periods::kFromFirstLine, nullptr}),
      clock_lines_(
          RateLimit{1, period, RateLimit::Periods::kFromFirstLine, nullptr}) {}

void RoomKeyLog::ignored(Outcome reason, const IpAddress& from) {
  switch (reason) {
    case Outcome::kUnsigned:
      ++counts_.unsigned_datagrams;
      break;
    case Outcome::kUnknownKey:
      ++counts_.unknown_key;
      break;
    case Outcome::kBadSignature:
      ++counts_.bad_signature;
      break;
    case Outcome::kOutOfTime:
      ++counts_.out_of_time;
      break;
    // Outcomes that are not the key's leave counts_, last_from_ and both pair lists untouched.
    case Outcome::kOtherInterface:
    case Outcome::kNotFromLink:
    case Outcome::kNotHeld:
    case Outcome::kNotUtf8:
    case Outcome::kNotAnnouncement:
    case Outcome::kOtherRoom:
    case Outcome::kJoined:
    case Outcome::kRefreshed:
    case Outcome::kRefused:
    case Outcome::kLeft:
    case Outcome::kHeard:
      return;
  }
  last_from_ = from;
  const Sender sender{from, reason};
  // A pair missing from the last line's told_ makes the next report due at the short period rather
  // than the quiet one.
  if (std::find(told_.begin(), told_.end(), sender) == told_.end()) {
    news_ = true;
  }
  // heard_ stops growing at ROOM_KEY_SENDERS_KEPT; a pair not kept is absent from told_ after the
  // next line, so it counts as news again.
  if (heard_.size() < ROOM_KEY_SENDERS_KEPT &&
      std::find(heard_.begin(), heard_.end(), sender) == heard_.end()) {
    heard_.push_back(sender);
  }
}

void RoomKeyLog::clock_off(const IpAddress& from, std::int64_t offset_ms,
                           MonotonicClock::time_point now) {
  if (clock_lines_.admit(now)) log_line(format_clock_off(from, offset_ms));
}

void RoomKeyLog::report(MonotonicClock::time_point now) {
  if (counts_.unsigned_datagrams + counts_.unknown_key + counts_.bad_signature +
          counts_.out_of_time ==
      0) {
    return;
  }
  // Nothing new: only the same senders for the same reasons as last time.
  if (!news_ && last_line_ && now - *last_line_ < ROOM_KEY_QUIET_PERIOD) {
    return;
  }
  // News does not bypass the rate limit: a new pair within a period of the last line waits for
  // admit.
  if (!count_lines_.admit(now)) return;
  log_line(format_key_ignored(counts_, last_from_, news_ ? "minute" : "hour"));
  counts_ = KeyIgnoredCounts{};
  // After the swap, told_ holds exactly the pairs heard since the last line, and the old told_ is
  // emptied to be reused as heard_.
  told_.swap(heard_);
  heard_.clear();
  news_ = false;
  last_line_ = now;
}
