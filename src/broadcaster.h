// The broadcaster, a worker on a thread of its own started by main: it
// announces this node every 3 s and expires the table once a cycle. It
// reaches the table only through expire_peers, which takes the lock itself,
// and never holds it while sending or sleeping.
#pragma once

#include <memory>

#include "counters.h"
#include "node_config.h"
#include "peer_log.h"
#include "peer_table.h"
#include "room_key.h"

// Sends the announcement to 255.255.255.255:47832, prunes the table, sleeps
// 3 s, forever; counts each send and what each prune removed. With `keys`
// (empty without a room key) each announcement is signed afresh with the
// first key, for the source address that the system picks for the broadcast
// at that moment. Says so once when sends start failing ("[pim-node]
// broadcast send error: …"), and again only after a send has succeeded in
// between. Returns only when its socket cannot be opened, after printing
// "[pim-node] broadcast bind error: …". `log` is null without --log-peers.
void broadcast_loop(const NodeConfig& config, const RoomKeys& keys,
                    const std::shared_ptr<PeerTable>& table,
                    const std::shared_ptr<PeerLog>& log,
                    const std::shared_ptr<NodeCounters>& counters);
