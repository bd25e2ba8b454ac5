/*
 * Implements `pim-node --members`: asks the node on the loopback status port for /peers, turns the
 * body into sorted Member records, keeps those that match the --tag filters and prints them either
 * as a table ending in a machine count and memory total or as JSON. read_members accepts both the
 * detailed array and a status document with self and peers, and marks only the array as detailed;
 * that flag decides whether departures are fetched and whether the hint is logged. With --watch,
 * watch polls each second, and format_member_changes pairs the previous list with the new one to
 * print left, changed, moved and joined lines.
 */
#include "members.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "log.h"
#include "status_client.h"
#include "status_server.h"
#include "terminal_text.h"
#include "text_format.h"
#include "utf8.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds WATCH_PERIOD{1};
constexpr std::string_view PEERS_REQUEST =
    "GET /peers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view FALLBACK_HINT =
    "the node lists host names and memory only: start it with --peer-detail, "
    "or set PIM_NODE_PEER_DETAIL=--peer-detail in /etc/default/pim-node, for "
    "addresses, interfaces, ages and key ids";

// ---- Reading the answer's body ----

bool is_text_or_null(const Json& entry, const char* name) {
  // A missing field counts as null, so an answer may omit any optional field; only a present value
  // of another type is refused.
  const auto field = entry.find(name);
  return field == entry.end() || field->is_null() || field->is_string();
}

bool is_number_or_null(const Json& entry, const char* name) {
  const auto field = entry.find(name);
  return field == entry.end() || field->is_null() || field->is_number();
}

// Null and missing both give nothing; read_members has already refused any other type, so nothing
// here always means absent.
std::optional<std::string> text_field(const Json& entry, const char* name) {
  const auto field = entry.find(name);
  if (field == entry.end() || !field->is_string()) return std::nullopt;
  return field->get<std::string>();
}

// Integers and floats are both numbers here and are read as double.
std::optional<double> number_field(const Json& entry, const char* name) {
  const auto field = entry.find(name);
  if (field == entry.end() || !field->is_number()) return std::nullopt;
  return field->get<double>();
}

// An address as a sortable key: IPv4 before IPv6, each by its bytes, then the
// text (the scope of an IPv6 address); text that is no address sorts last.
std::pair<std::string, std::string> address_key(const std::string& text) {
  const std::string bare = text.substr(0, text.find('%'));
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  std::string key;
  if (inet_pton(AF_INET, bare.c_str(), bytes.data()) == 1) {
    key.assign(1, '4').append(bytes.begin(), bytes.begin() + 4);
  } else if (inet_pton(AF_INET6, bare.c_str(), bytes.data()) == 1) {
    key.assign(1, '6').append(bytes.begin(), bytes.end());
  } else {
    key.assign(1, 'x');
  }
  return {key, text};
}

// Host first. Among entries of one host, an entry without an address comes first; two without one
// are equal, and the stable sorts then keep their input order.
bool sorts_before(const Member& a, const Member& b) {
  if (a.host != b.host) return a.host < b.host;
  if (!a.address || !b.address) return !a.address && b.address;
  return address_key(*a.address) < address_key(*b.address);
}

// ---- Writing ----

const TableRow HEADS = {"HOST",  "ADDRESS", "INTERFACE", "RAM",
                        "HEARD", "KEY",     "TAGS"};
// RAM and HEARD are figures, aligned on the right.
const std::vector<bool> RIGHT_ALIGNED = {false, false, false, true,
                                         true,  false, false};

std::string text_or_dash(const std::optional<std::string>& text) {
  return text ? printable_text(*text) : "-";
}

// The cells follow HEADS, and every text passes through printable_text. RAM and HEARD get one
// decimal from format_fixed, and a missing value is "-".
TableRow cells_of(const Member& member) {
  return {printable_text(member.host),
          text_or_dash(member.address),
          text_or_dash(member.interface),
          member.ram ? format_fixed(static_cast<float>(*member.ram), 1) : "-",
          member.heard_s
              ? format_fixed(static_cast<float>(*member.heard_s), 1) + "s ago"
              : "-",
          text_or_dash(member.key_id),
          tags_cell(member.tags)};
}

