/*
 * Tests how a node's answer to a peer query becomes member data and text. read_members takes the
 * body, either a detailed peer list or a status document, and fills a MemberAnswer with its
 * members, a JSON rendering, whether the answer was detailed, and an error that is empty on
 * success. format_members_table, format_member_changes and keep_tagged then work only on that
 * result. Departure records come from read_departed and are passed into format_member_changes.
 * Every test is table-driven, and SCOPED_TRACE names the failing case.
 */
#include "members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A node's answer to `GET /peers` with --peer-detail: alpha heard on two
// networks (the same instance), two machines called delta without instance
// ids, and a peer whose memory, interface and key are unknown.
constexpr char kDetailed[] =
    R"([{"host":"gamma","ram":16.0,"address":"10.0.0.12","interface":"eth0",)"
    R"("heard_s":0.4,"key_id":"0a1b2c3d","instance":"00000000000000c3"},)"
    R"({"host":"alpha","ram":8.0,"address":"fe80::1%eth1","interface":"eth1",)"
    R"("heard_s":2.0,"key_id":"0a1b2c3d","instance":"00000000000000a1"},)"
    R"({"host":"alpha","ram":8.0,"address":"10.0.0.10","interface":"eth0",)"
    R"("heard_s":1.2,"key_id":"0a1b2c3d","instance":"00000000000000a1"},)"
    R"({"host":"beta","ram":null,"address":"10.0.0.9","interface":null,)"
    R"("heard_s":11.0,"key_id":null,"instance":null},)"
    R"({"host":"delta","ram":4.5,"address":"10.0.0.20","interface":"eth0",)"
    R"("heard_s":3.0,"key_id":null,"instance":null},)"
    R"({"host":"delta","ram":4.5,"address":"10.0.0.3","interface":"eth0",)"
    R"("heard_s":3.1,"key_id":null,"instance":null}])";

// The status document of a node without --peer-detail that hears its own
// broadcast.
constexpr char kDocument[] =
    R"({"self":{"host":"alpha","ram":8.0},"peers":[{"host":"beta","ram":4.5},)"
    R"({"host":"alpha","ram":8.0}],"total_ram":20.5})";

