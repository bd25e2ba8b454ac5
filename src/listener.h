// The listener, a worker on a thread of its own started by main: it receives
// datagrams on 0.0.0.0:47832 (and [::]:47832 with --ipv6) in batches, has
// decode_datagram read each one, records the batch's announcements in the table
// with one record_peer call (which takes the lock itself) and counts and
// reports what became of every datagram, after the lock is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "counters.h"
#include "gather.h"
#include "interface_selection.h"
#include "node_config.h"
#include "peer_log.h"
#include "peer_table.h"
#include "room_key.h"
#include "room_key_log.h"

inline constexpr std::chrono::seconds RECEIVE_TIMEOUT{5};
// The listener's socket asks for this much receive buffer. The system
// doubles it and charges a small datagram about 830 bytes, so it holds some
// 2,500 of them, 17 ms of a flood of 150,000 a second; the default holds
// under 2 ms of it.
inline constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;
// A receive error other than the timeout is followed by this pause, so that
// an error that persists cannot turn the listener into a busy loop.
inline constexpr std::chrono::milliseconds RECEIVE_FAILURE_PAUSE{100};

// Receives datagrams on 0.0.0.0:47832 and records the announcements, forever;
// with `keys` (empty without a room key) only the signed ones that are in
// time. The socket gets the room filter before it is bound; a refusal is
// said in one line and the listener goes on unfiltered. Returns only when
// its socket cannot be opened, after printing "[pim-node] listen bind error:
// …". `log` is null without --log-peers.
void listen_loop(const NodeConfig& config, const RoomKeys& keys,
                 const std::shared_ptr<PeerTable>& table,
                 const std::shared_ptr<PeerLog>& log,
                 const std::shared_ptr<NodeCounters>& counters);

// The start-up line when the kernel refuses the room filter with `error`,
// without the "[pim-node] " prefix: "room filter not attached: <error
// text>; datagrams of other rooms reach the listener".
std::string room_filter_refused_line(int error);

// The listener's loop over an open socket `fd`, forever: batches of
// datagrams, each cut to DATAGRAM_BUFFER_SIZE bytes and read in arrival
// order with the interface it arrived on (IP_PKTINFO, set on `fd` here) by
// decode_datagram; each batch's announcements recorded with one record_peer
// call and then reported through report_recorded; with `keys`, what the key
// made it ignore through `key_log`, whose held-back lines are also written
// after a receive that timed out (the socket's SO_RCVTIMEO). Each batch is
// counted in `counters` once it is recorded: the datagrams read and the
// outcome of each.
// With `selection` (--interfaces; null without), a datagram that arrived on
// an interface it does not pick is dropped before it is read, and counted as
// kOtherInterface; the interfaces it picks are looked up again every
// BROADCAST_PERIOD, so that one that comes or goes counts within a period.
// With `fd6` (--ipv6; -1 without), an IPv6 socket bound to [::]:47832: both
// are polled, the group is joined on each interface that can carry the
// announcement (again every period), and an IPv6 datagram whose hop limit is
// not 255 is dropped before it is read, counted as kNotFromLink.
[[noreturn]] void receive_datagrams(
    int fd, std::string_view room, const RoomKeys& keys, PeerTable& table,
    PeerLog* log, NodeCounters& counters, RoomKeyLog& key_log,
    const InterfaceSelection* selection = nullptr, int fd6 = -1);
