// The announcement datagram and the goodbye: writing them (broadcaster
// thread, once at start) and decoding them (listener thread, for every
// datagram it reads): the one place where received bytes are interpreted.
// Pure functions: they take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "counters.h"
#include "node_config.h"
#include "peer_table.h"
#include "room_key.h"

inline constexpr std::string_view ANNOUNCEMENT_MAGIC = "MORUN-MESH";
// A goodbye's first piece: not the announcement's magic, so that a node that
// knows no goodbye ignores it.
inline constexpr std::string_view GOODBYE_MAGIC = "MORUN-LEAVE";
// Receivers look only at this many bytes of a datagram.
inline constexpr std::size_t DATAGRAM_BUFFER_SIZE = 256;

// "MORUN-MESH|room|host|ram|node_count", ram with two decimals, then
// "|i.INSTANCE" when the config has an instance id and "|t.KEY=VALUE,..."
// when it has tags. Nothing is escaped: a '|' in the room or host is written
// as it is.
std::string format_announcement(const NodeConfig& config);

// Keeps the longest announcement `config` can send within
// DATAGRAM_BUFFER_SIZE, so that every receiver reads it whole: when it would
// pass it (counted with its room key's tag, `keys` not empty, at a 16-digit
// time stamp), drops tags from the end of config.tags, as few as make it fit,
// or all when the rest alone does not. Returns the line that names the
// dropped ones, for log_line; empty when none was.
std::string fit_tags(NodeConfig& config, const RoomKeys& keys);

// "MORUN-LEAVE|room|host|i.INSTANCE": what a node with --goodbye sends as it
// stops (the config has an instance id then). Nothing is escaped.
std::string format_goodbye(const NodeConfig& config);

// A fresh instance id, 16 lower-case hexadecimal digits from the kernel's
// random source; nothing when it cannot be read (errno says why).
std::optional<std::string> draw_instance_id();

// The fields of an announcement that a receiver keeps; host views the text.
struct HeardAnnouncement {
  std::string_view host;
  float ram = 0.0f;
  std::optional<InstanceId> instance = std::nullopt;
  // The tags piece's text after "t.", as sent (keep_tags decides which pairs
  // count); empty without the piece.
  std::string_view tags = std::string_view();
};

// Splits `text` (already valid UTF-8) into at most five '|'-separated pieces
// and returns the host (the third) and the ram figure (the fourth, read by
// parse_ram) when there are at least four, the first is the magic and the
// second is `room`; nullopt for anything else. From the fifth piece only the
// instance id ("i." right after the node count) and the tags ("t." right
// after the node count or the instance id) are read. (Two string views: the
// datagram first, the receiver's room second.) With nullopt, `ignored` (when
// given) is set to why: fewer than four pieces or another magic is
// kNotAnnouncement, the magic with another room kOtherRoom.
std::optional<HeardAnnouncement> parse_announcement(std::string_view text,
                                                    std::string_view room,
                                                    Outcome* ignored = nullptr);

// Where a datagram came from: the sender's address (the port dropped) and
// the interface it arrived on (0 when unknown).
struct Source {
  IpAddress addr;
  int ifindex = 0;
};

// Reads a goodbye as parse_announcement reads an announcement: the host (the
// text between the room and the last "|i." piece, which may hold '|') and
// the instance id, which a goodbye must carry ("i." and 16 lower-case
// hexadecimal digits, then the end or a '|' before what follows, such as a
// tag that a receiver without the key does not read). With nullopt,
// `ignored` is set as parse_announcement sets it.
std::optional<HeardAnnouncement> parse_goodbye(std::string_view text,
                                               std::string_view room,
                                               Outcome* ignored = nullptr);

// One received datagram, exactly the bytes the receive reported, as a node
// of `room` reads it: a peer with outcome kHeard, its host viewing `bytes`,
// or the one reason it was ignored. Without a room key (`keys` empty) the
// bytes must be valid UTF-8 and an announcement or a goodbye (`goodbye`
// set) for the room. With one, the
// tag comes first (check_tag, which refuses an unsigned datagram on its form
// alone, before any other work), then the text before it is read the same
// way; the peer carries the tag's time stamp and whether it is within
// TAG_CLOCK_WINDOW_MS of `now_ms`, the receiver's real-time clock (whether it
// is in time for its entry is the table's to decide).
HeardPeer decode_datagram(std::string_view bytes, const Source& source,
                          std::string_view room, const RoomKeys& keys,
                          std::int64_t now_ms);
