/*
 * Builds the announcement and goodbye texts a node sends, and reads received datagrams back into
 * HeardPeer values. fit_tags measures the full (and, with keys, signed) announcement and drops
 * trailing tags until it fits DATAGRAM_BUFFER_SIZE. decode_datagram checks a room key's tag first
 * when keys are given, then requires valid UTF-8 and hands the text to parse_goodbye or
 * parse_announcement by its first piece. The parsers return string views into the caller's bytes,
 * so a HeardAnnouncement or HeardPeer host is only usable while those bytes live.
 */
#include "announcement.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "tags.h"
#include "text_format.h"
#include "utf8.h"

std::string format_announcement(const NodeConfig& config) {
  std::string payload(ANNOUNCEMENT_MAGIC);
  payload.append("|").append(config.room).append("|").append(config.host);
  // For example, room "lab", host "a", ram 3.5 and node count 2, with no instance or tags, give
  // "MORUN-MESH|lab|a|3.50|2".
  payload.append("|").append(format_fixed(config.ram, 2)).append("|");
  payload.append(std::to_string(config.node_count));
  if (!config.instance.empty()) payload.append("|i.").append(config.instance);
  if (!config.tags.empty()) {
    payload.append("|").append(format_tags_piece(config.tags));
  }
  return payload;
}

std::string fit_tags(NodeConfig& config, const RoomKeys& keys) {
  // The longest time stamp a tag will carry for some thousand years.
  constexpr std::int64_t LONGEST_TS = 9'999'999'999'999'999;
  // Rebuilds the payload on each call because the loop below shrinks config.tags between calls;
  // with keys it signs at LONGEST_TS so the measured size stands for any time stamp the header
  // allows.
  const auto longest = [&] {
    const std::string payload = format_announcement(config);
    return keys.empty()
               ? payload.size()
               : sign_announcement(payload, IpAddress{}, LONGEST_TS, keys)
                     .size();
  };
  std::vector<std::string> dropped;
  // One tag leaves per turn, from the end; inserting at the front keeps dropped in config order,
  // so dropping c then b from [a,b,c] gives [b,c].
  while (!config.tags.empty() && longest() > DATAGRAM_BUFFER_SIZE) {
    dropped.insert(dropped.begin(), std::move(config.tags.back()));
    config.tags.pop_back();
  }
  if (dropped.empty()) return std::string();
  std::string line = "dropped --tag values past the announcement's " +
                     std::to_string(DATAGRAM_BUFFER_SIZE) + " bytes:";
  for (const std::string& pair : dropped) {
    line.push_back(' ');
    append_json_escaped(line, pair);
  }
  return line;
}

std::string format_goodbye(const NodeConfig& config) {
  std::string payload(GOODBYE_MAGIC);
  payload.append("|").append(config.room).append("|").append(config.host);
  payload.append("|i.").append(config.instance);
  return payload;
}

std::optional<std::string> draw_instance_id() {
  std::array<unsigned char, 8> bytes{};
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so the loop resumes at `filled`; EINTR is retried
  // and any other error gives up, leaving errno for the caller.
  while (filled < bytes.size()) {
    const ssize_t got =
        getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string id;
  for (const unsigned char byte : bytes) {
    // High nibble first, so byte 0x3c becomes "3c" and 8 bytes become 16 digits.
    id.push_back(DIGITS[byte >> 4]);
    id.push_back(DIGITS[byte & 0xF]);
  }
  return id;
}

namespace {

constexpr std::string_view INSTANCE_START = "|i.";

// The instance id at the start of `rest` ("|i." and its digits, then the end
// or a '|').
std::optional<InstanceId> instance_at(std::string_view rest) {
  constexpr std::string_view START = INSTANCE_START;
  InstanceId id{};
  // The length check comes first so that the digit reads below never run past `rest`.
  if (!rest.starts_with(START) || rest.size() < START.size() + id.size()) {
    return std::nullopt;
  }
  rest.remove_prefix(START.size());
  // Anything after the digits must open a new piece, so "|i.<16 digits>|t.x" is read but a 17th
  // digit refuses the id.
  if (rest.size() > id.size() && rest[id.size()] != '|') return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = rest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
    id[i] = c;
  }
  return id;
}

// The instance id and the tags' pairs after the node count in `rest` (the
// fifth piece): "|i.INSTANCE" first when there is one, then "|t.PAIRS" up to
// the next '|'.
void read_after_count(std::string_view rest, HeardAnnouncement& heard) {
  const std::size_t bar = rest.find('|');
  // `rest` starts with the node count; without a later '|' there is nothing more to read.
  if (bar == std::string_view::npos) return;
  rest.remove_prefix(bar);
  heard.instance = instance_at(rest);
  if (heard.instance) {
    rest.remove_prefix(
        std::min(rest.size(), INSTANCE_START.size() + heard.instance->size()));
  }
  // Tags are read only right after the count or the instance id; a tags piece anywhere else is
  // ignored.
  if (!rest.starts_with('|') || !rest.substr(1).starts_with(TAGS_PIECE_START)) {
    return;
  }
  rest.remove_prefix(1 + TAGS_PIECE_START.size());
  heard.tags = rest.substr(0, rest.find('|'));
}

// Whether `text` starts with `magic` and a '|'.
bool starts_with_piece(std::string_view text, std::string_view magic) {
  // The size test keeps text[magic.size()] in range.
  return text.size() > magic.size() && text.starts_with(magic) &&
         text[magic.size()] == '|';
}

}  // namespace