TEST(Members, TableFromAnswer) {
  // `detailed` is the flag read_members must report: true for a peer list and false for a status
  // document.
  struct Case {
    const char* name;
    std::string body;
    bool detailed;
    std::string table;
  };
  // In the fallback and echo cases, the node's own alpha shows up both as self and as a peer, yet
  // it fills one row: 8.0 + 4.5 = 12.5 GB. An empty list still prints the header. In the escaped
  // case, control bytes and U+202E are printed as \xNN while ö and ß stay raw UTF-8. Column widths
  // are measured on the escaped text, and rows sort by raw bytes: 0x1b, then 'a', then 'g'.
  const Case cases[] = {
      {"detailed", kDetailed, true,
       "HOST   ADDRESS       INTERFACE   RAM      HEARD  KEY       TAGS\n"
       "alpha  10.0.0.10     eth0        8.0   1.2s ago  0a1b2c3d  -\n"
       "alpha  fe80::1%eth1  eth1        8.0   2.0s ago  0a1b2c3d  -\n"
       "beta   10.0.0.9      -             -  11.0s ago  -         -\n"
       "delta  10.0.0.3      eth0        4.5   3.1s ago  -         -\n"
       "delta  10.0.0.20     eth0        4.5   3.0s ago  -         -\n"
       "gamma  10.0.0.12     eth0       16.0   0.4s ago  0a1b2c3d  -\n"
       "4 machines, 28.5 GB\n"},
      {"fallback to the document", kDocument, false,
       "HOST   ADDRESS  INTERFACE  RAM  HEARD  KEY  TAGS\n"
       "alpha  -        -          8.0      -  -    -\n"
       "beta   -        -          4.5      -  -    -\n"
       "2 machines, 12.5 GB\n"},
      {"empty", "[]", true,
       "HOST  ADDRESS  INTERFACE  RAM  HEARD  KEY  TAGS\n"
       "0 machines, 0.0 GB\n"},
      {"only the node's echo",
       R"({"self":{"host":"alpha","ram":8.0},"peers":[{"host":"alpha",)"
       R"("ram":8.0}],"total_ram":16.0})",
       false,
       "HOST   ADDRESS  INTERFACE  RAM  HEARD  KEY  TAGS\n"
       "alpha  -        -          8.0      -  -    -\n"
       "1 machine, 8.0 GB\n"},
      // A host name used to be able to clear the screen and start a line.
      {"escaped",
       R"([{"host":"\u001b[2J\nroot","ram":1.0,"address":"10.0.0.5",)"
       R"("interface":"eth\u0000","heard_s":0.0,"key_id":null,)"
       R"("instance":null},)"
       R"({"host":"gr\u00f6\u00dfe","ram":2.0,"address":"10.0.0.6",)"
       R"("interface":"eth0","heard_s":0.5,"key_id":"\u202e1234",)"
       R"("instance":null},)"
       R"({"host":"a\\b","ram":null,"address":"10.0.0.7","interface":null,)"
       R"("heard_s":null,"key_id":null,"instance":null,)"
       R"("tags":{"role":"gpu","n\u0007":"a\\b\u202e"}}])",
       true,
       "HOST             ADDRESS   INTERFACE  RAM     HEARD  KEY               "
       "TAGS\n"
       R"(\x1b[2J\x0aroot  10.0.0.5  eth\x00    1.0  0.0s ago  -                 -)"
       "\n"
       R"(a\x5cb           10.0.0.7  -            -         -  -                 )"
       R"(role=gpu,n\x07=a\x5cb\xe2\x80\xae)"
       "\n"
       "gr\xC3\xB6\xC3\x9F"
       "e            10.0.0.6  eth0       2.0  0.5s ago  "
       R"(\xe2\x80\xae1234  -)"
       "\n"
       "3 machines, 3.0 GB\n"},
  };
  // Each case must read without error before its table is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemberAnswer answer = read_members(c.body);
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.detailed, c.detailed);
    EXPECT_EQ(format_members_table(answer.members), c.table);
  }
}

