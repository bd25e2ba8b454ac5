// The machines that left in the last hour, newest first: what the peer table
// keeps of an entry that said goodbye or fell silent. The table owns the one
// list and uses it only with its lock held; readers see it through
// PeerTable::read_departed. No lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "peer_table.h"

// The most machines kept: the newest first, the oldest dropped past it.
inline constexpr std::size_t DEPARTED_CAPACITY = 1024;
// A machine is kept this long after it left.
inline constexpr std::chrono::hours DEPARTED_KEPT{1};

struct Departure {
  std::string host;
  float ram = 0.0f;
  IpAddress addr;
  int ifindex = 0;  // the interface it was last heard on; 0 when unknown
  std::optional<InstanceId> instance;
  HowLeft how = HowLeft::kSilent;
  MonotonicClock::time_point left;       // when the entry was removed
  MonotonicClock::time_point last_seen;  // its last accepted announcement
  std::string tags;                      // as the entry kept them
};

class Departures {
 public:
  explicit Departures(std::size_t capacity = DEPARTED_CAPACITY)
      : capacity_(capacity) {}
  Departures(const Departures&) = delete;
  Departures& operator=(const Departures&) = delete;

  // Keeps `peer`, removed from the table at `now` for `how`, as the newest
  // departure; an older one of its address or its instance gives way, and
  // so does the oldest of all when `capacity` are kept.
  void add(const Peer& peer, HowLeft how, MonotonicClock::time_point now);
  // Forgets the departure of `addr` and the one of `instance`, if any: an
  // announcement accepted from the address, or with the instance id, says
  // the machine is back. Cheap when nothing is kept: the listener calls it
  // for every announcement it records.
  void forget(const IpAddress& addr, const std::optional<InstanceId>& instance);
  // Drops the departures DEPARTED_KEPT or more before `now`.
  void expire(MonotonicClock::time_point now);

  // Newest first; some may be DEPARTED_KEPT old until the next expire.
  const std::list<Departure>& list() const { return list_; }

 private:
  using Place = std::list<Departure>::iterator;
  void erase(Place place);

  const std::size_t capacity_;
  std::list<Departure> list_;
  // Each kept departure by its address and, when it has one, its instance.
  std::unordered_map<IpAddress, Place, IpAddressHash> by_addr_;
  std::unordered_map<InstanceId, Place, InstanceIdHash> by_instance_;
};
