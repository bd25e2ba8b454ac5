// The peer table: one Peer per sender address heard from recently, behind the
// node's only mutex, and who gives way when it is full. The listener records
// peers, the broadcaster and the main thread expire them and the main thread
// keeps the machine's addresses current, the status server reads them. Every
// operation takes the lock itself and releases it before returning; never
// call one with it held.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "counters.h"
#include "mutex.h"

using MonotonicClock = std::chrono::steady_clock;

// Peers silent for this many whole seconds or more are dropped.
inline constexpr std::chrono::seconds PEER_EXPIRY{12};
// No broadcast domain holds this many nodes; the bound keeps a flood of
// spoofed sources to a few megabytes (the table and its largest document).
inline constexpr std::size_t PEER_CAPACITY = 16384;

// An IPv4 or IPv6 address, never a port, its bytes in network order; an
// IPv6 link-local address with the interface it is on, for fe80::1 on eth0
// and fe80::1 on eth1 are two machines. IPv6 only with --ipv6.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four, the rest 0
  bool v6 = false;
  std::uint32_t scope = 0;  // IPv6: the interface index of a link-local one

  static IpAddress from_v4(const in_addr& addr);
  static IpAddress from_v6(const in6_addr& addr, std::uint32_t scope);
  // "10.0.0.2", or "fe80::1%eth0" (the interface's index when it has no
  // name any more).
  std::string to_string() const;
  bool is_link_local() const;  // IPv6 fe80::/10

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpAddressHash {
  std::size_t operator()(const IpAddress& addr) const noexcept;
};

// A room key's id: 8 lower-case hexadecimal digits.
using KeyId = std::array<char, 8>;
// A node's instance id: 16 lower-case hexadecimal digits, drawn at its start.
using InstanceId = std::array<char, 16>;

struct Peer {
  std::string host;  // as announced: may be empty, never trimmed
  float ram = 0.0f;  // gigabytes; any float, NaN and infinities included
  MonotonicClock::time_point last_seen;
  IpAddress addr;  // equal to the entry's key
  // Its latest announcement came from inside a subnet of an address of the
  // interface it arrived on (see is_on_link).
  bool on_link = false;
  bool heard_again = false;  // heard more than once since it joined
  // Its place in the table's order of who gives way first; meaningful only
  // in the table's own entry, never in a copy.
  std::list<IpAddress>::iterator admission_place{};
  // With a room key: the time stamp of its last accepted announcement.
  std::optional<std::int64_t> ts = std::nullopt;
  int ifindex = 0;  // the interface its latest announcement arrived on
  // With a room key: the id of the key that signed its latest announcement.
  std::optional<KeyId> key_id = std::nullopt;
  // The instance id its announcements carry, if any; and when the last one
  // came from `addr` itself (another address of the same instance only
  // refreshes the entry while this is recent).
  std::optional<InstanceId> instance = std::nullopt;
  MonotonicClock::time_point addr_heard{};
  // The pairs of its last recorded announcement that a node keeps
  // (keep_tags), "KEY=VALUE,KEY=VALUE"; empty for none.
  std::string tags = std::string();
};

using PeerMap = std::unordered_map<IpAddress, Peer, IpAddressHash>;

// How an entry left the table, when it did not only give way to another.
enum class HowLeft {
  kGoodbye,  // its goodbye removed it
  kSilent,   // forgotten after PEER_EXPIRY without an announcement
};

struct InstanceIdHash {
  std::size_t operator()(const InstanceId& id) const noexcept;
};

// An entry's own address counts as still heard for this long after its last
// announcement: meanwhile the same instance from another address only
// refreshes the entry.
inline constexpr std::chrono::seconds INSTANCE_ADDRESS_HOLD{6};

// One datagram as decode_datagram read it; with kHeard, an announcement or a
// goodbye to record with PeerTable::record_peer, which sets `outcome` to what
// it did: kJoined, kRefreshed, kRefused or kOutOfTime for an announcement,
// kLeft, kNotHeld or kOutOfTime for a goodbye. The host views the datagram's
// buffer.
struct HeardPeer {
  IpAddress addr;
  std::string_view host;
  float ram = 0.0f;
  Outcome outcome = Outcome::kHeard;
  int ifindex = 0;  // the interface it arrived on; 0 when unknown
  // A signed announcement's time stamp (ms since 1970), and whether it is
  // within TAG_CLOCK_WINDOW_MS of the receiver's clock (decided before the
  // lock is taken); no time stamp without a room key.
  std::optional<std::int64_t> ts = std::nullopt;
  bool fresh = false;
  std::optional<KeyId> key_id = std::nullopt;  // the key that signed it
  std::optional<InstanceId> instance = std::nullopt;
  bool goodbye = false;  // a goodbye (it always has an instance), not an
                         // announcement
  // The tags piece's pairs as sent, viewing the datagram (HeardAnnouncement).
  std::string_view tags = std::string_view();
};