// Checks the JSON that read_members gives back for readable bodies, and the error text for
// unreadable ones.
TEST(Members, JsonAndUnreadableAnswers) {
  struct Case {
    std::string body;
    // The error defaults to empty, so the readable cases need not spell it out.
    std::string json;  // empty when the body cannot be read
    std::string error = "";
  };
  const Case cases[] = {
      // As the node gave it, white space aside, in its order.
      {"[ {\"host\": \"b\", \"ram\": 8.0, \"address\": \"10.0.0.2\", "
       "\"interface\": \"eth0\", \"heard_s\": 0.5, \"key_id\": null, "
       "\"instance\": \"00000000000000b2\"},\n"
       "{\"host\": \"a\", \"ram\": null} ]",
       R"([{"host":"b","ram":8.0,"address":"10.0.0.2","interface":"eth0",)"
       R"("heard_s":0.5,"key_id":null,"instance":"00000000000000b2"},)"
       R"({"host":"a","ram":null}])"},
      {kDocument,
       R"([{"host":"beta","ram":4.5,"address":null,"interface":null,)"
       R"("heard_s":null,"key_id":null,"instance":null},)"
       R"({"host":"alpha","ram":8.0,"address":null,"interface":null,)"
       R"("heard_s":null,"key_id":null,"instance":null}])"},
      {R"({"self":{"host":"a","ram":8.0},"peers":[],"total_ram":8.0})", "[]"},
      // Nothing a terminal acts on, whatever the node answers.
      {R"([{"host":"a\u007f\u009b\u202e\n"}])",
       R"([{"host":"a\u007f\u009b\u202e\n"}])"},
      {"", "", "not JSON"},
      {"[{\"host\":\"a\"}", "", "not JSON"},
      {"{}", "", "neither a list of peers nor a status document"},
      {R"({"self":{},"peers":{}})", "",
       "neither a list of peers nor a status document"},
      {R"({"self":{},"peers":[1]})", "", "a peer is not an object"},
      {"[1]", "", "a peer without a host name"},
      {R"([{"ram":8.0}])", "", "a peer without a host name"},
      {R"([{"host":"a","ram":"8.0"}])", "", "a peer whose ram is not a number"},
      {R"([{"host":"a","address":5}])", "", "a peer whose address is not text"},
      {R"([{"host":"a","heard_s":"1"}])", "",
       "a peer whose heard_s is not a number"},
      {R"([{"host":"a","tags":{"k":1}}])", "",
       "a peer whose tags are not an object of text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const MemberAnswer answer = read_members(c.body);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.json, c.json);
    // Whenever there is an error, no members may be left behind.
    if (!c.error.empty()) {
      EXPECT_TRUE(answer.members.empty());
    }
  }
}

// format_member_changes matches an old peer to a new one by instance when it has one. So beta at a
// new address is "moved", and zeta with a new instance at the same address is "left" plus
// "joined". A changed figure, key or tags counts as "changed", while a new heard_s alone prints
// nothing.
TEST(Members, ChangesBetweenTwoAnswers) {
  const std::string before =
      R"([{"host":"alpha","ram":8.0,"address":"10.0.0.10","interface":"eth0",)"
      R"("heard_s":1.0,"key_id":null,"instance":"a1"},)"
      R"({"host":"beta","ram":8.0,"address":"10.0.0.11","interface":"eth0",)"
      R"("heard_s":1.0,"key_id":null,"instance":"b2"},)"
      R"({"host":"gamma","ram":16.0,"address":"10.0.0.12","interface":"eth0",)"
      R"("heard_s":1.0,"key_id":null,"instance":"c3"},)"
      R"({"host":"delta","ram":4.0,"address":"10.0.0.13","interface":"eth0",)"
      R"("heard_s":1.0,"key_id":null,"instance":null},)"
      R"({"host":"zeta","ram":1.0,"address":"10.0.0.15","interface":"eth0",)"
      R"("heard_s":1.0,"key_id":null,"instance":"e5"}])";
  // alpha only heard again; beta at another address; gamma with more
  // memory; delta gone; epsilon new; another machine at zeta's address.
  const std::string after =
      R"([{"host":"alpha","ram":8.0,"address":"10.0.0.10","interface":"eth0",)"
      R"("heard_s":2.0,"key_id":null,"instance":"a1"},)"
      R"({"host":"beta","ram":8.0,"address":"10.0.0.21","interface":"eth0",)"
      R"("heard_s":0.1,"key_id":null,"instance":"b2"},)"
      R"({"host":"gamma","ram":32.0,"address":"10.0.0.12","interface":"eth0",)"
      R"("heard_s":2.0,"key_id":null,"instance":"c3"},)"
      R"({"host":"epsilon","ram":2.0,"address":"10.0.0.14",)"
      R"("interface":"eth0","heard_s":0.3,"key_id":null,"instance":"d4"},)"
      R"({"host":"zeta","ram":1.0,"address":"10.0.0.15","interface":"eth0",)"
      R"("heard_s":0.2,"key_id":null,"instance":"f6"}])";
  const std::string alpha =
      R"([{"host":"alpha","ram":8.0,"address":"10.0.0.10","interface":"eth0",)"
      R"("heard_s":1.0,"key_id":null,"instance":"a1"}])";
  const std::string alpha_keyed =
      R"([{"host":"alpha","ram":8.0,"address":"10.0.0.10","interface":"eth0",)"
      R"("heard_s":1.0,"key_id":"0a1b2c3d","instance":"a1"}])";
  const std::string alpha_tagged =
      R"([{"host":"alpha","ram":8.0,"address":"10.0.0.10","interface":"eth0",)"
      R"("heard_s":1.0,"key_id":null,"instance":"a1","tags":{"role":"gpu"}}])";
  // Only zeta's instance e5 has a departure record. That is why its left line ends in "goodbye"
  // while delta's ends in "-". The left line's "1.0s ago" comes from the old answer, not from this
  // record's heard_s.
  const std::string departed =
      R"([{"host":"zeta","ram":1.0,"address":"10.0.0.15","instance":"e5",)"
      R"("how":"goodbye","left_s":0.5,"heard_s":2.0}])";
  // `json` selects one JSON object per event instead of table columns.
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    bool json;
    std::string lines;
  };
  // Lines are ordered by host. For the same host, "left" comes before "joined". A left line has
  // one more column, for how the peer left. In JSON, a departure without a record gives
  // "how":null. The documents carry no address or instance, so peers match by host name alone:
  // alpha's new ram shows as "changed".
  const Case cases[] = {
      {"every kind", before, after, false,
       "moved    beta     10.0.0.21  eth0        8.0  0.1s ago  -    -\n"
       "left     delta    10.0.0.13  eth0        4.0  1.0s ago  -    -     -\n"
       "joined   epsilon  10.0.0.14  eth0        2.0  0.3s ago  -    -\n"
       "changed  gamma    10.0.0.12  eth0       32.0  2.0s ago  -    -\n"
       "left     zeta     10.0.0.15  eth0        1.0  1.0s ago  -    -     "
       "goodbye\n"
       "joined   zeta     10.0.0.15  eth0        1.0  0.2s ago  -    -\n"},
      {"nothing but time", before, before, false, ""},
      {"a new key", alpha, alpha_keyed, false,
       "changed  alpha  10.0.0.10  eth0       8.0  1.0s ago  0a1b2c3d  -\n"},
      {"new tags", alpha, alpha_tagged, false,
       "changed  alpha  10.0.0.10  eth0       8.0  1.0s ago  -    role=gpu\n"},
      {"joined as JSON", "[]", alpha, true,
       R"({"event":"joined","host":"alpha","ram":8.0,"address":"10.0.0.10",)"
       R"("interface":"eth0","heard_s":1.0,"key_id":null,"instance":"a1"})"
       "\n"},
      {"left as JSON", alpha, "[]", true,
       R"({"event":"left","host":"alpha","ram":8.0,"address":"10.0.0.10",)"
       R"("interface":"eth0","heard_s":1.0,"key_id":null,"instance":"a1",)"
       R"("how":null})"
       "\n"},
      {"documents",
       R"({"self":{"host":"x","ram":1.0},"peers":[{"host":"alpha","ram":8.0},)"
       R"({"host":"beta","ram":4.0}],"total_ram":13.0})",
       R"({"self":{"host":"x","ram":1.0},"peers":[{"host":"gamma","ram":1.0},)"
       R"({"host":"alpha","ram":16.0}],"total_ram":18.0})",
       false,
       "changed  alpha  -        -          16.0      -  -    -\n"
       "left     beta   -        -           4.0      -  -    -     -\n"
       "joined   gamma  -        -           1.0      -  -    -\n"},
  };
  // Both answers must read cleanly first, or the comparison would run on empty member lists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemberAnswer old_answer = read_members(c.before);
    const MemberAnswer new_answer = read_members(c.after);
    ASSERT_EQ(old_answer.error, "");
    ASSERT_EQ(new_answer.error, "");
    EXPECT_EQ(format_member_changes(old_answer.members, new_answer.members,
                                    c.json, read_departed(departed).departed),
              c.lines);
  }
}

// --tag KEY=VALUE keeps the machines with that pair, --tag KEY those with
// that key; every filter must hold.
TEST(Members, KeepsTheTaggedOnes) {
  const std::string a = R"({"host":"a","tags":{"role":"gpu","rack":"r1"}})";
  const std::string b = R"({"host":"b","tags":{"role":""}})";
  // A bare "role" keeps b even though its value is empty, while "role=" keeps only b. With two
  // filters both must hold, so rack=r1 with role=cpu keeps nothing.
  for (const auto& [filters, json] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"role=gpu"}, "[" + a + "]"},
           {{"role"}, "[" + a + "," + b + "]"},
           {{"role="}, "[" + b + "]"},
           {{"rack=r1", "role=cpu"}, "[]"}}) {
    MemberAnswer answer = read_members("[" + a + "," + b + R"(,{"host":"c"}])");
    // keep_tagged changes the answer in place, so the check reads answer.json after the call.
    keep_tagged(answer, filters);
    EXPECT_EQ(answer.json, json) << testing::PrintToString(filters);
  }
}

}  // namespace
