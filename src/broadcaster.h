// The broadcaster, a worker on a thread of its own started by main: it
// announces this node every 3 s and expires the table once a cycle, and with
// --goodbye says goodbye when main asks (main waits for the answer on its own
// thread). It reaches the table only through expire_peers, which takes the
// lock itself, and never holds it while sending or sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "counters.h"
#include "node_config.h"
#include "peer_log.h"
#include "peer_table.h"
#include "room_key.h"

// With --goodbye: how main asks the broadcaster for the goodbye, and learns
// on how many paths it went. The broadcaster alone sends, so no announcement
// can follow its goodbye.
struct Farewell {
  int asked = -1;     // main writes to it: say goodbye now
  int answered = -1;  // the broadcaster writes the paths + 1 to it
};

// Two eventfds for a Farewell (main, before the workers start); nullopt when
// one cannot be made, errno then saying why.
std::optional<Farewell> open_farewell();

// Main: asks for the goodbye and waits up to `limit` for the answer. Returns
// the paths the goodbye went on: 0 when the broadcaster sent none, could not
// open its socket, or did not answer in time.
std::size_t say_goodbye(const Farewell& farewell,
                        std::chrono::milliseconds limit);

// "left: goodbye sent on 2 paths" ("1 path", "0 paths"), for log_line.
std::string format_left(std::size_t paths);

// Sends the announcement to 255.255.255.255:47832, prunes the table, sleeps
// 3 s, forever; counts each send and what each prune removed. With `keys`
// (empty without a room key) each announcement is signed afresh with the
// first key, for the source address that the system picks for the broadcast
// at that moment. Says so once when sends start failing ("[pim-node]
// broadcast send error: …"), and again only after a send has succeeded in
// between. Returns only when its socket cannot be opened, after printing
// "[pim-node] broadcast bind error: …". `log` is null without --log-peers.
// With `farewell` (--goodbye) it waits between announcements for main's
// question too; asked, it sends the goodbye (format_goodbye, signed as an
// announcement is, with a later time stamp than the last one) on every path
// the announcement takes, answers with the paths it went on and returns.
// Without its socket it answers 0 at once, before it is asked.
void broadcast_loop(const NodeConfig& config, const RoomKeys& keys,
                    const std::shared_ptr<PeerTable>& table,
                    const std::shared_ptr<PeerLog>& log,
                    const std::shared_ptr<NodeCounters>& counters,
                    std::optional<Farewell> farewell);
