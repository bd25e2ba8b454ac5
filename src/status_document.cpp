/*
 * Builds the status endpoint's JSON documents from the peer table and caches the latest summary
 * response. status_document writes this node, its peers and their total RAM. peer_detail_document
 * writes each peer's details, and departed_document the departures still within DEPARTED_KEPT.
 * Each is built in one string reserved up front with room for the response head. Host names, tags
 * and interface names are escaped as JSON strings, and unknown values and non-finite RAM become
 * null. ResponseCache replaces its response only when read_changed reports a change past seen_,
 * and drops it after RESPONSE_CACHE_HOLD without a get.
 */
#include "status_document.h"

#include <net/if.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "http.h"
#include "tags.h"
#include "text_format.h"

namespace {

// Room for the response head that goes in front of the document.
constexpr std::size_t HEAD_ROOM = 160;

// Host names come from the network, so they are escaped as JSON strings.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

// What /peers does not know is null.
void append_json_string_or_null(std::string& out,
                                std::optional<std::string_view> text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

// An id's digits as text, or nothing.
template <std::size_t N>
std::optional<std::string_view> view_of(
    const std::optional<std::array<char, N>>& id) {
  // An absent id becomes null; a present one is written with all N characters of its array.
  if (!id) return std::nullopt;
  return std::string_view(id->data(), id->size());
}

// NaN and the infinities have no JSON form; they are written as null.
void append_json_ram(std::string& out, float ram) {
  out.append(std::isfinite(ram) ? format_fixed(ram, 1) : "null");
}

// Names each interface once per document: `interface_name` asks the system.
class InterfaceNames {
 public:
  explicit InterfaceNames(
      std::optional<std::string> (*interface_name)(int ifindex))
      : interface_name_(interface_name) {}

  std::optional<std::string_view> of(int ifindex) {
    // Index 0 names no interface, so it is never looked up.
    if (ifindex == 0) return std::nullopt;
    // try_emplace finds or inserts in one lookup. Only the first sight of an index asks the
    // system, and a failed lookup is kept as nullopt, so it is not asked again within one
    // document.
    auto [known, added] = names_.try_emplace(ifindex);
    if (added) known->second = interface_name_(ifindex);
    if (!known->second) return std::nullopt;
    // The view points into names_; unordered_map elements keep their address when it grows, so
    // earlier views stay valid while the document is built.
    return *known->second;
  }

 private:
  std::optional<std::string> (*interface_name_)(int ifindex);
  std::unordered_map<int, std::optional<std::string>> names_;
};

// The seconds from `since` to `now`, with one decimal; an event recorded
// after `now` was read happened just now.
void append_seconds(std::string& out, std::string_view name,
                    MonotonicClock::time_point since,
                    MonotonicClock::time_point now) {
  // Converted to float seconds, so 1500 ms between since and now is written with one decimal as
  // 1.5.
  const std::chrono::duration<float> elapsed =
      std::max(now - since, MonotonicClock::duration::zero());
  out.append(",\"").append(name).append("\":");
  out.append(format_fixed(elapsed.count(), 1));
}

// {"host":…,"ram":…,"address":…,"interface":… of an entry or a departure,
// the object left open.
void open_entry(std::string& out, std::string_view host, float ram,
                const IpAddress& address,
                std::optional<std::string_view> interface) {
  out.append(R"({"host":)");
  append_json_string(out, host);
  out.append(R"(,"ram":)");
  append_json_ram(out, ram);
  // The address is placed between quotes without escaping, unlike the host.
  out.append(R"(,"address":")").append(address.to_string());
  out.append(R"(","interface":)");
  append_json_string_or_null(out, interface);
}

// ,"tags":{"KEY":"VALUE",…} of pairs as keep_tags writes them; the object
// closed.
void close_with_tags(std::string& out, std::string_view tags) {
  out.append(R"(,"tags":{)");
  bool first = true;
  for (const TagView& tag : tag_list(tags)) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, tag.key);
    out.push_back(':');
    append_json_string(out, tag.value);
  }
  // Closes the tags object and then the entry object that open_entry left open.
  out.append("}}");
}

}  // namespace

std::string status_document(std::string_view host, const PeerMap& peers,
                            float ram) {
  // One allocation of about the final response's size, head included, keeps
  // a large table from costing a page fault per page of every response.
  std::string document;
  // The estimate allows 96 fixed bytes plus 32 per peer beyond its host name: 10 peers with 8-byte
  // names add 400. It only sizes the first allocation, and a larger document still grows as
  // needed.
  std::size_t estimate = HEAD_ROOM + 96 + host.size();
  for (const auto& [address, peer] : peers) estimate += 32 + peer.host.size();
  document.reserve(estimate);
  document.append(R"({"self":{"host":)");
  append_json_string(document, host);
  document.append(R"(,"ram":)");
  append_json_ram(document, ram);
  document.append(R"(},"peers":[)");
  // Commas go only between entries, so an empty table gives "peers":[].
  bool first = true;
  for (const auto& [address, peer] : peers) {
    if (!first) document.push_back(',');
    first = false;
    document.append(R"({"host":)");
    append_json_string(document, peer.host);
    document.append(R"(,"ram":)");
    append_json_ram(document, peer.ram);
    document.push_back('}');
  }
  document.append(R"(],"total_ram":)");
  // A NaN in any peer's RAM makes the total NaN, which is written as null.
  append_json_ram(document, total_ram(peers, ram));
  document.push_back('}');
  return document;
}

