#include "peer_table.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <net/if.h>

#include <bit>
#include <cstring>
#include <functional>

#include "departures.h"
#include "tags.h"

namespace {

// A prune that frees at least this many entries hands memory back to the
// system: only a flood leaves that many, and a trim costs a walk of the heap.
constexpr std::size_t TRIM_AFTER_REMOVED = 1024;

}  // namespace

IpAddress IpAddress::from_v4(const in_addr& addr) {
  IpAddress result;
  std::memcpy(result.bytes.data(), &addr.s_addr, 4);
  return result;
}

IpAddress IpAddress::from_v6(const in6_addr& addr, std::uint32_t scope) {
  IpAddress result;
  std::memcpy(result.bytes.data(), addr.s6_addr, result.bytes.size());
  result.v6 = true;
  result.scope = scope;
  return result;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  std::string shown = text;
  if (v6 && scope != 0) {
    char name[IF_NAMESIZE] = {};
    shown.append("%").append(if_indextoname(scope, name) != nullptr
                                 ? std::string(name)
                                 : std::to_string(scope));
  }
  return shown;
}

bool IpAddress::is_link_local() const {
  return v6 && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

std::size_t InstanceIdHash::operator()(const InstanceId& id) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(id.data(), id.size()));
}

std::size_t IpAddressHash::operator()(const IpAddress& addr) const noexcept {
  const std::string_view raw(reinterpret_cast<const char*>(addr.bytes.data()),
                             addr.v6 ? addr.bytes.size() : 4);
  const std::size_t hash = std::hash<std::string_view>{}(raw);
  return addr.v6 ? hash ^ (std::size_t{addr.scope} * 0x9E3779B97F4A7C15u)
                 : hash;
}

bool is_on_link(std::span<const InterfaceAddress> addresses, int ifindex,
                const IpAddress& source) {
  // A link-local source cannot have crossed a router.
  if (source.is_link_local()) return true;
  if (ifindex == 0 || source.v6) return false;
  for (const InterfaceAddress& own : addresses) {
    if (own.ifindex != ifindex) continue;
    bool inside = true;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto mask = own.netmask.bytes[i];
      if ((source.bytes[i] & mask) != (own.address.bytes[i] & mask)) {
        inside = false;
        break;
      }
    }
    if (inside) return true;
  }
  return false;
}

PeerTable::PeerTable(std::size_t capacity,
                     MonotonicClock::duration instance_hold)
    : capacity_(capacity),
      instance_hold_(instance_hold),
      departed_(std::make_unique<Departures>()) {}

PeerTable::~PeerTable() = default;

std::size_t PeerTable::record_peer(std::span<HeardPeer> heard,
                                   std::vector<Peer>* displaced) {
  Removed gone{0, displaced};
  MutexLock lock(mutex_);
  const MonotonicClock::time_point now = MonotonicClock::now();
  for (HeardPeer& peer : heard) {
    if (peer.outcome != Outcome::kHeard) continue;
    if (peer.goodbye) {
      peer.outcome = goodbye_locked(peer, now);
      continue;
    }
    peer.outcome = record_locked(peer, now, gone);
    if (peer.outcome == Outcome::kJoined ||
        peer.outcome == Outcome::kRefreshed) {
      departed_->forget(peer.addr, peer.instance);
    }
  }
  return gone.count;
}

void PeerTable::set_interfaces(std::vector<InterfaceAddress> addresses) {
  {
    MutexLock lock(mutex_);
    interfaces_.swap(addresses);
  }
  // The old list is freed here, after the lock is released.
}

PeerTable::AdmissionClass PeerTable::admission_class(const Peer& peer) {
  if (peer.on_link) return peer.heard_again ? kOnLinkAgain : kOnLinkOnce;
  return peer.heard_again ? kOffLinkAgain : kOffLinkOnce;
}

Outcome PeerTable::record_locked(const HeardPeer& heard,
                                 MonotonicClock::time_point now,
                                 Removed& displaced) {
  const bool on_link = is_on_link(interfaces_, heard.ifindex, heard.addr);
  if (const auto found = peers_.find(heard.addr); found != peers_.end()) {
    Peer& peer = found->second;
    // A replayed announcement never brings back an older figure.
    if (heard.ts && peer.ts && *heard.ts <= *peer.ts) {
      return Outcome::kOutOfTime;
    }
    refresh(peer, heard, now, on_link);
    heard_from_own_address(peer, heard, now);
    if (peer.instance != heard.instance) {
      forget_instance(peer);
      peer.instance = heard.instance;
      if (peer.instance) instances_.try_emplace(*peer.instance, peer.addr);
    }
    return Outcome::kRefreshed;
  }
  // A replay from an address not in the table is refused by its age alone.
  if (heard.ts && !heard.fresh) return Outcome::kOutOfTime;
  if (heard.instance) {
    if (const auto held = instances_.find(*heard.instance);
        held != instances_.end()) {
      return record_instance(peers_.find(held->second), heard, now, on_link);
    }
  }
  if (peers_.size() >= capacity_ && !displace_one(displaced)) {
    return Outcome::kRefused;
  }
  Peer& peer = peers_
                   .emplace(heard.addr, Peer{std::string(heard.host), heard.ram,
                                             now, heard.addr})
                   .first->second;
  peer.ts = heard.ts;
  peer.ifindex = heard.ifindex;
  peer.key_id = heard.key_id;
  peer.on_link = on_link;
  peer.instance = heard.instance;
  peer.addr_heard = now;
  keep_tags(heard.tags, peer.tags);
  if (peer.instance) instances_.try_emplace(*peer.instance, peer.addr);
  mark_changed();
  std::list<IpAddress>& to = admission_[admission_class(peer)];
  peer.admission_place = to.insert(to.end(), heard.addr);
  return Outcome::kJoined;
}

