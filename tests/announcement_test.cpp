/*
 * Tests the announcement's text form, "MORUN-MESH|room|host|ram|node count" with optional instance
 * id and tag pieces, and the "MORUN-LEAVE" goodbye. format_announcement and fit_tags write it;
 * parse_announcement reads it for one room; decode_datagram also checks UTF-8 and says why a
 * datagram changed nothing. PeerTable keeps one entry per sender address. The helpers chain these
 * as the listener does: decode each datagram of a batch, then record the whole batch at once.
 */
#include "announcement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "float_bits.h"
#include "peer_table.h"
#include "room_key.h"
#include "tags.h"

namespace {

using namespace std::string_view_literals;

// Room and host go out byte for byte, with '|', NUL and UTF-8 included. Ram takes two decimals,
// the tie at 0.125 coming out as the even 0.12, and NaN and negative infinity are spelled NaN and
// -inf.
TEST(FormatAnnouncement, WritesTheFieldsUnescaped) {
  const struct {
    std::string_view room;
    std::string_view host;
    float ram;
    std::uint32_t node_count;
    std::string_view expected;
  } cases[] = {
      {"MORUN-DEFAULT", "alpha", 8.0f, 1,
       "MORUN-MESH|MORUN-DEFAULT|alpha|8.00|1"},
      {"r|s", "h|i", 0.125f, 4294967295, "MORUN-MESH|r|s|h|i|0.12|4294967295"},
      {"", "", -0.0f, 0, "MORUN-MESH|||-0.00|0"},
      {"lab", "al\0pha"sv, std::numeric_limits<float>::quiet_NaN(), 7,
       "MORUN-MESH|lab|al\0pha|NaN|7"sv},
      {"lab", "caf\xC3\xA9", -std::numeric_limits<float>::infinity(), 10,
       "MORUN-MESH|lab|caf\xC3\xA9|-inf|10"},
  };
  for (const auto& c : cases) {
    NodeConfig config;
    config.room = c.room;
    config.host = c.host;
    config.ram = c.ram;
    config.node_count = c.node_count;
    EXPECT_EQ(format_announcement(config), c.expected);
  }
}

// Sender 10.0.0.last; the tests' senders differ only in that byte.
IpAddress address(std::uint8_t last) {
  IpAddress addr;
  addr.bytes = {10, 0, 0, last};
  return addr;
}

// Whether `heard` is an announcement with that host and ram (`heard_it`) or
// nothing.
void expect_heard(const std::optional<HeardAnnouncement>& heard, bool heard_it,
                  std::string_view host, std::uint32_t ram,
                  std::string_view context) {
  // Printing through gtest shows NUL and non-ASCII bytes as escapes, so a failing case stays
  // readable.
  const std::string shown = testing::PrintToString(std::string(context));
  // ASSERT leaves only this helper, so the caller's loop goes on with its next case.
  ASSERT_EQ(heard.has_value(), heard_it) << shown;
  if (!heard) return;
  EXPECT_EQ(heard->host, host) << shown;
  expect_float_bits(heard->ram, ram, context);
}

// The expected ram is a float's bit pattern: 0x41000000 is 8.0f, 0x41800000 is 16.0f, 0x80000000
// is -0.0f, and 0 is what an unreadable figure such as "8GB" yields. 0.25000001490116119384765625
// lies exactly halfway between 0.25 (0x3E800000) and the next float up, so the trailing 001 makes
// correct rounding pick 0x3E800001.
TEST(ParseAnnouncement, ReadsMatchingAnnouncementsOnly) {
  const struct {
    std::string_view text;
    bool heard;
    std::string_view host;
    std::uint32_t ram;
  } cases[] = {
      {"MORUN-MESH|lab|alpha|8.00|1", true, "alpha", 0x41000000},
      {"MORUN-MESH|lab|alpha|8.00", true, "alpha", 0x41000000},
      {"MORUN-MESH|lab|alpha|8.00|", true, "alpha", 0x41000000},
      {"MORUN-MESH|lab|alpha|8.00|1|extra", true, "alpha", 0x41000000},
      {"MORUN-MESH|lab||8.00|1", true, "", 0x41000000},
      {"MORUN-MESH|lab|alpha|", true, "alpha", 0},
      {"MORUN-MESH|lab|a|b|8.00|1", true, "a", 0},  // a '|' in the host
      {"MORUN-MESH|lab|al\0pha|16.0|1"sv, true, "al\0pha"sv, 0x41800000},
      {"MORUN-MESH|lab| \xE3\x80\x80"
       "alpha\n|8.00|1",
       true,
       " \xE3\x80\x80"
       "alpha\n",
       0x41000000},  // the host is never trimmed
      {"MORUN-MESH|lab|alpha|-0|1", true, "alpha", 0x80000000},
      {"MORUN-MESH|lab|alpha|nan|1", true, "alpha", ANY_NAN},
      {"MORUN-MESH|lab|alpha|0.25000001490116119384765625001|1", true, "alpha",
       0x3E800001},
      {"MORUN-MESH|lab|alpha|8GB|1", true, "alpha", 0},
      {"", false, "", 0},
      {"MORUN-MESH", false, "", 0},
      {"MORUN-MESH|lab|alpha", false, "", 0},
      {"morun-mesh|lab|alpha|8.00|1", false, "", 0},
      {"MORUN-MESH |lab|alpha|8.00|1", false, "", 0},
      {"MORUN-MES|lab|alpha|8.00|1", false, "", 0},
      {"MORUN-MESH\0|lab|alpha|8.00|1"sv, false, "", 0},
      {"MORUN-MESH|Lab|alpha|8.00|1", false, "", 0},
      {"MORUN-MESH|lab |alpha|8.00|1", false, "", 0},
      {"MORUN-MESH|la|alpha|8.00|1", false, "", 0},
      {"MORUN-MESH|labs|alpha|8.00|1", false, "", 0},
      {"MORUN-MESH|lab", false, "", 0},
      {"MORUN-MESH|lab|", false, "", 0},
      {"MORUN-MESH||alpha|8.00|1", false, "", 0},
      {"MORUN-MESH|lab\0|alpha|8.00|1"sv, false, "", 0},
  };
  // Fields split at every '|': host "a|b" leaves host "a" and ram "b", read as 0. The prefix and
  // room must match byte for byte, so "Lab", "la", "labs", "lab " and "lab\0" are refused, and
  // "MORUN-MESH|lab|alpha" lacks the ram field.
  for (const auto& c : cases) {
    expect_heard(parse_announcement(c.text, "lab"), c.heard, c.host, c.ram,
                 c.text);
  }
}

// The instance id is read only right after the node count, and only whole;
// the tags right after either, their well-formed pairs only.
TEST(ParseAnnouncement, ReadsTheInstanceIdAndTagsAfterTheNodeCount) {
  // For tags, "B=2" (upper case), a second "a", an empty pair and values holding a control byte or
  // U+0085 are dropped. Of seventeen pairs, only the first sixteen are kept. The instance id must
  // be exactly sixteen lowercase hex digits.
  const struct {
    std::string_view text;
    std::string_view instance;   // empty: none
    std::string_view tags = "";  // the pairs kept
  } cases[] = {
      {"MORUN-MESH|lab|alpha|8.00|1|t.role=gpu,rack=r1", "",
       "role=gpu,rack=r1"},
      {"MORUN-MESH|lab|alpha|8.00|1|i.0123456789abcdef|t.role=|k1.x",
       "0123456789abcdef", "role="},
      {"MORUN-MESH|lab|alpha|8.00|1|x|t.role=gpu", ""},
      {"MORUN-MESH|lab|alpha|8.00|1|t.a=1,B=2,a=3,c=x\x01,,d=\xC2\x85,e=\\", "",
       "a=1,e=\\"},
      {"MORUN-MESH|lab|alpha|8.00|1|t.a=,b=,c=,d=,e=,f=,g=,h=,i=,j=,k=,l=,m=,n="
       ","
       "o=,p=,q=",
       "", "a=,b=,c=,d=,e=,f=,g=,h=,i=,j=,k=,l=,m=,n=,o=,p="},
      {"MORUN-MESH|lab|alpha|8.00|1|i.0123456789abcdef", "0123456789abcdef"},
      {"MORUN-MESH|lab|alpha|8.00|1|i.0123456789abcdef|k1.x",
       "0123456789abcdef"},
      {"MORUN-MESH|lab|alpha|8.00||i.0123456789abcdef", "0123456789abcdef"},
      {"MORUN-MESH|lab|alpha|8.00|1", ""},
      {"MORUN-MESH|lab|alpha|8.00|1|i.0123456789ABCDEF", ""},
      {"MORUN-MESH|lab|alpha|8.00|1|i.0123456789abcde", ""},
      {"MORUN-MESH|lab|alpha|8.00|1|i.0123456789abcdef0", ""},
      {"MORUN-MESH|lab|alpha|8.00|1|x|i.0123456789abcdef", ""},
      {"MORUN-MESH|lab|alpha|8.00|1|j.0123456789abcdef", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto heard = parse_announcement(c.text, "lab");
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->instance ? std::string(heard->instance->data(), 16) : "",
              c.instance);
    // Seeding "stale" shows that keep_tags replaces the string rather than appending to it, and
    // empties it when no tags came.
    std::string kept = "stale";
    keep_tags(heard->tags, kept);
    EXPECT_EQ(kept, c.tags);
  }
  // Formatting puts the instance id right after the node count and the tags after it, the order
  // the reader accepts.
  NodeConfig config;
  config.room = "lab";
  config.host = "alpha";
  config.instance = "0123456789abcdef";
  EXPECT_EQ(format_announcement(config),
            "MORUN-MESH|lab|alpha|8.00|1|i.0123456789abcdef");
  config.tags = {"role=gpu", "rack=r1"};
  EXPECT_EQ(
      format_announcement(config),
      "MORUN-MESH|lab|alpha|8.00|1|i.0123456789abcdef|t.role=gpu,rack=r1");
}

// Tags past what receivers read are dropped from the end; all of them when
// the rest alone is too long. The rest takes 22 bytes besides the host.
TEST(FormatAnnouncement, DropsTheTagsThatDoNotFit) {
  const std::string line =
      "dropped --tag values past the announcement's 256 "
      "bytes:";
  // The rest, "MORUN-MESH|lab||8.00|1", is 22 bytes. A 224-byte host makes 246, and "|t.a=1,b=2"
  // adds 10 for exactly 256. At 228, "|t.a=1" reaches 256 and b=2 would pass it. At 240 the rest
  // alone is 262, so both tags go.
  for (const auto& [host_size, kept, dropped] :
       std::vector<std::tuple<int, std::vector<std::string>, std::string>>{
           {224, {"a=1", "b=2"}, ""},
           {228, {"a=1"}, line + " b=2"},
           {240, {}, line + " a=1 b=2"}}) {
    NodeConfig config{.room = "lab",
                      .host = std::string(host_size, 'h'),
                      .tags = {"a=1", "b=2"}};
    // fit_tags returns the line to print, empty when nothing was dropped, and trims config.tags in
    // place.
    EXPECT_EQ(fit_tags(config, RoomKeys{}), dropped) << host_size;
    EXPECT_EQ(config.tags, kept) << host_size;
  }
}

TEST(ParseAnnouncement, RoomContainingSeparatorNeverMatches) {
  // A room holding '|' is split into two fields on reading, so "l|b" never equals the room field
  // "l".
  EXPECT_FALSE(parse_announcement("MORUN-MESH|l|b|alpha|8.00|1", "l|b"));
}

// The peers in `table`, through its one read operation.
PeerMap entries(PeerTable& table) {
  // The map is copied inside the callback, the only place the table hands it out.
  PeerMap copy;
  table.read([&](const PeerMap& peers) { copy = peers; });
  return copy;
}

// A datagram as a node of room lab without a key decodes it.
HeardPeer decode(std::string_view bytes, const IpAddress& sender = {}) {
  // Source port 0 and no room keys, as a node without a key hears it.
  return decode_datagram(bytes, Source{sender, 0}, "lab", RoomKeys{}, 0);
}

// The announcement that a decoded datagram is, or nothing.
std::optional<HeardAnnouncement> announced(const HeardPeer& heard) {
  // Only kHeard carries a host and ram; every other outcome counts as nothing heard.
  if (heard.outcome != Outcome::kHeard) return std::nullopt;
  return HeardAnnouncement{heard.host, heard.ram};
}

// What the listener does with one batch of datagrams, each from its sender:
// decode_datagram on each, then one record_peer for the batch.
void hear(PeerTable& table,
          const std::vector<std::pair<std::string_view, IpAddress>>& batch) {
  // All datagrams are decoded first and then recorded in one record_peer call, as one receive
  // batch.
  std::vector<HeardPeer> heard;
  for (const auto& [bytes, sender] : batch) {
    heard.push_back(decode(bytes, sender));
  }
  table.record_peer(heard);
}

TEST(DecodeDatagram, LaterAnnouncementReplacesTheSendersEntry) {
  PeerTable table;
  hear(table, {{"MORUN-MESH|lab|alpha|8.00|1", address(2)}});
  // Within the batch, the other room's gamma from the same sender is dropped, so beta replaces
  // alpha. A new sender then adds a second entry.
  hear(table, {{"MORUN-MESH|lab|beta|16.00|1", address(2)},
               {"MORUN-MESH|other|gamma|1.00|1", address(2)}});
  PeerMap peers = entries(table);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.at(address(2)).host, "beta");
  expect_float_bits(peers.at(address(2)).ram, 0x41800000, "replaced");
  EXPECT_EQ(peers.at(address(2)).addr, address(2));
  hear(table, {{"MORUN-MESH|lab|delta|2.00|1", address(3)}});
  EXPECT_EQ(entries(table).size(), 2u);
}