// One IPv4 address of this machine: the interface that holds it, the
// address and its netmask, both in network order.
struct InterfaceAddress {
  int ifindex = 0;
  IpAddress address;
  IpAddress netmask;

  friend bool operator==(const InterfaceAddress&,
                         const InterfaceAddress&) = default;
};

// Whether `source`, heard on interface `ifindex`, lies inside the subnet of
// one of that interface's addresses among `addresses`. Broadcasts never cross
// a router, so a genuine peer's source is almost always on-link, and most
// spoofed ones are not. An IPv6 link-local source is always on-link; an
// unknown interface (0) never is.
bool is_on_link(std::span<const InterfaceAddress> addresses, int ifindex,
                const IpAddress& source);

class Departures;  // departures.h

class PeerTable {
 public:
  // `instance_hold`: how long an entry's own address counts as still heard
  // (see record_peer).
  explicit PeerTable(
      std::size_t capacity = PEER_CAPACITY,
      MonotonicClock::duration instance_hold = INSTANCE_ADDRESS_HOLD);
  ~PeerTable();
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Stores each of `heard` that is kHeard (the others are passed over), in
  // order, its host and ram under its addr, with
  // last_seen read from the monotonic clock once the lock is held: stamps
  // are ordered like the inserts, and a burst of datagrams costs one lock
  // and one clock reading per batch. Sets each one's `outcome`. An
  // existing entry ends up exactly as a whole replacement would leave it
  // (its storage is reused). Each entry's on-link flag is decided afresh
  // from its interface and the machine's addresses (set_interfaces).
  //
  // While the table holds `capacity` peers, a new address takes the place
  // of another entry, the one heard least recently among the first of these
  // that has any: entries not on-link heard only once; entries not on-link;
  // on-link entries heard only once. It is refused only when every entry is
  // on-link and has been heard more than once. Returns how many entries gave
  // way; they are appended to `displaced` when it is given, and have left
  // the table exactly as expired ones do.
  //
  // An announcement with an instance id from an address not in the table,
  // whose instance already has an entry under another address, refreshes
  // that entry while its own address is still heard (an announcement from
  // it within the instance hold), else moves the entry to the new address;
  // neither is a join or a leave (both are kRefreshed).
  //
  // A signed announcement (one with a `ts`) is stored only when it is in
  // time: later than its entry's ts, or fresh from an address not in the
  // table; a refresh stores its ts. The entries of one batch are decided in
  // order, so a replay inside the batch is out of time as well.
  //
  // A goodbye removes the entry held under its address when that entry
  // holds its instance id (kLeft), and nothing else (kNotHeld): never an
  // entry under another address. A signed one only when it is fresh and
  // later than the entry's ts (else kOutOfTime), so that a replay never
  // removes a machine that announced after it; a restarted machine has a new
  // instance id, so no goodbye of its last run removes it, signed or not.
  //
  // An entry heard more than once that a goodbye or expiry removes is kept
  // among the departures (departures.h); a recorded announcement takes the
  // departure of its address and of its instance off that list. Displaced
  // entries did not leave and are not kept.
  std::size_t record_peer(std::span<HeardPeer> heard,
                          std::vector<Peer>* displaced = nullptr)
      EXCLUDES(mutex_);

  // Replaces the machine's addresses that is_on_link is decided by. The
  // main thread reads them before the workers start and again every
  // housekeeping cycle, so an address added or removed counts within about
  // 5 s; until then a peer behind it is judged by the old list.
  void set_interfaces(std::vector<InterfaceAddress> addresses) EXCLUDES(mutex_);

  // Removes every peer whose whole seconds elapsed since last_seen (fraction
  // discarded) at `now` are PEER_EXPIRY or more, and returns how many went;
  // the removed peers are appended to `removed` when it is given. Memory
  // freed by a large prune is handed back to the system after the lock is
  // released. Departures DEPARTED_KEPT old go too.
  std::size_t prune_stale(MonotonicClock::time_point now,
                          std::vector<Peer>* removed = nullptr)
      EXCLUDES(mutex_);

