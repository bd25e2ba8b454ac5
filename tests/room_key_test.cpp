/*
 * Exercises room-key handling end to end. Key files are written into a scratch directory with
 * exact modes and read back through read_key_file, and their diagnostics and key ids are compared
 * with fixed expectations. sign_announcement is checked against fixed tags. Each datagram in a
 * table of cases goes through check_tag alone and through decode_datagram, and the heard ones are
 * then recorded into a fresh PeerTable, sometimes seeded with an earlier time stamp, so the
 * outcomes of both paths and the time rules can be compared. Generated key lines are finally fed
 * back into the file reader.
 */
#include "room_key.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "announcement.h"
#include "peer_table.h"
#include "room_key_log.h"
#include "test_support.h"

namespace {

// Keys of 32 consecutive byte values (00 01 … 1f, then 20 … 3f, …) and their
// ids, the first 4 bytes of HMAC-SHA256(key, "pim-node key id"), worked out
// with Python's hmac module.
const std::string K1 =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string K2 =
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
// Written in upper-case digits. The eight-keys case reads it without a diagnostic and gets its own
// id, so key parsing accepts either case of hexadecimal digit.
const std::string K3_UPPER =
    "404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F";
const std::string K4 =
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f";
const std::string K5 =
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const std::string K6 =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string K7 =
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
const std::string K8 =
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// 2026-01-01T00:00:00Z in ms, the time stamp of the signed datagrams below.
constexpr std::int64_t T = 1767225600000;
// The largest possible time stamp, used both as a stamp and as a clock reading, to check that the
// window arithmetic at the edge of the range accepts an in-window pair and refuses one that is far
// apart.
constexpr std::int64_t MAX_TS = std::numeric_limits<std::int64_t>::max();

// "MORUN-MESH|lab|alpha|8.00|1" signed from 10.9.0.2 at T with K1 and with
// K2, as Python's hmac and base64 modules (and openssl dgst for the first)
// sign it.
constexpr std::string_view BY_K1 =
    "MORUN-MESH|lab|alpha|8.00|1|k1.93778263.1767225600000."
    "W0LQfBILMibCbhIz1OvzSQ";
// Same payload, source and time as BY_K1 but signed with the second key, so only the key id and
// the 22-character MAC differ. A tag is the payload, a bar, then the version, id, decimal
// milliseconds and MAC joined by dots.
constexpr std::string_view BY_K2 =
    "MORUN-MESH|lab|alpha|8.00|1|k1.ea12f189.1767225600000."
    "37B3v0lHKLOOBpPcLGMRiw";
// The text before the last bar of the signed datagrams, which check_tag hands back as the
// announcement when the tag verifies.
constexpr std::string_view PAYLOAD = "MORUN-MESH|lab|alpha|8.00|1";

// An IPv4 address, or an IPv6 one (on interface 2 when link-local).
IpAddress ip(const char* text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) return IpAddress::from_v4(v4);
  in6_addr v6{};
  // EXPECT rather than ASSERT because the helper returns a value: an unparseable text is reported,
  // and the function carries on with the zero-filled address.
  EXPECT_EQ(inet_pton(AF_INET6, text, &v6), 1) << text;
  IpAddress addr = IpAddress::from_v6(v6, 0);
  // Only a link-local address gets scope 2 (fe80::2 is the one used here); every other address
  // keeps scope 0.
  if (addr.is_link_local()) addr.scope = 2;
  return addr;
}