TEST(DecodeDatagram, AcceptsOnlyValidUtf8) {
  // The 256s below are DATAGRAM_BUFFER_SIZE; these cases model what a receive into that buffer
  // keeps.
  ASSERT_EQ(DATAGRAM_BUFFER_SIZE, 256u);
  // 300 bytes; its first 256 still form an announcement.
  const std::string ascii =
      "MORUN-MESH|lab|alpha|8.00|1|" + std::string(272, 'x');
  // 301 bytes, valid in full; byte 256 is the middle of a U+00E9.
  std::string accented = "MORUN-MESH|lab|alpha|8.00|x";
  // 27 bytes plus 137 two-byte U+00E9 make 301. Byte 256 sits at offset 229 of the run, which is
  // odd, so a 256-byte cut ends on a lone lead byte C3.
  for (int i = 0; i < 137; ++i) accented += "\xC3\xA9";
  // 28 bytes of fields plus 272 'x' make 300, and any cut of it stays ASCII and valid.
  ASSERT_EQ(ascii.size(), 300u);
  ASSERT_EQ(accented.size(), 301u);

  // Validity covers the whole datagram. A bad byte after the node count, a part the reader
  // ignores, still rejects it, while a trailing NUL is valid UTF-8.
  const struct {
    std::string_view bytes;
    bool heard;
  } cases[] = {
      {"", false},
      {"MORUN-MESH|lab|alpha|8.00|1", true},
      {"MORUN-MESH|lab|alpha|8.00|1\0"sv, true},
      {"MORUN-MESH|lab|alpha|8.00|1\xFF", false},  // even in the ignored piece
      {"\xFFMORUN-MESH|lab|alpha|8.00|1", false},
      {"MORUN-MESH|lab|alpha|8.00|\xC0\xAF", false},      // overlong '/'
      {"MORUN-MESH|lab|alpha|8.00|\xED\xA0\x80", false},  // a surrogate
      {"MORUN-MESH|lab|alpha|8.00|\xF0\x9F\x98", false},  // cut short
      {std::string_view(ascii).substr(0, 256), true},
      {std::string_view(accented), true},
      {std::string_view(accented).substr(0, 256), false},
  };
  for (const auto& c : cases) {
    expect_heard(announced(decode(c.bytes)), c.heard, "alpha", 0x41000000,
                 c.bytes);
  }
}

