/*
 * Copies each counter with a relaxed load, one at a time, so a snapshot takes no lock and its
 * values may come from slightly different moments.
 */
#include "counters.h"

namespace {

std::uint64_t value_of(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

CounterSnapshot NodeCounters::snapshot() const {
  CounterSnapshot counts;
  counts.datagrams_received = value_of(received_);
  for (std::size_t i = 0; i < IGNORED_REASONS; ++i) {
    counts.datagrams_ignored[i] = value_of(outcomes_[i]);
  }
  // This is not a slice of outcomes_: the displaced count, which has no Outcome, sits between
  // kRefused and kLeft, in the order CounterSnapshot names.
  counts.peers_recorded = {
      value_of(outcomes_[static_cast<std::size_t>(Outcome::kJoined)]),
      value_of(outcomes_[static_cast<std::size_t>(Outcome::kRefreshed)]),
      value_of(outcomes_[static_cast<std::size_t>(Outcome::kRefused)]),
      value_of(displaced_),
      value_of(outcomes_[static_cast<std::size_t>(Outcome::kLeft)]),
  };
  counts.peers_expired = value_of(expired_);
  for (std::size_t i = 0; i < BROADCAST_RESULTS; ++i) {
    counts.broadcasts[i] = value_of(broadcasts_[i]);
  }
  for (std::size_t i = 0; i < STATUS_RESULTS; ++i) {
    counts.status_requests[i] = value_of(status_requests_[i]);
  }
  return counts;
}