// An entry with an instance id belongs to the machine of that id, however many addresses it is
// heard on; without an id, its host name stands for the machine. Used both to total memory once
// per machine and to pair moves.
std::string machine_of(const Member& member) {
  return member.instance ? "instance " + *member.instance
                         : "host " + member.host;
}

MemberAnswer unreadable(std::string why) {
  MemberAnswer answer;
  answer.error = std::move(why);
  return answer;
}

// The node's members, or why there are none: the error, ready to print.
MemberAnswer fetch_members() {
  const StatusAnswer answer = ask_status_endpoint(PEERS_REQUEST);
  if (!answer.error.empty()) return unreadable(answer.error);
  MemberAnswer members = read_members(answer.body);
  if (!members.error.empty()) {
    members.error = "cannot read the answer of the node on 127.0.0.1:" +
                    std::to_string(STATUS_PORT) + ": " + members.error;
  }
  return members;
}

// Polls the node once a second and prints the changes until SIGINT or
// SIGTERM, which are blocked by the caller and taken here, between polls.
int watch(const sigset_t& stop, bool json, std::vector<Member> last,
          const std::vector<std::string>& filters) {
  // Only changes of state are logged: the first failed poll and the first poll that answers again
  // print one line each, not one per second.
  bool answering = true;
  for (;;) {
    const timespec period{WATCH_PERIOD.count(), 0};
    // The wait is also the sleep. A second without a signal fails, with EAGAIN, and leads to a
    // poll; a signal that arrives ends the watch with status 0.
    if (sigtimedwait(&stop, nullptr, &period) >= 0) return EXIT_SUCCESS;
    MemberAnswer now = fetch_members();
    keep_tagged(now, filters);
    if (!now.error.empty()) {
      if (answering) log_line(now.error + "; watching until it answers");
      answering = false;
      // `last` is kept, so once the node answers again the changes are measured against the last
      // list that was read.
      continue;
    }
    if (!answering) {
      log_line("the node on 127.0.0.1:" + std::to_string(STATUS_PORT) +
               " answers again");
    }
    answering = true;
    // Read after the members, so that it lists every machine that left
    // them; a node that does not list departures leaves how unknown.
    const std::vector<Departed> departed =
        now.detailed ? fetch_departed().departed : std::vector<Departed>();
    if (!write_stdout(
            format_member_changes(last, now.members, json, departed))) {
      return EXIT_FAILURE;
    }
    // The next poll compares against this list, which is already filtered, so entries without the
    // tags never show as joining or leaving.
    last = std::move(now.members);
  }
}

}  // namespace

// Two shapes are accepted. An array is the detailed list. An object with self and a peers array is
// rebuilt as entries with only host and ram, with the other fields null; tags are not copied, so
// those entries have none. Each entry is then checked, and one bad entry refuses the whole answer.
MemberAnswer read_members(std::string_view body) {
  // With no callback and exceptions off, a parse failure gives a discarded value instead of
  // throwing.
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return unreadable("not JSON");
  MemberAnswer answer;
  Json entries = Json::array();
  if (parsed.is_array()) {
    answer.detailed = true;
    entries = parsed;
  } else if (parsed.is_object() && parsed.contains("self") &&
             parsed.contains("peers") && parsed["peers"].is_array()) {
    for (const Json& peer : parsed["peers"]) {
      if (!peer.is_object()) return unreadable("a peer is not an object");
      Json entry = Json::object();
      // value() gives null for a missing host; the check below then refuses that peer as having no
      // host name.
      entry["host"] = peer.value("host", Json());
      entry["ram"] = peer.value("ram", Json());
      for (const char* unknown :
           {"address", "interface", "heard_s", "key_id", "instance"}) {
        entry[unknown] = nullptr;
      }
      entries.push_back(std::move(entry));
    }
  } else {
    return unreadable("neither a list of peers nor a status document");
  }
  for (const Json& entry : entries) {
    if (!entry.is_object() || !entry.contains("host") ||
        !entry["host"].is_string()) {
      return unreadable("a peer without a host name");
    }
    for (const char* name : {"address", "interface", "key_id", "instance"}) {
      if (!is_text_or_null(entry, name)) {
        return unreadable(std::string("a peer whose ") + name + " is not text");
      }
    }
    for (const char* name : {"ram", "heard_s"}) {
      if (!is_number_or_null(entry, name)) {
        return unreadable(std::string("a peer whose ") + name +
                          " is not a number");
      }
    }
    std::optional<TagPairs> tags = read_tag_pairs(entry);
    if (!tags) return unreadable("a peer whose tags are not an object of text");
    // Each member keeps its own JSON text, which keep_tagged_entries and the watch's JSON lines
    // reuse.
    answer.members.push_back({.host = entry["host"].get<std::string>(),
                              .ram = number_field(entry, "ram"),
                              .address = text_field(entry, "address"),
                              .interface = text_field(entry, "interface"),
                              .heard_s = number_field(entry, "heard_s"),
                              .key_id = text_field(entry, "key_id"),
                              .instance = text_field(entry, "instance"),
                              .tags = std::move(*tags),
                              .json = printable_json(entry.dump())});
  }
  // A stable sort keeps the node's order among entries that sorts_before finds equal.
  std::stable_sort(answer.members.begin(), answer.members.end(), sorts_before);
  // Unfiltered JSON keeps the node's order; with filters, keep_tagged rebuilds it from the sorted
  // members.
  answer.json = printable_json(entries.dump());
  return answer;
}