// Why a datagram changed nothing, as the listener counts it: the reader's
// "no" split into not an announcement and another room's.
TEST(DecodeDatagram, SaysWhyNothingWasTaken) {
  const struct {
    std::string_view bytes;
    Outcome reason;
  } cases[] = {
      {"MORUN-MESH|lab|alpha|8.00|\xFF", Outcome::kNotUtf8},
      {"\xC0\xAF", Outcome::kNotUtf8},
      {"", Outcome::kNotAnnouncement},
      {"MORUN-MESH|lab|alpha", Outcome::kNotAnnouncement},
      {"MORUN-MESH|lab", Outcome::kNotAnnouncement},
      {"MORUN-MESH|lab|", Outcome::kNotAnnouncement},
      {"MORUN-MES|lab|alpha|8.00|1", Outcome::kNotAnnouncement},
      {"morun-mesh|lab|alpha|8.00|1", Outcome::kNotAnnouncement},
      {"MORUN-MESH|kitchen|alpha|8.00|1", Outcome::kOtherRoom},
      {"MORUN-MESH|la|alpha|8.00|1", Outcome::kOtherRoom},
      {"MORUN-MESH|labs|alpha|8.00|1", Outcome::kOtherRoom},
      {"MORUN-MESH||alpha|", Outcome::kOtherRoom},
      {"MORUN-MESH|lab|alpha|8.00|1", Outcome::kHeard},
  };
  // UTF-8 is checked first, so "\xC0\xAF" counts as kNotUtf8. "MORUN-MESH|lab|" has too few fields
  // to be an announcement. "MORUN-MESH||alpha|" has every field, so only its empty room refuses
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode(c.bytes, address(7)).outcome, c.reason);
  }
}