Outcome PeerTable::goodbye_locked(const HeardPeer& heard,
                                  MonotonicClock::time_point now) {
  const auto found = peers_.find(heard.addr);
  if (found == peers_.end() || !found->second.instance ||
      found->second.instance != heard.instance) {
    return Outcome::kNotHeld;
  }
  if (heard.ts &&
      (!heard.fresh || (found->second.ts && *heard.ts <= *found->second.ts))) {
    return Outcome::kOutOfTime;
  }
  Removed left;
  (void)remove_entry(found, left, HowLeft::kGoodbye, now);
  return Outcome::kLeft;
}

void PeerTable::refresh(Peer& peer, const HeardPeer& heard,
                        MonotonicClock::time_point now, bool on_link) {
  if (peer.host != heard.host || std::bit_cast<std::uint32_t>(peer.ram) !=
                                     std::bit_cast<std::uint32_t>(heard.ram)) {
    mark_changed();
  }
  peer.host.assign(heard.host);  // keeps the string's storage when it fits
  peer.ram = heard.ram;
  // Kept pairs come back from keep_tags unchanged, so a peer that sends the
  // same well-formed tags costs a comparison.
  if (peer.tags != heard.tags) {
    keep_tags(heard.tags, peer.tags);
    mark_changed();
  }
  peer.last_seen = now;
  std::list<IpAddress>& from = admission_[admission_class(peer)];
  peer.on_link = on_link;
  peer.heard_again = true;
  // Moves the list node itself: no allocation, and the iterator stays.
  std::list<IpAddress>& to = admission_[admission_class(peer)];
  to.splice(to.end(), from, peer.admission_place);
}

void PeerTable::heard_from_own_address(Peer& peer, const HeardPeer& heard,
                                       MonotonicClock::time_point now) {
  peer.ts = heard.ts;
  peer.ifindex = heard.ifindex;
  peer.key_id = heard.key_id;
  peer.addr_heard = now;
}

Outcome PeerTable::record_instance(PeerMap::iterator held,
                                   const HeardPeer& heard,
                                   MonotonicClock::time_point now,
                                   bool on_link) {
  Peer& peer = held->second;
  // While its own address is still heard, another address of the same
  // machine only keeps the entry alive: a machine heard over two paths does
  // not flip between them every period.
  if (now - peer.addr_heard < instance_hold_) {
    refresh(peer, heard, now, peer.on_link);
    return Outcome::kRefreshed;
  }
  // Its address has gone silent: the entry moves to the address heard now,
  // the same entry in the table's order of admission.
  auto node = peers_.extract(held);
  node.key() = heard.addr;
  Peer& moved = node.mapped();
  moved.addr = heard.addr;
  *moved.admission_place = heard.addr;
  refresh(moved, heard, now, on_link);
  heard_from_own_address(moved, heard, now);
  instances_[*moved.instance] = heard.addr;
  peers_.insert(std::move(node));
  mark_changed();
  return Outcome::kRefreshed;
}

void PeerTable::forget_instance(const Peer& peer) {
  if (!peer.instance) return;
  const auto held = instances_.find(*peer.instance);
  if (held != instances_.end() && held->second == peer.addr) {
    instances_.erase(held);
  }
}

bool PeerTable::displace_one(Removed& displaced) {
  for (const AdmissionClass victims :
       {kOffLinkOnce, kOffLinkAgain, kOnLinkOnce}) {
    if (admission_[victims].empty()) continue;
    (void)remove_entry(peers_.find(admission_[victims].front()), displaced);
    return true;
  }
  return false;
}

PeerMap::iterator PeerTable::remove_entry(PeerMap::iterator entry,
                                          Removed& removed,
                                          std::optional<HowLeft> how,
                                          MonotonicClock::time_point now) {
  Peer& peer = entry->second;
  admission_[admission_class(peer)].erase(peer.admission_place);
  forget_instance(peer);
  // Heard once, it may be one of a flood's spoofed sources: those must not
  // push real departures off the list.
  if (how && peer.heard_again) departed_->add(peer, *how, now);
  if (removed.peers != nullptr) removed.peers->push_back(std::move(peer));
  ++removed.count;
  mark_changed();
  return peers_.erase(entry);
}

std::size_t PeerTable::prune_stale(MonotonicClock::time_point now,
                                   std::vector<Peer>* removed) {
  Removed gone{0, removed};
  {
    MutexLock lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
          now - it->second.last_seen);
      if (elapsed < PEER_EXPIRY) {
        ++it;
        continue;
      }
      it = remove_entry(it, gone, HowLeft::kSilent, now);
    }
    departed_->expire(now);
    // The bucket array never shrinks on its own; after a flood it would keep
    // its largest size for the rest of the process's life.
    if (gone.count >= TRIM_AFTER_REMOVED) peers_.rehash(0);
  }
  if (gone.count >= TRIM_AFTER_REMOVED) (void)malloc_trim(0);
  return gone.count;
}
