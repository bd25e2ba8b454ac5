/*
 * Formats the membership lines and writes them through the two rate-limited logs. report_recorded
 * handles a batch the table has just recorded: displaced peers get "peer left" lines first, then
 * each heard outcome is either logged or counted, and report_table_full writes the table-full
 * counts when its limit admits them. expire_peers prunes under the table's own lock and logs what
 * was removed only after that lock is released.
 */
#include "peer_log.h"

#include <vector>

#include "text_format.h"

std::string format_peer_changes_not_shown(std::uint64_t held_back) {
  return std::to_string(held_back) + " more peer changes not shown";
}

std::string format_peer_joined(const IpAddress& addr, std::string_view host) {
  std::string line = "peer joined: " + addr.to_string() + " ";
  append_json_escaped(line, host);
  return line;
}

std::string format_peer_left(const Peer& peer, MonotonicClock::time_point now) {
  // duration_cast truncates, so 12.9 s of silence shows as "silent 12 s".
  const auto silent =
      std::chrono::duration_cast<std::chrono::seconds>(now - peer.last_seen);
  std::string line = "peer left: " + peer.addr.to_string() + " ";
  append_json_escaped(line, peer.host);
  line.append(" (silent ").append(std::to_string(silent.count())).append(" s)");
  return line;
}

std::string format_peer_said_goodbye(const IpAddress& addr,
                                     std::string_view host) {
  std::string line = "peer left: " + addr.to_string() + " ";
  append_json_escaped(line, host);
  return line + " (goodbye)";
}

std::string format_table_full(std::size_t capacity, std::uint64_t displaced,
                              std::uint64_t refused) {
  // For example, capacity 16384, displaced 1 and refused 3 give "peer table full (16384 peers): 1
  // entry displaced, 3 announcements from new addresses refused in the last minute".
  return "peer table full (" + std::to_string(capacity) +
         " peers): " + std::to_string(displaced) +
         (displaced == 1 ? " entry" : " entries") + " displaced, " +
         std::to_string(refused) +
         (refused == 1 ? " announcement" : " announcements") +
         " from new addresses refused in the last minute";
}

void report_recorded(std::span<const HeardPeer> heard,
                     std::size_t displaced_count,
                     std::span<const Peer> displaced, std::size_t capacity,
                     PeerLog* log, TableFullLog& table_full,
                     MonotonicClock::time_point now) {
  if (log != nullptr) {
    for (const Peer& peer : displaced) {
      if (log->lines.admit(now)) log_line(format_peer_left(peer, now));
    }
  }
  // Displacements and refusals are counted with or without --log-peers, since the table-full line
  // does not depend on it.
  table_full.displaced += displaced_count;
  for (const HeardPeer& peer : heard) {
    if (peer.outcome == Outcome::kJoined && log != nullptr) {
      if (log->lines.admit(now)) {
        log_line(format_peer_joined(peer.addr, peer.host));
      }
    } else if (peer.outcome == Outcome::kLeft && log != nullptr) {
      if (log->lines.admit(now)) {
        log_line(format_peer_said_goodbye(peer.addr, peer.host));
      }
    } else if (peer.outcome == Outcome::kRefused) {
      ++table_full.refused;
    }
  }
  report_table_full(table_full, capacity, now);
}

void report_table_full(TableFullLog& table_full, std::size_t capacity,
                       MonotonicClock::time_point now) {
  if (table_full.displaced == 0 && table_full.refused == 0) return;
  // A refused line leaves both counts in place, so they add up into the next line the limit
  // admits.
  if (!table_full.line.admit(now)) return;
  log_line(
      format_table_full(capacity, table_full.displaced, table_full.refused));
  table_full.displaced = 0;
  table_full.refused = 0;
}

std::size_t expire_peers(PeerTable& table, PeerLog* log,
                         MonotonicClock::time_point now) {
  // Without a log the removed peers need not be copied out.
  if (log == nullptr) return table.prune_stale(now);
  std::vector<Peer> removed;
  const std::size_t count = table.prune_stale(now, &removed);
  for (const Peer& peer : removed) {
    if (log->lines.admit(now)) log_line(format_peer_left(peer, now));
  }
  // Writes any held-back count still owed, even when no line was admitted in this call.
  log->lines.flush(now);
  return count;
}