void keep_tagged(MemberAnswer& answer,
                 const std::vector<std::string>& filters) {
  // Without filters, or after an error, the answer is left whole.
  if (filters.empty() || !answer.error.empty()) return;
  answer.json = keep_tagged_entries(answer.members, filters);
}

std::string format_members_table(const std::vector<Member>& members) {
  std::vector<TableRow> rows = {HEADS};
  for (const Member& member : members) rows.push_back(cells_of(member));
  const std::vector<std::size_t> widths = column_widths(rows);
  std::string table;
  for (const TableRow& row : rows) {
    table += aligned_line(row, widths, RIGHT_ALIGNED);
  }
  std::set<std::string> machines;
  double total = 0.0;
  for (const Member& member : members) {
    // Memory is added once per machine, from the first of its entries in sorted order: a machine
    // heard on two interfaces with 16 GB prints "1 machine, 16.0 GB". If that first entry has no
    // RAM, nothing is added for the machine.
    if (machines.insert(machine_of(member)).second && member.ram) {
      total += *member.ram;
    }
  }
  const std::size_t count = machines.size();
  return table + std::to_string(count) +
         (count == 1 ? " machine, " : " machines, ") +
         format_fixed(static_cast<float>(total), 1) + " GB\n";
}

// The order of the two answers is the order of time, as the names say.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::string format_member_changes(const std::vector<Member>& before,
                                  const std::vector<Member>& after, bool json,
                                  const std::vector<Departed>& departed) {
  // The member pointer points into `before` or `after`, which stay unchanged for the whole call.
  struct Event {
    const char* name;
    const Member* member;
  };
  // An entry is the same while its address is (its host without one),
  // unless another instance now sends from that address.
  const auto entry_of = [](const Member& member) {
    return member.address ? "address " + *member.address
                          : "host " + member.host;
  };
  // Indexes into `before`; one key can hold several entries, for example one host heard without
  // addresses on two paths.
  std::map<std::string, std::vector<std::size_t>> by_entry;
  std::map<std::string, std::vector<std::size_t>> by_machine;
  for (std::size_t i = 0; i < before.size(); ++i) {
    by_entry[entry_of(before[i])].push_back(i);
    by_machine[machine_of(before[i])].push_back(i);
  }
  // Each earlier entry pairs with at most one later entry; any that stays unmatched is reported as
  // left.
  std::vector<bool> matched(before.size(), false);
  // Returns the first unmatched candidate that passes `fits` and marks it as taken.
  const auto take = [&](const std::vector<std::size_t>& candidates,
                        const auto& fits) -> const Member* {
    for (const std::size_t i : candidates) {
      if (matched[i] || !fits(before[i])) continue;
      matched[i] = true;
      return &before[i];
    }
    return nullptr;
  };
  std::vector<Event> events;
  std::vector<const Member*> unmatched;
  for (const Member& member : after) {
    const Member* old = take(by_entry[entry_of(member)], [&](const Member& m) {
      return !m.instance || !member.instance || *m.instance == *member.instance;
    });
    if (!old) {
      unmatched.push_back(&member);
    } else if (old->host != member.host || old->ram != member.ram ||
               old->key_id != member.key_id || old->tags != member.tags) {
      events.push_back({"changed", &member});
    }
  }
  // Moves are matched once every entry that stayed has been taken, so an
  // entry of the same machine that stayed is never taken for a move.
  for (const Member* member : unmatched) {
    const bool moved = take(by_machine[machine_of(*member)],
                            [](const Member&) { return true; }) != nullptr;
    events.push_back({moved ? "moved" : "joined", member});
  }
  // Left events come first, then changed, then moved and joined; the stable sort by host and
  // address keeps that order among events with the same key.
  std::vector<Event> all;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!matched[i]) all.push_back({"left", &before[i]});
  }
  all.insert(all.end(), events.begin(), events.end());
  std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) {
    return sorts_before(*a.member, *b.member);
  });

  // The widths cover both lists and the heads, so every line of one call lines up.
  std::vector<TableRow> rows = {HEADS};
  for (const Member& member : before) rows.push_back(cells_of(member));
  for (const Member& member : after) rows.push_back(cells_of(member));
  const std::vector<std::size_t> widths = column_widths(rows);
  // The width of a full row counting two characters per gap, so the "how" of every left line
  // starts in one column, whatever its TAGS cell holds.
  std::size_t line_width = 2 * (widths.size() - 1);
  for (const std::size_t width : widths) line_width += width;
  std::string lines;
  for (const Event& event : all) {
    const bool left = std::string_view(event.name) == "left";
    const std::optional<std::string> how =
        left ? how_left(departed, event.member->address, event.member->instance)
             : std::nullopt;
    if (json) {
      // The ordered object puts "event" first, then the member's own fields, and on a left line
      // "how", null when no departure matches.
      const Json entry = Json::parse(event.member->json);
      Json line = Json::object();
      line["event"] = event.name;
      for (const auto& [name, value] : entry.items()) line[name] = value;
      if (left) line["how"] = how ? Json(*how) : Json();
      lines += printable_json(line.dump()) + "\n";
      continue;
    }
    std::string word = event.name;
    // The word is padded to the length of "changed", e.g. "left" plus three spaces.
    word.resize(std::string_view("changed").size(), ' ');
    std::string line =
        aligned_line(cells_of(*event.member), widths, RIGHT_ALIGNED);
    if (left) {
      // Drops the row's last character, the newline that ends it, and pads the row to the full
      // width before "how" is added.
      line.pop_back();
      line.resize(line_width, ' ');
      line += "  " + (how ? printable_text(*how) : "-") + "\n";
    }
    lines.append(word).append("  ").append(line);
  }
  return lines;
}

