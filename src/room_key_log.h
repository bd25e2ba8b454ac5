// The room key's lines: the key line after the start line (main thread);
// the count of announcements the key made the node ignore, by reason, and how
// far off its clock a refused sender is (the listener thread alone, after the
// table lock is released). No lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "counters.h"
#include "log.h"
#include "peer_table.h"
#include "room_key.h"

// Each of the two lines at the first occasion, then at most once a minute.
inline constexpr RateLimit ROOM_KEY_LOG_LIMIT{
    1, std::chrono::seconds{60}, RateLimit::Periods::kFromFirstLine, nullptr};
// While every sender and reason since the last count line was in that line,
// the next one waits this long after it: a room shared on purpose by keyed
// and unkeyed nodes is told about once an hour, not every minute.
inline constexpr std::chrono::hours ROOM_KEY_QUIET_PERIOD{1};
// The (sender, reason) pairs remembered between two count lines. Past this,
// a sender not remembered counts as new, as under a flood of sources.
inline constexpr std::size_t ROOM_KEY_SENDERS_KEPT = 32;

// "room key: 2 keys from /etc/pim-node/room.key, signing with key id
// 93778263": how many keys `keys` (not empty) holds, the file's path as
// given and the id of the first key, which signs.
std::string format_key_state(const RoomKeys& keys, std::string_view path);

// The datagrams ignored for the room key since the last line, by reason.
struct KeyIgnoredCounts {
  std::uint64_t unsigned_datagrams = 0;
  std::uint64_t unknown_key = 0;
  std::uint64_t bad_signature = 0;
  std::uint64_t out_of_time = 0;
};

// "room key: ignored N announcements in the last SPAN: U unsigned,
// K unknown key, F bad signature, T out of time; last from ADDRESS", with
// "1 announcement" when N is 1; SPAN is "minute" or "hour".
std::string format_key_ignored(const KeyIgnoredCounts& counts,
                               const IpAddress& last_from,
                               std::string_view span);

// "room key: announcement from ADDRESS is S s off this machine's clock",
// S being the sender's clock minus this machine's, `offset_ms`, in whole
// seconds toward zero with its sign: "+75" when the sender is ahead, "-75"
// when it is behind.
std::string format_clock_off(const IpAddress& from, std::int64_t offset_ms);

class RoomKeyLog {
 public:
  // Each line at most once in `period` (a minute in the node).
  explicit RoomKeyLog(
      std::chrono::microseconds period = ROOM_KEY_LOG_LIMIT.period);

  // Counts one datagram ignored for `reason` (kUnsigned, kUnknownKey,
  // kBadSignature or kOutOfTime; any other is not the key's and is left
  // out).
  void ignored(Outcome reason, const IpAddress& from);

  // A signed announcement from `from` refused for its time stamp, which was
  // `offset_ms` off this machine's clock: the clock line, when one is due at
  // `now`.
  void clock_off(const IpAddress& from, std::int64_t offset_ms,
                 MonotonicClock::time_point now);

  // The count line for what was ignored since the last one, when anything
  // was and a line is due at `now`; the counts then start again. A line is
  // due at most once a minute when a sender or a reason is new since the
  // last line, else ROOM_KEY_QUIET_PERIOD after it. The listener calls it
  // after every batch and every receive timeout, so that no count waits
  // much longer than its period.
  void report(MonotonicClock::time_point now);

 private:
  using Sender = std::pair<IpAddress, Outcome>;

  KeyIgnoredCounts counts_;
  IpAddress last_from_;
  // The pairs told in the last count line, and those heard since.
  std::vector<Sender> told_;
  std::vector<Sender> heard_;
  bool news_ = false;  // a pair heard since the last line is not in told_
  std::optional<MonotonicClock::time_point> last_line_;
  RateLimitedLog count_lines_;
  RateLimitedLog clock_lines_;
};