// The datagram and the room differ in meaning, not in type.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::optional<HeardAnnouncement> parse_announcement(std::string_view text,
                                                    std::string_view room,
                                                    Outcome* ignored) {
  // At most five pieces: the fifth keeps any further '|'.
  std::array<std::string_view, 5> pieces;
  std::size_t count = 0;
  // At most four bars are consumed, so "MORUN-MESH|lab|h|1.00|2|i.x" leaves "2|i.x" as the fifth
  // piece; fewer than four pieces means fewer than three bars.
  while (count < pieces.size() - 1) {
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) break;
    pieces[count++] = text.substr(0, bar);
    text.remove_prefix(bar + 1);
  }
  pieces[count++] = text;
  const auto ignore = [ignored](Outcome reason) {
    if (ignored != nullptr) *ignored = reason;
    return std::nullopt;
  };
  if (count < 4 || pieces[0] != ANNOUNCEMENT_MAGIC) {
    return ignore(Outcome::kNotAnnouncement);
  }
  if (pieces[1] != room) return ignore(Outcome::kOtherRoom);
  // The host view points into `text`, so it stays valid only as long as the caller's bytes do.
  HeardAnnouncement heard{pieces[2], parse_ram(pieces[3])};
  if (count == 5) read_after_count(pieces[4], heard);
  return heard;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::optional<HeardAnnouncement> parse_goodbye(std::string_view text,
                                               std::string_view room,
                                               Outcome* ignored) {
  const auto ignore = [ignored](Outcome reason) {
    if (ignored != nullptr) *ignored = reason;
    return std::nullopt;
  };
  if (!starts_with_piece(text, GOODBYE_MAGIC)) {
    return ignore(Outcome::kNotAnnouncement);
  }
  text.remove_prefix(GOODBYE_MAGIC.size() + 1);
  const std::size_t bar = text.find('|');
  // The room must be followed by a '|'; a bare "MORUN-LEAVE|lab" is not a goodbye.
  if (bar == std::string_view::npos) return ignore(Outcome::kNotAnnouncement);
  const std::string_view rest = text.substr(bar);
  // The last "|i." is taken, so a host holding '|' stays whole: "MORUN-LEAVE|lab|a|b|i.<id>" gives
  // rest "|a|b|i.<id>", last 4, host "a|b".
  const std::size_t last = rest.rfind(INSTANCE_START);
  // The instance's '|' is not the room's: a host piece, empty or not,
  // lies between them.
  std::optional<InstanceId> instance;
  // last == 0 would be the room's own '|', leaving no host piece, so it is refused.
  if (last != std::string_view::npos && last > 0) {
    instance = instance_at(rest.substr(last));
  }
  if (!instance) return ignore(Outcome::kNotAnnouncement);
  if (text.substr(0, bar) != room) return ignore(Outcome::kOtherRoom);
  return HeardAnnouncement{rest.substr(1, last - 1), 0.0f, instance};
}

HeardPeer decode_datagram(std::string_view bytes, const Source& source,
                          std::string_view room, const RoomKeys& keys,
                          std::int64_t now_ms) {
  HeardPeer peer;
  peer.addr = source.addr;
  peer.ifindex = source.ifindex;
  std::string_view text = bytes;
  // With keys an unsigned or mis-signed datagram stops here with check_tag's outcome, before any
  // UTF-8 or text parsing.
  if (!keys.empty()) {
    const CheckedDatagram checked = check_tag(bytes, source.addr, keys);
    if (checked.outcome != Outcome::kHeard) {
      peer.outcome = checked.outcome;
      return peer;
    }
    text = checked.announcement;
    peer.ts = checked.ts;
    peer.key_id = checked.key->kid;
    // fresh only records the clock window; whether the stamp is new enough for the peer's entry is
    // left to record_peer.
    peer.fresh = tag_in_time(checked.ts, now_ms, std::nullopt);
  }
  // The tag is ASCII, so the text before it is valid exactly when the whole
  // datagram is.
  if (!is_valid_utf8(text)) {
    peer.outcome = Outcome::kNotUtf8;
    return peer;
  }
  peer.goodbye = starts_with_piece(text, GOODBYE_MAGIC);
  const std::optional<HeardAnnouncement> heard =
      peer.goodbye ? parse_goodbye(text, room, &peer.outcome)
                   : parse_announcement(text, room, &peer.outcome);
  if (!heard) return peer;
  peer.host = heard->host;
  peer.ram = heard->ram;
  peer.instance = heard->instance;
  peer.tags = heard->tags;
  peer.outcome = Outcome::kHeard;
  return peer;
}
