/*
 * Checks the bytes of the status response, the hold time of the response cache and the /peers
 * detail document. peers_of builds a PeerMap at consecutive 10.0.0.x addresses, and response wraps
 * status_document in http_response as the status loop does. The result is compared byte for byte
 * with a response assembled from the head constants, while body_of parses the body back and checks
 * Content-Length. Floats are written with a decimal point, non-finite ones as null, and host
 * strings with JSON escaping.
 */
#include "status_document.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.h"

namespace {

// The fixed head of every 200 response, split around the Content-Length value so that response_for
// can insert a body's size.
constexpr char kHeadPrefix[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
constexpr char kHeadSuffix[] = "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
// The 62 is the size of the body that follows: the local host with no peers.
constexpr char kEmptyResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
    "62\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
    R"({"self":{"host":"alpha","ram":8.0},"peers":[],"total_ram":8.0})";

// Peers as the table holds them, under 10.0.0.2, 10.0.0.3, … in the order
// given; the map's own order is the order they are listed in.
PeerMap peers_of(const std::vector<std::pair<std::string, float>>& entries) {
  PeerMap peers;
  // Incremented after each entry, so the n-th host goes under 10.0.0.(n+1). htonl puts the address
  // in the network order that in_addr expects.
  std::uint32_t address = 0x0A000002;
  for (const auto& [host, ram] : entries) {
    in_addr addr{};
    addr.s_addr = htonl(address++);
    const IpAddress key = IpAddress::from_v4(addr);
    peers.emplace(key, Peer{host, ram, {}, key});
  }
  return peers;
}

// The response the status loop writes for `peers`.
std::string response(std::string_view host, const PeerMap& peers, float ram) {
  return http_response(JSON_TYPE, status_document(host, peers, ram), true);
}

std::string response_for(const std::string& body) {
  return kHeadPrefix + std::to_string(body.size()) + kHeadSuffix + body;
}

// The body after the blank line, checked against the Content-Length header.
std::string body_of(const std::string& response) {
  // The head ends at the first blank line, and everything after it is the body.
  const size_t blank = response.find("\r\n\r\n");
  EXPECT_NE(blank, std::string::npos);
  const std::string body = response.substr(blank + 4);
  // The length stated in the head must equal the body actually sent.
  EXPECT_NE(
      response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
      std::string::npos);
  return body;
}

// With two peers the body is 44 + 25 + 1 + 27 + 19 = 116 bytes, and total_ram is 8 + 8 + 16 =
// 32.0. Either order of the two peer objects is accepted.
TEST(StatusResponse, ExactBytes) {
  EXPECT_EQ(response("alpha", {}, 8.0f), kEmptyResponse);

  const PeerMap peers = peers_of({{"beta", 8.0f}, {"gamma", 16.0f}});
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
      "116\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  const std::string beta = R"({"host":"beta","ram":8.0})";
  const std::string gamma = R"({"host":"gamma","ram":16.0})";
  const std::string self = R"({"self":{"host":"alpha","ram":8.0},"peers":[)";
  const std::string total = R"(],"total_ram":32.0})";
  const std::string got = response("alpha", peers, 8.0f);
  EXPECT_TRUE(got == head + self + beta + "," + gamma + total ||
              got == head + self + gamma + "," + beta + total)
      << got;
}

TEST(StatusResponse, HostsAreJsonStrings) {
  struct Case {
    std::string host;
    std::string written;  // between the quotes
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a\"b", R"(a\"b)"},
      {"a\\b", R"(a\\b)"},
      {"\"},\"x\":{\"", R"(\"},\"x\":{\")"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
      {"\x01\x1f\x0b\x1b", R"(\u0001\u001f\u000b\u001b)"},
      {" /<>", " /<>"},
      {"\x7f", "\x7f"},
      {"h\xC3\xA9te \xE2\x80\xA8\xF0\x9F\x98\x80",
       "h\xC3\xA9te \xE2\x80\xA8\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.host));
    const std::string expected_body =
        R"({"self":{"host":")" + c.written +
        R"(","ram":8.0},"peers":[],"total_ram":8.0})";
    EXPECT_EQ(response(c.host, {}, 8.0f), response_for(expected_body));

