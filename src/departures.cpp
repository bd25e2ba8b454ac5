/*
 * Keeps the departures in a list, newest at the front, with two hash maps pointing into it by
 * address and by instance; every removal goes through erase, so the list and both maps stay in
 * step.
 */
#include "departures.h"

void Departures::add(const Peer& peer, HowLeft how,
                     MonotonicClock::time_point now) {
  // Forgetting first leaves no other departure of this address or instance, so the emplaces below
  // never meet an existing key.
  forget(peer.addr, peer.instance);
  if (list_.size() >= capacity_) erase(std::prev(list_.end()));
  list_.push_front(Departure{peer.host, peer.ram, peer.addr, peer.ifindex,
                             peer.instance, how, now, peer.last_seen,
                             peer.tags});
  by_addr_.emplace(peer.addr, list_.begin());
  if (peer.instance) by_instance_.emplace(*peer.instance, list_.begin());
}

void Departures::forget(const IpAddress& addr,
                        const std::optional<InstanceId>& instance) {
  if (list_.empty()) return;
  if (const auto found = by_addr_.find(addr); found != by_addr_.end()) {
    erase(found->second);
  }
  if (!instance) return;
  if (const auto found = by_instance_.find(*instance);
      found != by_instance_.end()) {
    erase(found->second);
  }
}

void Departures::expire(MonotonicClock::time_point now) {
  // The back is the oldest, so the loop stops at the first departure younger than DEPARTED_KEPT.
  while (!list_.empty() && now - list_.back().left >= DEPARTED_KEPT) {
    erase(std::prev(list_.end()));
  }
}

void Departures::erase(Place place) {
  by_addr_.erase(place->addr);
  if (place->instance) by_instance_.erase(*place->instance);
  list_.erase(place);
}