// A scratch directory of key files, removed with them on destruction.
class KeyDirectory {
 public:
  KeyDirectory() {
    // mkdtemp rewrites the trailing six X characters in place, so the template must be a writable
    // array; the directory is created with mode 0700.
    char path[] = "/tmp/pim-unit-keys-XXXXXX";
    if (mkdtemp(path) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = path;
  }
  ~KeyDirectory() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails or the
    // directory was never made.
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted so that only one object ever removes the directory.
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;

  std::string path(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }
  // Writes `text` to `name` with exactly `mode` (the umask left out).
  std::string write(std::string_view name, std::string_view text,
                    mode_t mode = 0600) const {
    const std::string file = path(name);
    // The mode given to open is reduced by the umask, so the file starts owner-only and fchmod
    // below sets the requested bits exactly. O_TRUNC lets a name be rewritten.
    const int fd =
        open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Failures are recorded, but the function goes on and returns the path either way.
    EXPECT_GE(fd, 0) << file;
    EXPECT_EQ(::write(fd, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    EXPECT_EQ(fchmod(fd, mode), 0);
    close(fd);
    return file;
  }
  // Only for files that must read cleanly: any diagnostic fails the test, and the keys come back
  // in file order.
  RoomKeys keys(std::string_view name, std::string_view text) const {
    const KeyFile file = read_key_file(write(name, text));
    EXPECT_EQ(file.diagnostic, "");
    return file.keys;
  }

 private:
  std::string path_;
};

// Each key's id is copied as its 8 characters, giving the same hexadecimal strings the cases list,
// in the order the file held the keys.
std::vector<std::string> kids_of(const RoomKeys& keys) {
  std::vector<std::string> kids;
  for (const RoomKey& key : keys) kids.emplace_back(key.kid.data(), 8);
  return kids;
}

// Each case writes one file (or makes a directory) and reads it, checking the full diagnostic and
// the ids. A refused file yields no keys at all, even when lines before the bad one held valid
// keys, as the short-key and nine-keys cases show.
TEST(RoomKey, ReadsOrRefusesKeyFiles) {
  const KeyDirectory dir;
  // A 65-byte key line, then '#', this padding and a newline: 65 + 1 + 65469 + 1 = 65536 bytes,
  // the largest size read. One more 'x' makes the past-the-limit file 65537 bytes.
  const std::string comment_padding(65536 - 65 - 2, 'x');
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: a directory by that name
    mode_t mode;
    std::string refusal;  // after "key file PATH: "; empty when read
    // Expected ids in file order; the default empty list is what a refused file must yield.
    std::vector<std::string> kids = {};
  } cases[] = {
      {"only-key", K1 + "\n", 0600, "", {"93778263"}},
      {"read-only", K1, 0400, "", {"93778263"}},
      {"rotating",
       "# new key first\n" + K2 + "\n" + K1 + "\n",
       0600,
       "",
       {"ea12f189", "93778263"}},
      {"eight-keys",
       "# room lab\n\n" + K1 + "\n  \t\n# retired next month\n" + K2 + "\n" +
           K3_UPPER + "\n" + K4 + "\n\n" + K5 + "\n" + K6 + "\n#\n" + K7 +
           "\n" + K8,
       0600,
       "",
       {"93778263", "ea12f189", "4f888d70", "48552f2e", "589a13d3", "0cfeffbf",
        "7bbe7c29", "2bc9f856"}},
      {"at-the-limit",
       K1 + "\n#" + comment_padding + "\n",
       0600,
       "",
       {"93778263"}},
      {"group-readable", K1 + "\n", 0640,
       "readable or writable by group or others (mode 0640)"},
      {"group-writable", K1 + "\n", 0620,
       "readable or writable by group or others (mode 0620)"},
      {"others-readable", K1 + "\n", 0604,
       "readable or writable by group or others (mode 0604)"},
      {"others-writable", K1 + "\n", 0602,
       "readable or writable by group or others (mode 0602)"},
      // The mode is shown whole, the execute bits included.
      {"others-read-execute", K1 + "\n", 0605,
       "readable or writable by group or others (mode 0605)"},
      {"a-directory", std::nullopt, 0700, "Is a directory (os error 21)"},
      {"past-the-limit", K1 + "\n#" + comment_padding + "x\n", 0600,
       "longer than 65536 bytes"},
      {"empty", "", 0600, "holds no key"},
      {"comments-only", "# no key yet\n\n  \n", 0600, "holds no key"},
      {"nine-keys",
       "# nine\n" + K1 + "\n" + K2 + "\n" + K3_UPPER + "\n" + K4 + "\n" + K5 +
           "\n" + K6 + "\n" + K7 + "\n" + K8 + "\n" + K1 + "\n",
       0600, "line 10 holds key 9; a key file holds at most 8"},
      {"short-key", K1 + "\n" + K2.substr(1) + "\n", 0600,
       "line 2 is not 64 hexadecimal digits"},
      {"long-key", K1 + "0\n", 0600, "line 1 is not 64 hexadecimal digits"},
      {"not-hex", "\n\n" + K1.substr(0, 63) + "g\n", 0600,
       "line 3 is not 64 hexadecimal digits"},
      {"trailing-space", K1 + " \n", 0600,
       "line 1 is not 64 hexadecimal digits"},
      {"crlf", K1 + "\r\n", 0600, "line 1 is not 64 hexadecimal digits"},
      {"indented-comment", " # a comment\n" + K1 + "\n", 0600,
       "line 1 is not 64 hexadecimal digits"},
      {"hex-prefix", "0x" + K1 + "\n", 0600,
       "line 1 is not 64 hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path(c.name);
    if (c.text) {
      // write returns the same path that dir.path gives, so the diagnostic below can be built from
      // it.
      path = dir.write(c.name, *c.text, c.mode);
    } else {
      // A directory under the case's name, to see how read_key_file reports a path it cannot read
      // as a file: the refusal carries the system error text and number.
      ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
    }
    // Counting /proc/self/fd entries before and after the read catches a descriptor left open on
    // any path, the refusals included.
    const int open_before = test_support::proc_entry_count("/proc/self/fd");
    const KeyFile file = read_key_file(path);
    // Read or refused, the file is closed.
    EXPECT_EQ(test_support::proc_entry_count("/proc/self/fd"), open_before);
    // An accepted file has an empty diagnostic; a refused one is prefixed with "key file ", the
    // path and ": ".
    EXPECT_EQ(file.diagnostic,
              c.refusal.empty() ? "" : "key file " + path + ": " + c.refusal);
    EXPECT_EQ(kids_of(file.keys), c.kids);
  }

  // Paths that need no file; a control character is escaped so that the
  // path cannot end the diagnostic's line.
  EXPECT_EQ(read_key_file(dir.path("absent")).diagnostic,
            "key file " + dir.path("absent") +
                ": No such file or directory (os error 2)");
  // The newline in the path comes out as the two characters backslash and n, so the diagnostic
  // stays on one line.
  EXPECT_EQ(read_key_file(dir.path("absent\nforged line")).diagnostic,
            "key file " + dir.path("absent") +
                "\\nforged line: No such file or directory (os error 2)");
}

// Signing uses the first key of the set: the rotating set, K2 before K1, yields BY_K2. The other
// cases show that the source address and the time stamp both change the MAC, that a negative stamp
// is written and signed exactly as 0, that the largest stamp is written in full, and that an empty
// payload still gets its bar and tag.
TEST(RoomKey, SignsWithTheFirstKey) {
  const KeyDirectory dir;
  const RoomKeys k1 = dir.keys("k1", K1);
  const RoomKeys rotating = dir.keys("k2-k1", K2 + "\n" + K1);
  // Cases refer to the two key sets read above instead of copying them.
  const struct {
    const RoomKeys& keys;
    std::string_view payload;
    const char* source;
    std::int64_t ts;
    std::string_view expected;
  } cases[] = {
      {k1, PAYLOAD, "10.9.0.2", T, BY_K1},
      {rotating, PAYLOAD, "10.9.0.2", T, BY_K2},
      {k1, PAYLOAD, "10.9.0.3", T,
       "MORUN-MESH|lab|alpha|8.00|1|k1.93778263.1767225600000."
       "m9cWZYg9pkzPL2I1XtqQIA"},
      {k1, PAYLOAD, "10.9.0.2", 0,
       "MORUN-MESH|lab|alpha|8.00|1|k1.93778263.0.teIlXDOB3UXCizbkdvEZcQ"},
      {k1, PAYLOAD, "10.9.0.2", -1,
       "MORUN-MESH|lab|alpha|8.00|1|k1.93778263.0.teIlXDOB3UXCizbkdvEZcQ"},
      {k1, PAYLOAD, "10.9.0.2", MAX_TS,
       "MORUN-MESH|lab|alpha|8.00|1|k1.93778263.9223372036854775807."
       "SNnbIYXs-Ukzp8TEs4ZOKw"},
      {k1, "", "10.9.0.2", T,
       "|k1.93778263.1767225600000.AqhWyPUa0Ul8XsGX1i46wQ"},
      // IPv6: the byte 6 after the context and the 16 bytes of the address.
      {k1, PAYLOAD, "fe80::2", T,
       "MORUN-MESH|lab|alpha|8.00|1|k1.93778263.1767225600000."
       "lZd4S_oD-W6NN5rE3e2atQ"},
      {k1, PAYLOAD, "::ffff:10.9.0.2", T,
       "MORUN-MESH|lab|alpha|8.00|1|k1.93778263.1767225600000."
       "7W7CgOHIHD_FBjwFg3ACZQ"},
  };
  for (const auto& c : cases) {
    // The payload stays unchanged at the front of the result, with the bar and tag appended.
    EXPECT_EQ(sign_announcement(c.payload, ip(c.source), c.ts, c.keys),
              c.expected);
  }
}

// For an address the table does not hold, a stamp up to 60,000 ms either side of now is accepted
// and 60,001 ms is late. For an address the table holds, only a stamp strictly later than its last
// one is accepted, however far it is from the clock, and the check is per address.
TEST(RoomKey, ChecksTagsAndTheirTime) {
  const KeyDirectory dir;
  const RoomKeys k1 = dir.keys("k1", K1);
  const RoomKeys k2 = dir.keys("k2", K2);
  const RoomKeys rotating = dir.keys("k2-k1", K2 + "\n" + K1);
  // What the listener's own path makes of a datagram: decode_datagram at
  // `now`, then record_peer into a table that holds `known` (the source
  // unless given) with the time stamp `last_ts`, when one is given. kOther:
  // the tag checks, but the text before it is no announcement for lab.
  enum Seen { kAccepted, kUnsigned, kUnknownKey, kBadSignature, kLate, kOther };
  // A std::string copy, so that suffixes can be appended with +.
  const std::string by_k1(BY_K1);
  const std::string head = "MORUN-MESH|lab|alpha|8.00|1|";
  // The MAC of BY_K1. A tag built from it with one field changed is either still well-formed, and
  // then fails verification, or malformed, and then counts as unsigned.
  const std::string mac = "W0LQfBILMibCbhIz1OvzSQ";
  const struct {
    std::string_view name;
    const RoomKeys& keys;
    std::string datagram;
    const char* source = "10.9.0.2";
    std::int64_t now = T;
    std::optional<std::int64_t> last_ts = std::nullopt;
    Seen outcome = kAccepted;
    std::string_view announcement = "";
    std::int64_t ts = 0;
    // The address seeded into the table with last_ts; null means the source itself.
    const char* known = nullptr;
  } cases[] = {
      {"signed", k1, by_k1, "10.9.0.2", T, {}, kAccepted, PAYLOAD, T},
      {"second key verifies",
       rotating,
       by_k1,
       "10.9.0.2",
       T,
       {},
       kAccepted,
       PAYLOAD,
       T},
      {"first key verifies",
       rotating,
       std::string(BY_K2),
       "10.9.0.2",
       T,
       {},
       kAccepted,
       PAYLOAD,
       T},
      {"time stamp 0",
       k1,
       head + "k1.93778263.0.teIlXDOB3UXCizbkdvEZcQ",
       "10.9.0.2",
       60000,
       {},
       kAccepted,
       PAYLOAD,
       0},
      {"largest time stamp",
       k1,
       head + "k1.93778263.9223372036854775807.SNnbIYXs-Ukzp8TEs4ZOKw",
       "10.9.0.2",
       MAX_TS - 60000,
       {},
       kAccepted,
       PAYLOAD,
       MAX_TS},
      {"empty announcement",
       k1,
       "|k1.93778263.1767225600000.AqhWyPUa0Ul8XsGX1i46wQ",
       "10.9.0.2",
       T,
       {},
       kOther,
       "",
       T},
      {"host with a bar",
       k1,
       "MORUN-MESH|lab|a|b|8.00|1|k1.93778263.1767225600000."
       "qF3YHKpbERnMDhdvcWgPnw",
       "10.9.0.2",
       T,
       {},
       kAccepted,
       "MORUN-MESH|lab|a|b|8.00|1",
       T},

      // The clock window for an address not in the table, both ways.
      {"59.999 s old",
       k1,
       by_k1,
       "10.9.0.2",
       T + 59999,
       {},
       kAccepted,
       PAYLOAD,
       T},
      {"60.000 s old",
       k1,
       by_k1,
       "10.9.0.2",
       T + 60000,
       {},
       kAccepted,
       PAYLOAD,
       T},
      {"60.001 s old", k1, by_k1, "10.9.0.2", T + 60001, {}, kLate},
      {"59.999 s ahead",
       k1,
       by_k1,
       "10.9.0.2",
       T - 59999,
       {},
       kAccepted,
       PAYLOAD,
       T},
      {"60.000 s ahead",
       k1,
       by_k1,
       "10.9.0.2",
       T - 60000,
       {},
       kAccepted,
       PAYLOAD,
       T},
      {"60.001 s ahead", k1, by_k1, "10.9.0.2", T - 60001, {}, kLate},
      {"largest time stamp at 1970",
       k1,
       head + "k1.93778263.9223372036854775807.SNnbIYXs-Ukzp8TEs4ZOKw",
       "10.9.0.2",
       0,
       {},
       kLate},
      {"time stamp 0 at the largest clock",
       k1,
       head + "k1.93778263.0.teIlXDOB3UXCizbkdvEZcQ",
       "10.9.0.2",
       MAX_TS,
       {},
       kLate},
      // An address in the table: only later than its last time stamp.
      {"later than the last", k1, by_k1, "10.9.0.2", T, T - 1, kAccepted,
       PAYLOAD, T},
      {"replay of the last", k1, by_k1, "10.9.0.2", T, T, kLate},
      {"older than the last", k1, by_k1, "10.9.0.2", T, T + 3000, kLate},
      {"later, an hour off the clock", k1, by_k1, "10.9.0.2", T + 3600000,
       T - 1, kAccepted, PAYLOAD, T},
      // Another address in the table does not make this one known.
      {"new address 60.001 s old beside a known one", k1, by_k1, "10.9.0.2",
       T + 60001, T - 1, kLate, "", 0, "10.9.0.3"},
      {"new address beside one with a later time stamp", k1, by_k1, "10.9.0.2",
       T, T + 3000, kAccepted, PAYLOAD, T, "10.9.0.3"},
      // A copy of a known peer's announcement sent from another address.
      {"known peer's tag from another address", k1, by_k1, "10.9.0.3", T, T - 1,
       kBadSignature, "", 0, "10.9.0.2"},

      {"unknown key", k2, by_k1, "10.9.0.2", T, {}, kUnknownKey},
      {"another source", k1, by_k1, "10.9.0.3", T, {}, kBadSignature},
      // A tag for one family never verifies for the other.
      {"the same bytes over IPv6",
       k1,
       by_k1,
       "::ffff:10.9.0.2",
       T,
       {},
       kBadSignature},
      {"signed over IPv6",
       k1,
       head + "k1.93778263.1767225600000.lZd4S_oD-W6NN5rE3e2atQ",
       "fe80::2",
       T,
       {},
       kAccepted,
       PAYLOAD,
       T},
      {"another figure",
       k1,
       "MORUN-MESH|lab|alpha|9.00|1|k1.93778263.1767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kBadSignature},
      {"another time stamp",
       k1,
       head + "k1.93778263.1767225600001." + mac,
       "10.9.0.2",
       T,
       {},
       kBadSignature},
      {"MAC changed",
       k1,
       head + "k1.93778263.1767225600000.X" + mac.substr(1),
       "10.9.0.2",
       T,
       {},
       kBadSignature},
      // The last character holds 2 bits of the MAC; R differs from Q only in
      // bits past the 16 bytes.
      {"MAC's spare bits set",
       k1,
       head + "k1.93778263.1767225600000." + mac.substr(0, 21) + "R",
       "10.9.0.2",
       T,
       {},
       kBadSignature},

      {"no tag", k1, std::string(PAYLOAD), "10.9.0.2", T, {}, kUnsigned},
      {"empty", k1, "", "10.9.0.2", T, {}, kUnsigned},
      {"no bar", k1, by_k1.substr(head.size()), "10.9.0.2", T, {}, kUnsigned},
      {"tag before the last bar",
       k1,
       by_k1 + "|",
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"text after the tag", k1, by_k1 + "|x", "10.9.0.2", T, {}, kUnsigned},
      {"other version",
       k1,
       head + "k2.93778263.1767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"upper-case version",
       k1,
       head + "K1.93778263.1767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"upper-case id",
       k2,
       head + "k1.EA12F189.1767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"7-digit id",
       k1,
       head + "k1.9377826.1767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"9-digit id",
       k1,
       head + "k1.937782630.1767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"colon for dot",
       k1,
       head + "k1.93778263:1767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"no time stamp",
       k1,
       head + "k1.93778263.." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"leading zero",
       k1,
       head + "k1.93778263.01767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"plus sign",
       k1,
       head + "k1.93778263.+1767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"minus sign",
       k1,
       head + "k1.93778263.-1767225600000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"time stamp past 64 bits",
       k1,
       head + "k1.93778263.9223372036854775808." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"20-digit time stamp",
       k1,
       head + "k1.93778263.10000000000000000000." + mac,
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"21-character MAC",
       k1,
       head + "k1.93778263.1767225600000." + mac.substr(1),
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"23-character MAC", k1, by_k1 + "A", "10.9.0.2", T, {}, kUnsigned},
      {"padded MAC", k1, by_k1 + "==", "10.9.0.2", T, {}, kUnsigned},
      {"standard base64",
       k1,
       head + "k1.93778263.1767225600000.W0LQfBILMibCbhIz1Ovz+/",
       "10.9.0.2",
       T,
       {},
       kUnsigned},
      {"trailing newline", k1, by_k1 + "\n", "10.9.0.2", T, {}, kUnsigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IpAddress source = ip(c.source);
    const CheckedDatagram checked = check_tag(c.datagram, source, c.keys);
    // A fresh table for each case, so no time stamp carries over from an earlier datagram.
    PeerTable table;
    if (c.last_ts) {
      // record_peer reports back through each entry's outcome field. The seed reading kJoined
      // shows it was taken in as a new peer before the case's datagram arrives.
      HeardPeer seed[] = {{ip(c.known ? c.known : c.source), "seed", 1.0f,
                           Outcome::kHeard, 0, *c.last_ts, true}};
      table.record_peer(seed);
      ASSERT_EQ(seed[0].outcome, Outcome::kJoined);
    }
    HeardPeer heard[] = {
        decode_datagram(c.datagram, Source{source, 0}, "lab", c.keys, c.now)};
    Seen outcome = kOther;
    switch (heard[0].outcome) {
      // Decoded and verified, so check_tag must agree. Recording then decides between accepted and
      // late.
      case Outcome::kHeard:
        EXPECT_EQ(checked.outcome, Outcome::kHeard);
        table.record_peer(heard);
        // kLate can come only from record_peer turning the entry into kOutOfTime, so both the
        // clock window and the per-address ordering are judged while recording, not while
        // decoding.
        outcome = heard[0].outcome == Outcome::kOutOfTime ? kLate : kAccepted;
        // A heard datagram is never refused by the table in these cases.
        EXPECT_NE(heard[0].outcome, Outcome::kRefused);
        break;
      case Outcome::kUnsigned:
        outcome = kUnsigned;
        break;
      case Outcome::kUnknownKey:
        outcome = kUnknownKey;
        break;
      case Outcome::kBadSignature:
        outcome = kBadSignature;
        break;
      // The empty-announcement case lands here: its tag verifies, but there is nothing for lab
      // before it.
      default:
        // The tag checks, but the text before it is no announcement.
        EXPECT_EQ(checked.outcome, Outcome::kHeard);
        break;
    }
    // When the tag itself fails, both functions must report the same outcome.
    if (outcome != kAccepted && outcome != kLate && outcome != kOther) {
      EXPECT_EQ(checked.outcome, heard[0].outcome);
    }
    EXPECT_EQ(outcome, c.outcome);
    // The kOther case checks these too, since its tag verified and check_tag still returns the
    // text and the stamp.
    if (c.outcome == kAccepted || c.outcome == kOther) {
      EXPECT_EQ(checked.announcement, c.announcement);
      EXPECT_EQ(checked.ts, c.ts);
      EXPECT_EQ(heard[0].ts, c.ts);
    }
    // An accepted one leaves its time stamp in the table, a refresh too.
    if (c.outcome == kAccepted) {
      // The source's entry must carry the datagram's stamp, whether the address was new or seeded
      // with an earlier one.
      table.read([&](const PeerMap& peers) {
        const auto found = peers.find(source);
        ASSERT_NE(found, peers.end());
        EXPECT_EQ(found->second.ts, c.ts);
      });
    }
  }
}

// Two lines are generated and checked for their form, for differing from each other, and for
// reading back as keys.
TEST(RoomKey, GeneratesFreshKeyLines) {
  const std::optional<std::string> first = generate_key_line();
  const std::optional<std::string> second = generate_key_line();
  // An empty optional means generation failed, and the rest of the test needs both lines.
  ASSERT_TRUE(first && second);
  for (const std::string& line : {*first, *second}) {
    ASSERT_EQ(line.size(), 65u) << line;
    // Position 64 is the first character outside lowercase hex, so the first 64 are all
    // hexadecimal digits and none is upper case.
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 64u) << line;
    EXPECT_EQ(line.back(), '\n');
  }
  EXPECT_NE(*first, *second);
  const KeyDirectory dir;
  // The two lines, written back to back in the default 0600 mode, read as exactly two keys.
  EXPECT_EQ(dir.keys("generated", *first + *second).size(), 2u);
}

}  // namespace