  // Calls visit(const PeerMap&) with the lock held, for one consistent view
  // of every entry. visit must not call back into the table.
  template <typename Visit>
  void read(Visit&& visit) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::forward<Visit>(visit)(std::as_const(peers_));
  }

  // As read, but only when what the status document shows may have changed
  // since the call that set `seen` (0: none yet): then it sets `seen` and
  // returns true. Entries joining or leaving and refreshes with another host
  // or ram figure (compared bit for bit) are changes; the map's order moves
  // only with one of them.
  template <typename Visit>
  bool read_changed(std::uint64_t& seen, Visit&& visit) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (seen == version_) return false;
    seen = version_;
    std::forward<Visit>(visit)(std::as_const(peers_));
    return true;
  }
  std::size_t capacity() const { return capacity_; }

  // Calls visit(const Departures&) with the lock held: the machines that
  // left, newest first. visit must not call back into the table.
  template <typename Visit>
  void read_departed(Visit&& visit) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::forward<Visit>(visit)(std::as_const(*departed_));
  }

 private:
  // The classes of entries, by who gives way first: the index of an
  // entry's list in admission_.
  enum AdmissionClass : std::size_t {
    kOffLinkOnce,
    kOffLinkAgain,
    kOnLinkOnce,
    kOnLinkAgain,  // never gives way
    kAdmissionClasses,
  };
  static AdmissionClass admission_class(const Peer& peer);

  // The entries that one operation removed: how many, and the peers
  // themselves when `peers` is given.
  struct Removed {
    std::size_t count = 0;
    std::vector<Peer>* peers = nullptr;
  };

  Outcome record_locked(const HeardPeer& heard, MonotonicClock::time_point now,
                        Removed& displaced) REQUIRES(mutex_);
  Outcome goodbye_locked(const HeardPeer& heard, MonotonicClock::time_point now)
      REQUIRES(mutex_);
  // Stores `heard` in an existing entry: host, ram, time and its place
  // among who gives way; marks a change of what the document shows.
  void refresh(Peer& peer, const HeardPeer& heard,
               MonotonicClock::time_point now, bool on_link) REQUIRES(mutex_);
  // What belongs to the address `heard` came from, once it is the entry's
  // own: its time stamp, interface and key id, and when it was last heard.
  static void heard_from_own_address(Peer& peer, const HeardPeer& heard,
                                     MonotonicClock::time_point now);
  // `heard`, from an address not in the table, of the instance whose entry
  // is `held`: that entry is refreshed, or moved to the new address once its
  // own has gone silent (INSTANCE_ADDRESS_HOLD).
  Outcome record_instance(PeerMap::iterator held, const HeardPeer& heard,
                          MonotonicClock::time_point now, bool on_link)
      REQUIRES(mutex_);
  // Drops the entry's instance from the index, if the index points to it.
  void forget_instance(const Peer& peer) REQUIRES(mutex_);
  // Removes the entry that gives way to a new address, if any entry may;
  // false when none may.
  bool displace_one(Removed& displaced) REQUIRES(mutex_);
  // Every entry leaves the table here, by expiry, goodbye or displacement;
  // returns the entry after it in the map's order. With `how` (it left) an
  // entry heard more than once is kept among the departures, as of `now`.
  PeerMap::iterator remove_entry(PeerMap::iterator entry, Removed& removed,
                                 std::optional<HowLeft> how = std::nullopt,
                                 MonotonicClock::time_point now = {})
      REQUIRES(mutex_);
  // Every change of what read_changed watches goes through here.
  void mark_changed() REQUIRES(mutex_) { ++version_; }

  const std::size_t capacity_;
  const MonotonicClock::duration instance_hold_;
  Mutex mutex_;
  PeerMap peers_ GUARDED_BY(mutex_);
  // Moves with every mark_changed; never 0.
  std::uint64_t version_ GUARDED_BY(mutex_) = 1;
  // Each class's addresses, the least recently heard first: a join or a
  // refresh moves an address to the end of its class. Kept beside the map,
  // whose order (the document's) never changes because of them.
  std::array<std::list<IpAddress>, kAdmissionClasses> admission_
      GUARDED_BY(mutex_);
  std::vector<InterfaceAddress> interfaces_ GUARDED_BY(mutex_);
  // The entry of each instance id heard, by its address: one entry per
  // machine, whatever its addresses.
  std::unordered_map<InstanceId, IpAddress, InstanceIdHash> instances_
      GUARDED_BY(mutex_);
  const std::unique_ptr<Departures> departed_ PT_GUARDED_BY(mutex_);
};