std::string peer_detail_document(
    const PeerMap& peers, MonotonicClock::time_point now,
    std::optional<std::string> (*interface_name)(int ifindex)) {
  std::string document;
  // About 170 bytes are assumed per entry; longer hosts or tags only make the string grow.
  document.reserve(HEAD_ROOM + 2 + peers.size() * 170);
  document.push_back('[');
  InterfaceNames names(interface_name);
  bool first = true;
  for (const auto& [address, peer] : peers) {
    if (!first) document.push_back(',');
    first = false;
    open_entry(document, peer.host, peer.ram, address, names.of(peer.ifindex));
    append_seconds(document, "heard_s", peer.last_seen, now);
    document.append(R"(,"key_id":)");
    append_json_string_or_null(document, view_of(peer.key_id));
    document.append(R"(,"instance":)");
    append_json_string_or_null(document, view_of(peer.instance));
    close_with_tags(document, peer.tags);
  }
  document.push_back(']');
  return document;
}

std::string departed_document(
    const Departures& departed, MonotonicClock::time_point now,
    std::optional<std::string> (*interface_name)(int ifindex)) {
  std::string document;
  document.reserve(HEAD_ROOM + 2 + departed.list().size() * 200);
  document.push_back('[');
  InterfaceNames names(interface_name);
  bool first = true;
  for (const Departure& gone : departed.list()) {
    // An entry that left exactly DEPARTED_KEPT ago is already out.
    if (now - gone.left >= DEPARTED_KEPT) break;  // older ones follow
    if (!first) document.push_back(',');
    first = false;
    open_entry(document, gone.host, gone.ram, gone.addr,
               names.of(gone.ifindex));
    document.append(R"(,"instance":)");
    append_json_string_or_null(document, view_of(gone.instance));
    document.append(R"(,"how":)");
    // Any HowLeft other than kGoodbye is written as "silent".
    document.append(gone.how == HowLeft::kGoodbye ? R"("goodbye")"
                                                  : R"("silent")");
    append_seconds(document, "left_s", gone.left, now);
    append_seconds(document, "heard_s", gone.last_seen, now);
    close_with_tags(document, gone.tags);
  }
  document.push_back(']');
  return document;
}

std::optional<std::string> interface_name_now(int ifindex) {
  // IF_NAMESIZE bytes hold the longest name and its terminator, as if_indextoname requires.
  std::array<char, IF_NAMESIZE> name{};
  // An index with no interface behind it gives nullptr, and the entry's interface is then null.
  if (if_indextoname(static_cast<unsigned>(ifindex), name.data()) == nullptr) {
    return std::nullopt;
  }
  return std::string(name.data());
}

float total_ram(const PeerMap& peers, float ram) {
  // Starting from -0.0f leaves an empty table's total exactly ram, even when ram is -0.0f, which a
  // start of 0.0f would turn into +0.0f.
  float total = -0.0f;
  for (const auto& [address, peer] : peers) total += peer.ram;
  return total + ram;
}

std::shared_ptr<const std::string> ResponseCache::get(
    std::string_view host, PeerTable& table, float ram,
    MonotonicClock::time_point now) {
  std::string document;
  // document is used only when changed is true; otherwise the response built before is returned
  // again.
  const bool changed = table.read_changed(seen_, [&](const PeerMap& peers) {
    document = status_document(host, peers, ram);
  });
  if (changed) {
    // Held by shared_ptr, so connections still writing an older response keep it alive after it is
    // replaced here.
    response_ = std::make_shared<const std::string>(
        http_response(JSON_TYPE, std::move(document), true));
  }
  // Every get, changed or not, restarts the hold that expire measures.
  last_used_ = now;
  return response_;
}

void ResponseCache::expire(MonotonicClock::time_point now) {
  if (response_ && now - last_used_ >= RESPONSE_CACHE_HOLD) {
    response_.reset();
    // seen_ goes back to 0 with the response, so the next get compares against 0 rather than the
    // version whose response was dropped.
    seen_ = 0;
  }
}

std::optional<MonotonicClock::time_point> ResponseCache::expires_at() const {
  // There is no expiry time while nothing is cached.
  if (!response_) return std::nullopt;
  return last_used_ + RESPONSE_CACHE_HOLD;
}