    // The host is checked both as self and as a peer. Parsing the body back must give the original
    // bytes, the embedded NUL included.
    const std::string body =
        body_of(response(c.host, peers_of({{c.host, 8.0f}}), 8.0f));
    const auto json = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << body;
    EXPECT_EQ(json["self"]["host"], c.host);
    EXPECT_EQ(json["peers"][0]["host"], c.host);
  }
}

TEST(StatusResponse, RamFigures) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float self_ram;
    std::vector<float> peer_rams;  // each peer is called p
    std::string after_self;        // the body after {"self":{"host":"alpha",
  };
  const std::string big = "170141183460469231731687303715884105728.0";
  // NaN and the infinities, of either sign, are written as null, and any of them among self and
  // peers makes total_ram null too. A finite float keeps a trailing .0, and 2^127 is written in
  // full decimal digits.
  const Case cases[] = {
      {8.0f,
       {kNan},
       R"("ram":8.0},"peers":[{"host":"p","ram":null}],"total_ram":null})"},
      {8.0f,
       {-kNan},
       R"("ram":8.0},"peers":[{"host":"p","ram":null}],"total_ram":null})"},
      {8.0f,
       {kInf},
       R"("ram":8.0},"peers":[{"host":"p","ram":null}],"total_ram":null})"},
      {8.0f,
       {-kInf},
       R"("ram":8.0},"peers":[{"host":"p","ram":null}],"total_ram":null})"},
      {kNan, {}, R"("ram":null},"peers":[],"total_ram":null})"},
      {kInf,
       {1.0f},
       R"("ram":null},"peers":[{"host":"p","ram":1.0}],"total_ram":null})"},
      // The total starts from -0.0, so nothing but negative zeros stays -0.0.
      {-0.0f, {}, R"("ram":-0.0},"peers":[],"total_ram":-0.0})"},
      {-0.0f,
       {-0.0f},
       R"("ram":-0.0},"peers":[{"host":"p","ram":-0.0}],"total_ram":-0.0})"},
      {8.0f,
       {-8.0f},
       R"("ram":8.0},"peers":[{"host":"p","ram":-8.0}],"total_ram":0.0})"},
      // Summed in single precision: 16777216 + 1 rounds back to 16777216.
      {1.0f,
       {16777216.0f},
       R"("ram":1.0},"peers":[{"host":"p","ram":16777216.0}],"total_ram":16777216.0})"},
      // 2^127 + 2^127 overflows a float, though not a double, and stays
      // infinite when -2^127 is added.
      {-0x1p127f,
       {0x1p127f, 0x1p127f},
       R"("ram":-)" + big + R"(},"peers":[{"host":"p","ram":)" + big +
           R"(},{"host":"p","ram":)" + big + R"(}],"total_ram":null})"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, float>> entries;
    for (float ram : c.peer_rams) entries.emplace_back("p", ram);
    const std::string body = R"({"self":{"host":"alpha",)" + c.after_self;
    SCOPED_TRACE(body);
    const std::string got = response("alpha", peers_of(entries), c.self_ram);
    EXPECT_EQ(got, response_for(body));
    // Even with nulls and long numbers, the body stays valid JSON.
    EXPECT_FALSE(
        nlohmann::json::parse(body_of(got), nullptr, false).is_discarded());
  }
}

