#include "listener.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "announcement.h"
#include "log.h"
#include "room_filter.h"
#include "udp_socket.h"

namespace {

// Room for the one control message the listener asks for.
struct ControlBuffer {
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> bytes;
};

// The index of the interface a received datagram arrived on, from its
// IP_PKTINFO control message; 0 when there is none.
int arrival_interface(msghdr& message) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO ||
        header->cmsg_len < CMSG_LEN(sizeof(in_pktinfo))) {
      continue;
    }
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(header), sizeof info);
    return info.ipi_ifindex;
  }
  return 0;
}

// The listener's socket, bound to the discovery port with the room filter
// attached first, so that no datagram is ever queued unfiltered; or -1 after
// the bind error line.
int open_listen_socket(std::string_view room) {
  constexpr std::string_view BIND_ERROR = "listen bind error: ";
  const int fd = new_udp_socket(BIND_ERROR);
  if (fd < 0) return -1;
  if (const int error = attach_room_filter(fd, room); error != 0) {
    log_line(room_filter_refused_line(error));
  }
  if (!bind_udp_socket(fd, DISCOVERY_PORT, BIND_ERROR)) return -1;
  return fd;
}

}  // namespace

std::string room_filter_refused_line(int error) {
  return "room filter not attached: " + os_error_text(error) +
         "; datagrams of other rooms reach the listener";
}

void listen_loop(const NodeConfig& config, const RoomKeys& keys,
                 const std::shared_ptr<PeerTable>& table,
                 const std::shared_ptr<PeerLog>& log,
                 const std::shared_ptr<NodeCounters>& counters) {
  const int fd = open_listen_socket(config.room);
  if (fd < 0) return;
  timeval timeout{};
  timeout.tv_sec = RECEIVE_TIMEOUT.count();
  // Without the timeout the receive simply blocks; nothing depends on it.
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Room for the datagrams of a flood that arrive while the listener waits
  // for the table lock (a status document of a full table holds it for a
  // few milliseconds): a peer announcing at a steady phase to such waits
  // would otherwise lose every announcement. The system caps it at
  // net.core.rmem_max; a failure only leaves the default.
  const int receive_buffer = RECEIVE_BUFFER_BYTES;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
  RoomKeyLog key_log;
  std::optional<InterfaceSelection> selection;
  if (config.interfaces) {
    selection = parse_interface_list(*config.interfaces);
  }
  receive_datagrams(fd, config.room, keys, *table, log.get(), *counters,
                    key_log, selection ? &*selection : nullptr);
}

void receive_datagrams(int fd, std::string_view room, const RoomKeys& keys,
                       PeerTable& table, PeerLog* log, NodeCounters& counters,
                       RoomKeyLog& key_log,
                       const InterfaceSelection* selection) {
  // Each datagram comes with the interface it arrived on, which decides
  // whether its source is on-link. Without the option every source counts
  // as off-link, which matters only once the table is full.
  const int enable = 1;
  (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &enable, sizeof enable);
  std::array<std::array<char, DATAGRAM_BUFFER_SIZE>, RECEIVE_BATCH> buffers;
  std::array<sockaddr_in, RECEIVE_BATCH> sources;
  std::array<ControlBuffer, RECEIVE_BATCH> controls;
  std::array<iovec, RECEIVE_BATCH> pieces;
  std::array<mmsghdr, RECEIVE_BATCH> messages;
  std::array<HeardPeer, RECEIVE_BATCH> batch;
  for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
    pieces[i] = iovec{buffers[i].data(), buffers[i].size()};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].bytes.data();
  }
  std::vector<Peer> displaced;
  TableFullLog table_full;
  const bool keyed = !keys.empty();
  // With a selection: the indexes of the interfaces it picked when last
  // looked up, and when that was.
  std::vector<int> picked;
  std::optional<MonotonicClock::time_point> picked_at;
  for (;;) {
    // The receive overwrites each name and control length with the length
    // it stored.
    for (mmsghdr& message : messages) {
      message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      message.msg_hdr.msg_controllen = sizeof(ControlBuffer::bytes);
    }
    // Blocks (up to the receive timeout) for the first datagram only, then
    // takes whatever else is already queued. A longer datagram is cut to its
    // buffer; its rest is lost.
    const int received =
        recvmmsg(fd, messages.data(), RECEIVE_BATCH, MSG_WAITFORONE, nullptr);
    if (received < 0) {
      const int error = errno;
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        std::this_thread::sleep_for(RECEIVE_FAILURE_PAUSE);
      }
      report_table_full(table_full, table.capacity(), MonotonicClock::now());
      if (keyed) key_log.report(MonotonicClock::now());
      continue;
    }
    // One reading for the batch: its datagrams arrived together.
    const std::int64_t now_ms = keyed ? real_time_ms() : 0;
    if (selection != nullptr) {
      const MonotonicClock::time_point at = MonotonicClock::now();
      if (!picked_at || at - *picked_at >= BROADCAST_PERIOD) {
        picked.clear();
        for (const BroadcastInterface& in : selected_interfaces(*selection)) {
          picked.push_back(in.ifindex);
        }
        picked_at = at;
      }
    }
    std::size_t count = 0;
    bool any_heard = false;
    for (int i = 0; i < received; ++i) {
      const sockaddr_in& from = sources[i];
      if (messages[i].msg_hdr.msg_namelen < sizeof from ||
          from.sin_family != AF_INET) {
        continue;
      }
      const Source source{IpAddress::from_v4(from.sin_addr),
                          arrival_interface(messages[i].msg_hdr)};
      if (selection != nullptr && std::find(picked.begin(), picked.end(),
                                            source.ifindex) == picked.end()) {
        batch[count] = HeardPeer{};
        batch[count].addr = source.addr;
        batch[count].outcome = Outcome::kOtherInterface;
        ++count;
        continue;
      }
      batch[count] = decode_datagram(
          std::string_view(buffers[i].data(), messages[i].msg_len), source,
          room, keys, now_ms);
      any_heard = any_heard || batch[count].outcome == Outcome::kHeard;
      ++count;
    }
    const std::span heard(batch.data(), count);
    std::size_t displaced_count = 0;
    if (any_heard) {
      displaced.clear();
      displaced_count =
          table.record_peer(heard, log != nullptr ? &displaced : nullptr);
    }
    const MonotonicClock::time_point now = MonotonicClock::now();
    if (any_heard) {
      report_recorded(heard, displaced_count, displaced, table.capacity(), log,
                      table_full, now);
    }
    std::array<std::uint64_t, OUTCOMES> outcomes{};
    for (const HeardPeer& peer : heard) {
      ++outcomes[static_cast<std::size_t>(peer.outcome)];
      if (!keyed) continue;
      key_log.ignored(peer.outcome, peer.addr);
      // Only a time stamp off the clock says anything about the clocks; an
      // older one from a known address is a replay or a reordering.
      if (peer.outcome == Outcome::kOutOfTime && !peer.fresh) {
        key_log.clock_off(peer.addr, *peer.ts - now_ms, now);
      }
    }
    if (keyed) key_log.report(now);
    counters.count_received(static_cast<std::uint64_t>(received));
    for (std::size_t i = 0; i < OUTCOMES; ++i) {
      if (outcomes[i] != 0)
        counters.count(static_cast<Outcome>(i), outcomes[i]);
    }
    if (displaced_count != 0) counters.count_displaced(displaced_count);
  }
}