// A goodbye: its host may hold '|', its instance id is its last piece but a
// tag, which a node without the key leaves unread.
TEST(DecodeDatagram, ReadsGoodbyes) {
  const struct {
    std::string_view bytes;
    Outcome outcome;
    std::string_view host = "";
  } cases[] = {
      {"MORUN-LEAVE|lab|a|i.b|i.0123456789abcdef", Outcome::kHeard, "a|i.b"},
      {"MORUN-LEAVE|lab|alpha|i.0123456789abcdef|k1.x", Outcome::kHeard,
       "alpha"},
      {"MORUN-LEAVE|lab|i.0123456789abcdef", Outcome::kNotAnnouncement},
      {"MORUN-LEAVE|kitchen|alpha|i.0123456789abcdef", Outcome::kOtherRoom},
  };
  // A goodbye's host runs from the room to the last i. piece, or to the one before a trailing k1.
  // tag, so "a|i.b" stays whole. With no host field left, the goodbye is not an announcement.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    const HeardPeer heard = decode(c.bytes);
    EXPECT_EQ(heard.outcome, c.outcome);
    // Only a heard goodbye carries a host and an instance id to check.
    if (heard.outcome != Outcome::kHeard) continue;
    EXPECT_TRUE(heard.goodbye);
    EXPECT_EQ(heard.host, c.host);
    ASSERT_TRUE(heard.instance);
    // The id holds sixteen bytes with no terminator, so a view of exactly sixteen is compared.
    EXPECT_EQ(std::string_view(heard.instance->data(), 16), "0123456789abcdef");
  }
}

}  // namespace
