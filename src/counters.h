// What the node counts: the outcome of every datagram the listener reads, the
// broadcasts, the expired peers and how each status connection ended. The
// listener, the broadcaster, the housekeeping loop and the status server each
// add to their own counters with relaxed atomics, never under the table lock;
// any thread may take a snapshot.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// What became of one datagram the listener read (an announcement or a
// goodbye): the one reason it changed nothing, or what the table did with
// it. decode_datagram gives kHeard or an ignored reason;
// PeerTable::record_peer turns kHeard into one of the last five. kUnsigned,
// kUnknownKey, kBadSignature and kOutOfTime happen only with a room key.
enum class Outcome : std::size_t {
  kNotUtf8,
  kNotAnnouncement,
  kOtherRoom,
  kUnsigned,        // no tag after the last '|'
  kUnknownKey,      // a tag, but no key of the set has its id
  kBadSignature,    // keys with its id exist, but none made this MAC
  kOutOfTime,       // signed, but no later than the entry's last time stamp,
                    // or from a new address and not fresh
  kOtherInterface,  // with --interfaces: arrived on an interface not selected
  kNotFromLink,     // with --ipv6: a hop limit below 255, so not from the link
  kNotHeld,         // a goodbye, but its address holds no entry of its
                    // instance
  kJoined,          // a new entry
  kRefreshed,       // a known address, its entry replaced
  kRefused,         // a new address while the table is full; nothing stored
  kLeft,            // a goodbye that removed its sender's entry
  kHeard,  // an announcement or goodbye of this room, not yet offered to the
           // table
};
inline constexpr std::size_t OUTCOMES = 15;
// The outcomes before kJoined are the reasons a datagram is ignored.
inline constexpr std::size_t IGNORED_REASONS =
    static_cast<std::size_t>(Outcome::kJoined);
// What the table did: kJoined, kRefreshed, kRefused, the entries displaced
// (counted by entry, not by datagram) and kLeft.
inline constexpr std::size_t PEER_RESULTS = 5;

inline constexpr bool is_ignored(Outcome outcome) {
  return static_cast<std::size_t>(outcome) < IGNORED_REASONS;
}

enum class BroadcastResult : std::size_t { kSent, kFailed };
inline constexpr std::size_t BROADCAST_RESULTS = 2;

// How a connection to the status endpoint ended.
enum class StatusResult : std::size_t {
  kAnswered,     // a GET, its whole response written
  kNotGet,       // closed unanswered: not a GET, or a failed read
  kTimedOut,     // its time ran out before its request or its whole answer
  kDropped,      // closed to make room for a newer connection
  kWriteFailed,  // the client went before it took its whole response
};
inline constexpr std::size_t STATUS_RESULTS = 5;

// The counts at one moment per counter (not one moment for all of them).
struct CounterSnapshot {
  std::uint64_t datagrams_received = 0;
  std::array<std::uint64_t, IGNORED_REASONS> datagrams_ignored{};
  // joined, refreshed, refused, displaced, goodbye (kLeft)
  std::array<std::uint64_t, PEER_RESULTS> peers_recorded{};
  std::uint64_t peers_expired = 0;
  std::array<std::uint64_t, BROADCAST_RESULTS> broadcasts{};
  std::array<std::uint64_t, STATUS_RESULTS> status_requests{};
};

// Every count the node keeps, all zero at start. An add is one relaxed
// read-modify-write: no lock, and no count lost when two threads add to the
// same counter (the broadcaster and the housekeeping loop both expire). Each
// writer's counters lie on cache lines of their own, so that counting on one
// thread never takes a cache line from another.
class NodeCounters {
 public:
  // The listener: every datagram read, its outcome (kHeard is never
  // counted: record_peer decides it first), and the entries displaced.
  void count_received(std::uint64_t datagrams = 1) {
    add(received_, datagrams);
  }
  void count(Outcome outcome, std::uint64_t datagrams = 1) {
    add(outcomes_[static_cast<std::size_t>(outcome)], datagrams);
  }
  void count_displaced(std::uint64_t entries) { add(displaced_, entries); }
  // The broadcaster and the housekeeping loop.
  void count_expired(std::uint64_t peers) { add(expired_, peers); }
  void count(BroadcastResult result) {
    add(broadcasts_[static_cast<std::size_t>(result)], 1);
  }
  // The status server.
  void count(StatusResult result) {
    add(status_requests_[static_cast<std::size_t>(result)], 1);
  }

  // Any thread.
  CounterSnapshot snapshot() const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  static constexpr std::size_t CACHE_LINE = 64;

  static void add(Counter& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }

  alignas(CACHE_LINE) Counter received_{0};
  std::array<Counter, OUTCOMES> outcomes_{};
  Counter displaced_{0};
  alignas(CACHE_LINE) Counter expired_{0};
  std::array<Counter, BROADCAST_RESULTS> broadcasts_{};
  alignas(CACHE_LINE) std::array<Counter, STATUS_RESULTS> status_requests_{};
};