// The kept response goes once it has been unused for RESPONSE_CACHE_HOLD,
// not a moment later.
TEST(ResponseCache, DroppedOnceUnusedForItsHold) {
  using std::chrono::milliseconds;
  // get stores a response and sets expires_at to now + 1000 ms. Expiring at 999 ms keeps it, and
  // expiring at exactly 1000 ms drops it.
  const struct {
    milliseconds expire_after;
    bool kept;
  } cases[] = {
      {milliseconds{0}, true},
      {milliseconds{999}, true},
      {milliseconds{1000}, false},
      {milliseconds{4000}, false},
  };
  for (const auto& c : cases) {
    PeerTable table;
    ResponseCache cache;
    const MonotonicClock::time_point now = MonotonicClock::now();
    // Nothing is kept yet, so there is no expiry time.
    EXPECT_FALSE(cache.expires_at());
    ASSERT_TRUE(cache.get("alpha", table, 8.0f, now));
    EXPECT_EQ(cache.expires_at(), now + milliseconds{1000});
    cache.expire(now + c.expire_after);
    EXPECT_EQ(cache.kept() != nullptr, c.kept) << c.expire_after.count();
  }
}

std::optional<std::string> fake_interface_name(int ifindex) {
  // Only interface 3 has a name, one with a quote to check escaping; 0 and 7 give none and are
  // written as null.
  if (ifindex == 3) return "eth\"0";
  return std::nullopt;
}

// /peers: every key in a fixed order, null for what is not known, the host
// and the interface escaped.
TEST(PeerDetailDocument, OneObjectPerEntry) {
  using std::chrono::milliseconds;
  const MonotonicClock::time_point now = MonotonicClock::now();
  // Builds one map entry at 10.0.0.last, heard `ago` before now, with the given interface, key id
  // and tag text.
  const auto entry = [&](std::uint8_t last, std::string host, float ram,
                         milliseconds ago, int ifindex,
                         std::optional<KeyId> key_id, std::string tags = "") {
    IpAddress addr;
    addr.bytes = {10, 0, 0, last};
    Peer peer{std::move(host), ram, now - ago, addr};
    peer.ifindex = ifindex;
    peer.key_id = key_id;
    peer.tags = std::move(tags);
    return std::pair{addr, peer};
  };
  // heard_s is rounded to one decimal: 1250 ms gives 1.2, 11960 ms gives 12.0, and a time 5 ms in
  // the future shows as 0.0. The tag text is split at commas and '=' into an object whose values
  // are escaped, and instance is null in every case.
  const struct {
    std::vector<std::pair<IpAddress, Peer>> peers;
    std::string_view expected;
  } cases[] = {
      {{}, "[]"},
      {{entry(2, "beta", 8.0f, milliseconds{1250}, 3,
              KeyId{'9', '3', '7', '7', '8', '2', '6', '3'},
              "role=gpu,n=a\"\\")},
       R"([{"host":"beta","ram":8.0,"address":"10.0.0.2","interface":"eth\"0",)"
       R"("heard_s":1.2,"key_id":"93778263","instance":null,)"
       R"("tags":{"role":"gpu","n":"a\"\\"}}])"},
      {{entry(9, "a\x1b\n", std::numeric_limits<float>::quiet_NaN(),
              milliseconds{-5}, 0, std::nullopt)},
       R"([{"host":"a\u001b\n","ram":null,"address":"10.0.0.9",)"
       R"("interface":null,"heard_s":0.0,"key_id":null,"instance":null,"tags":{}}])"},
      {{entry(4, "d", 1.0f, milliseconds{11960}, 7, std::nullopt)},
       R"([{"host":"d","ram":1.0,"address":"10.0.0.4","interface":null,)"
       R"("heard_s":12.0,"key_id":null,"instance":null,"tags":{}}])"},
  };
  for (const auto& c : cases) {
    // The map is built from the case's pairs; with at most one entry per case, no order is relied
    // on.
    PeerMap peers(c.peers.begin(), c.peers.end());
    EXPECT_EQ(peer_detail_document(peers, now, fake_interface_name),
              c.expected);
  }
}

}  // namespace