namespace {

// The members' table, then a blank line and the machines that left when
// the node lists any.
std::string table_with_departed(const MemberAnswer& answer,
                                const std::vector<std::string>& filters) {
  std::string text = format_members_table(answer.members);
  // Departures are asked for only from a detailed node; an empty list, for whatever reason
  // fetch_departed gives one, adds nothing.
  if (!answer.detailed) return text;
  const DepartedAnswer departed = fetch_departed(filters);
  if (departed.departed.empty()) return text;
  return text + "\n" + format_departed_table(departed.departed);
}

}  // namespace

int run_members(bool json, bool watch_changes, MembersView view,
                const std::vector<std::string>& filters) {
  // The departed view is printed entirely by print_departed; watch_changes is not used on this
  // path.
  if (view == MembersView::kDeparted) return print_departed(json, filters);
  // Blocked before the first request, so that an interrupt at any point of a
  // watch ends it with status 0, at the next wait between polls.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // When not watching, the mask stays as it was and an interrupt acts as usual.
  if (watch_changes) (void)sigprocmask(SIG_BLOCK, &stop, nullptr);
  MemberAnswer answer = fetch_members();
  if (!answer.error.empty()) {
    log_line(answer.error);
    return EXIT_FAILURE;
  }
  // The hint is logged, and the host and memory table is still printed.
  if (!answer.detailed) log_line(FALLBACK_HINT);
  keep_tagged(answer, filters);
  const bool printed = write_stdout(
      json ? answer.json + "\n" : table_with_departed(answer, filters));
  if (!printed) return EXIT_FAILURE;
  if (!watch_changes) return EXIT_SUCCESS;
  // The first answer's filtered members are the baseline; the watch then prints only what changes
  // after it.
  return watch(stop, json, std::move(answer.members), filters);
}
