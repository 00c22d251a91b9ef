// The device-information build over a system information in memory: values published under the
// keys their owners use, the document read back as JSON.
#include "lume_peer_info/build.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "lume_peer_info/test_support.h"
#include "system_info/records.h"
#include "types/value/value_json.h"

namespace zelto::lume_peer_info::publish {
namespace {

using namespace std::chrono_literals;
using system_info::IndexedFolder;
using types::Value;

// The tests send values through the fixture's senders, build the document from the same host's
// registry, and read single members back with at().
class BuildTest : public testing::SystemInfoFixture {
 protected:
  // Runs gather and assemble to the end. A failed build is recorded as a test failure and gives
  // null, so the calling test continues to its own checks.
  Value build() {
    auto built = run(build_lume_peer_info(host_.registry()));
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(built.has_value()) << built.error().message();
    return built ? std::move(*built) : Value::null();
  }
  // The member's value inside its register (or a map's member inside the map's register).
  static const Value& at(const Value& doc, std::string_view key, std::string_view member = {}) {
    // The result refers into doc, so the caller must keep the document alive and unchanged while
    // using it.
    const Value* v = doc.get_field(key);
    EXPECT_NE(v, nullptr) << key;
    if (v == nullptr) return null_;
    v = v->get_field(Value::kTypedValueKey);
    // A map needs two steps: its own wrapper is opened first, then the named member's. Without a
    // member name the top-level register's value is returned.
    if (!member.empty()) {
      v = v->get_field(member);
      EXPECT_NE(v, nullptr) << key << "." << member;
      if (v == nullptr) return null_;
      v = v->get_field(Value::kTypedValueKey);
    }
    return *v;
  }
  // Static, because at() returns a reference to it when a key is missing; a local null would be
  // gone by the time the caller read it.
  static inline const Value null_ = Value::null();
};

// Nothing published: every member is still there, as null, empty or zero, in registers and maps.
TEST_F(BuildTest, NothingPublishedGivesEveryMember) {
  Value doc = build();
  // Copied rather than referenced, because the member it comes from is erased two lines down.
  const std::string started = at(doc, "last_updated_at").string_ref();
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?Z)"))) << started;
  // The build time differs from run to run, so it is checked by shape and removed. What is left
  // can be compared with one fixed string.
  doc.object_ref().erase("last_updated_at");
  // r wraps JSON text as a register and m wraps a member list as a map. The members passed to m
  // have to be wrapped with r already.
  const auto r = [](std::string_view v) { return std::string(R"({"_value":)") + std::string(v) + R"(,"_zelto_internal_type_jkb12973t4b":1})"; };
  const auto m = [](std::string_view v) { return std::string(R"({"_value":{)") + std::string(v) + R"(},"_zelto_internal_type_jkb12973t4b":4})"; };
  const std::string n = r("null");
  // Members stand in ascending key order. Single values that were not published are null, while
  // lists and their totals come out as empty, 0 and false. The transports sit as bare nulls inside
  // one register, unlike the disk usage members, which have a register each.
  const std::string expected =
      "{\"connections_by_transport\":" + r(R"({"AccessPoint":null,"Bluetooth":null,"P2PWiFi":null,"WebSocket":null})") +
      ",\"device_disk_usage\":" +
      m("\"device_available\":" + n + ",\"device_total\":" + n + ",\"zelto_attachments\":" + n + ",\"zelto_auth\":" + n +
        ",\"zelto_replication\":" + n + ",\"zelto_store\":" + n + ",\"zelto_store_db_sql\":" + n +
        ",\"zelto_store_db_sql_shm\":" + n + ",\"zelto_store_db_sql_wal\":" + n + ",\"zelto_store_freelist_bytes\":" + n +
        ",\"zelto_store_page_count_bytes\":" + n + ",\"zelto_total\":" + n) +
      ",\"device_name\":" + n + ",\"grom_peer_connection_history\":" + r("[]") + ",\"identity_service_metadata\":" + n +
      ",\"local_subscriptions\":" + m("\"queries\":" + r("[]") + ",\"total\":" + r("0") + ",\"truncated\":" + r("false")) +
      ",\"logs_config\":" + m("\"enabled\":" + n + ",\"minimum_level\":" + n) + ",\"metadata\":" + n +
      ",\"peer_metadata\":" + n + ",\"reaper\":" + m("\"last_reap_time\":" + n + ",\"num_tombstones_reaped\":" + n) +
      ",\"store\":" +
      m("\"auto_vacuum\":" + n + ",\"contains_arkv_data\":" + n + ",\"last_reclaim_duration_us\":" + n +
        ",\"last_reclaim_time\":" + n + ",\"pages_reclaimed\":" + n + ",\"reclaim_failures\":" + n +
        ",\"total_reclaim_duration_us\":" + n + ",\"truncated\":" + r("false") + ",\"user_collections\":" + r("{}")) +
      ",\"sync_scopes\":" + m("\"collections\":" + r("{}") + ",\"total\":" + r("0") + ",\"truncated\":" + r("false")) +
      ",\"transport_config_change_events\":" + r("[]") + ",\"version\":" + r("1") + ",\"zelto_sdk_commit\":" + n +
      ",\"zelto_sdk_language\":" + n + ",\"zelto_sdk_platform\":" + n + ",\"zelto_sdk_version\":" + n +
      ",\"zql\":" + m("\"deletions\":" + r("[]")) + "}";
  // Comparing the whole text also catches a member that was added, renamed or wrapped differently,
  // which lookups by key would miss.
  EXPECT_EQ(types::to_json_string(doc), expected);
}

// Each sender stands for one owner of keys. The send order matters, because the timestamps
// expected below follow from it.
TEST_F(BuildTest, PublishedValuesReachTheirMembers) {
  auto core = sender("core");
  auto presence = sender("presence");
  auto backend = sender("backend_sqlite3");
  auto logs = sender("logs");
  auto zql = sender("zql");
  send_each(*core, "zelto_sdk_version", {Value("4.1.0")});
  // A published zero has to stay 0 and not turn into the null of an absent value.
  send_each(*core, "fs_usage_store", {Value::u64(0)});
  send_each(*core, "fs_usage_attachment", {Value::u64(77)});
  send_each(*logs, "enabled", {Value(false)});
  send_each(*backend, "auto_vacuum", {Value::null()});
  send_each(*backend, "db_page_count_bytes", {Value::u64(8192)});
  // Sent with a +02:00 offset and expected in UTC: 09:08:09 becomes 07:08:09Z.
  send_each(*backend, "last_reclaim_time", {Value("2024-05-06T09:08:09+02:00")});
  send_each(*presence, "connections_websocket", {Value::u64(3)});
  // The repeated true makes no event of its own but moves the time of the connected event: sends
  // at 1009, 1010 and 1011 give disconnected at 1009 and connected at 1011.
  send_each(*presence, "is_connected_to_zelto_cloud", {Value(false), Value(true), Value(true)});
  send_each(*zql, "deletions", {Value("DELETE FROM a"), Value("DELETE FROM b")});

  // The transport history of the example: newest first A, A, B, A, C, D, E gives A, B, A, C, D.
  types::TransportConfig a = types::TransportConfig::new_default(), b = a, c = a, d = a, e = a;
  // One field is changed in each copy so that no two of the five configurations are equal; equal
  // neighbours would be merged in the history.
  b.listen.tcp.enabled = true;
  c.listen.tcp.port = 1;
  d.listen.tcp.port = 2;
  e.listen.tcp.port = 3;
  // Sent oldest first, so the list is the reverse of the history. Each send gets its own second,
  // from 1014 for e to 1020 for the last a.
  for (const types::TransportConfig* cfg : {&e, &d, &c, &a, &b, &a, &a}) {
    ++now_;
    core->send_cbor("transport_config", cfg->to_cbor().value());
  }
  // The argument is the number of configurations sent directly in the loop; the values that went
  // through send_each are not part of it.
  stored(7);

  const Value doc = build();
  EXPECT_EQ(at(doc, "zelto_sdk_version"), Value("4.1.0"));
  EXPECT_EQ(at(doc, "device_disk_usage", "zelto_store"), Value::u64(0));
  EXPECT_EQ(at(doc, "device_disk_usage", "zelto_attachments"), Value::u64(77));
  // The document's member name differs from the published key, here db_page_count_bytes.
  EXPECT_EQ(at(doc, "device_disk_usage", "zelto_store_page_count_bytes"), Value::u64(8192));
  EXPECT_EQ(at(doc, "logs_config", "enabled"), Value(false));
  EXPECT_EQ(at(doc, "logs_config", "minimum_level"), Value::null());
  EXPECT_EQ(at(doc, "store", "auto_vacuum"), Value::null());
  EXPECT_EQ(at(doc, "store", "last_reclaim_time"), Value("2024-05-06T07:08:09Z"));
  // One register holds the whole object, so the counts are plain values and the transports without
  // a value still appear as null.
  EXPECT_EQ(types::to_json_string(at(doc, "connections_by_transport")),
            R"({"AccessPoint":null,"Bluetooth":null,"P2PWiFi":null,"WebSocket":3})");
  // Seconds since the epoch: the cloud series was sent at 1009 to 1011, the deletions at 1012 and 1013.
  EXPECT_EQ(types::to_json_string(at(doc, "grom_peer_connection_history")),
            R"([{"event":"connected","timestamp":"1970-01-01T00:16:51Z"},{"event":"disconnected","timestamp":"1970-01-01T00:16:49Z"}])");
  EXPECT_EQ(types::to_json_string(at(doc, "zql", "deletions")),
            R"([{"timestamp":"1970-01-01T00:16:53Z","value":"DELETE FROM b"},{"timestamp":"1970-01-01T00:16:52Z","value":"DELETE FROM a"}])");
  const Value& history = at(doc, "transport_config_change_events");
  // Fatal on a mismatch, because the loop below indexes five entries. Seven sends give six runs of
  // equal configurations, and the limit of five drops the oldest, e.
  ASSERT_EQ(history.array_ref().size(), 5u);
  const auto cfg_json = [](const types::TransportConfig& cfg) { return types::from_json_value(cfg.to_json().value()); };
  // A run of equal configurations keeps its newest time: a was sent at 1019 and 1020 and appears
  // once, at 1020, which is 00:17:00.
  const std::vector<std::pair<const types::TransportConfig*, std::string>> expected{
      {&a, "1970-01-01T00:17:00Z"}, {&b, "1970-01-01T00:16:58Z"}, {&a, "1970-01-01T00:16:57Z"},
      {&c, "1970-01-01T00:16:56Z"}, {&d, "1970-01-01T00:16:55Z"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(*history.array_ref()[i].get_field("cfg"), cfg_json(*expected[i].first)) << i;
    EXPECT_EQ(*history.array_ref()[i].get_field("timestamp"), Value(expected[i].second)) << i;
  }
}

// Each list gets input whose send order differs from the expected order, plus entries that must be
// filtered out or cut off.
TEST_F(BuildTest, ListsAreSortedFilteredAndCut) {
  static const IndexedFolder<std::uint64_t> kDocs("collection_num_docs");
  static const IndexedFolder<system_info::LocalSubscriptionEntry> kSubs(system_info::kLocalSubscriptionsFolder);
  static const IndexedFolder<system_info::SyncScopeEntries> kScopes(system_info::kSyncScopesFolder);
  auto store = sender("store");
  auto replication = sender("replication");
  auto scopes = sender("sync_scopes");
  ++now_;
  // user100 to user139 get the counts 0 to 39, so a name's last two digits are its count.
  for (int i = 0; i < 40; ++i) store->send_to(kDocs.at("user" + std::to_string(100 + i)), std::uint64_t(i));
  // These counts are above every user collection's, so the names would take the first places if
  // they were not filtered out.
  for (std::string_view internal : {"__a", "__b", "__c"}) store->send_to(kDocs.at(internal), std::uint64_t(1000));
  // The largest count of all, removed again at once: a removed entry must neither be listed nor
  // take a place.
  store->send(system_info::indexed_key("collection_num_docs", "gone"), Value::u64(5000));
  store->send_removal(system_info::indexed_key("collection_num_docs", "gone"));
  // The index keys 1, 2, 3 carry the queries b, a, B, so sorting by key cannot give the expected
  // B, a, b. Upper case sorts before lower case.
  replication->send_cbor(system_info::indexed_key(system_info::kLocalSubscriptionsFolder, "1"),
                         system_info::to_cbor(system_info::LocalSubscriptionEntry{"b", Value::object({{"x", Value::u64(1)}})}));
  replication->send_cbor(system_info::indexed_key(system_info::kLocalSubscriptionsFolder, "2"),
                         system_info::to_cbor(system_info::LocalSubscriptionEntry{"a", std::nullopt}));
  replication->send_cbor(system_info::indexed_key(system_info::kLocalSubscriptionsFolder, "3"),
                         system_info::to_cbor(system_info::LocalSubscriptionEntry{"B", std::nullopt}));
  const system_info::SyncScopeEntries one{{types::SyncScope::LocalPeerOnly, system_info::DateTimeNs(1s),
                                           system_info::SyncScopeSetBy::Sdk}};
  // Sent in descending order, and 33 of them, one more than the document keeps. The two-digit
  // padding makes text order match number order.
  for (int i = 32; i >= 0; --i) {
    char name[8];
    std::snprintf(name, sizeof name, "c%02d", i);
    scopes->send_cbor(system_info::indexed_key(system_info::kSyncScopesFolder, name), system_info::to_cbor(one));
  }
  // One term for each group of sends: users, internal names, the value and removal of gone,
  // subscriptions, scopes.
  stored(40 + 3 + 2 + 3 + 33);

  Value doc = build();
  const auto& users = at(doc, "store", "user_collections").object_ref();
  EXPECT_EQ(users.size(), 32u);
  EXPECT_EQ(users.count("user108"), 1u);  // count 8: the smallest kept
  EXPECT_EQ(users.count("user107"), 0u);
  EXPECT_EQ(users.count("__a") + users.count("gone"), 0u);
  EXPECT_EQ(*users.at("user139").get_field("num_docs"), Value::u64(39));
  EXPECT_EQ(at(doc, "store", "truncated"), Value(true));
  // Subscriptions without arguments have no args member at all, rather than a null one.
  EXPECT_EQ(types::to_json_string(at(doc, "local_subscriptions", "queries")),
            R"([{"query":"B"},{"query":"a"},{"args":{"x":1},"query":"b"}])");
  EXPECT_EQ(at(doc, "local_subscriptions", "total"), Value::u64(3));
  EXPECT_EQ(at(doc, "local_subscriptions", "truncated"), Value(false));
  const auto& scoped = at(doc, "sync_scopes", "collections").object_ref();
  EXPECT_EQ(scoped.size(), 32u);
  EXPECT_EQ(scoped.begin()->first, "c00");
  // The cut follows the sort, so c32 is the name dropped although it was sent first.
  EXPECT_EQ(scoped.rbegin()->first, "c31");
  EXPECT_EQ(types::to_json_string(scoped.begin()->second),
            R"([{"scope":"LocalPeerOnly","set_at":"1970-01-01T00:00:01Z","set_by":"sdk"}])");
  // The total counts the entries before the cut, 33 against 32 kept.
  EXPECT_EQ(at(doc, "sync_scopes", "total"), Value::u64(33));
  EXPECT_EQ(at(doc, "sync_scopes", "truncated"), Value(true));

  // Internal collections compete by count when asked for; a limit of 0 keeps nothing.
  ASSERT_TRUE(host_.try_set<bool>("lume_peer_info_collection_stats_include_internal", true));
  ASSERT_TRUE(host_.try_set<std::uint64_t>("lume_peer_info_local_subscriptions_limit", 0));
  // The limits are read again by each build. users and scoped refer into the document replaced
  // here, so the checks below look their members up anew.
  doc = build();
  EXPECT_EQ(at(doc, "store", "user_collections").object_ref().count("__b"), 1u);
  // The three internal names take 3 of the 32 places, leaving 29 for users: counts 39 down to 11.
  EXPECT_EQ(at(doc, "store", "user_collections").object_ref().count("user110"), 0u);
  EXPECT_EQ(at(doc, "store", "user_collections").object_ref().count("user111"), 1u);
  EXPECT_EQ(at(doc, "local_subscriptions", "queries"), Value::array());
  EXPECT_EQ(at(doc, "local_subscriptions", "total"), Value::u64(3));
  EXPECT_EQ(at(doc, "local_subscriptions", "truncated"), Value(true));
}

// Counts at both ends of the unsigned range rank by size: a count past the signed range is the
// largest, not a negative that would drop out of the cut.
TEST_F(BuildTest, CollectionCountsRankOverTheWholeUnsignedRange) {
  static const IndexedFolder<std::uint64_t> kDocs("collection_num_docs");
  auto store = sender("store");
  ++now_;
  // Read as signed, this count and the maximum would both be negative, and small and zero would
  // win the two places instead.
  const std::uint64_t huge = (std::uint64_t{1} << 63) + 1;
  store->send_to(kDocs.at("huge"), huge);
  store->send_to(kDocs.at("top"), std::numeric_limits<std::uint64_t>::max());
  store->send_to(kDocs.at("small"), std::uint64_t{5});
  store->send_to(kDocs.at("zero"), std::uint64_t{0});
  stored(4);
  ASSERT_TRUE(host_.try_set<std::uint64_t>("lume_peer_info_collection_stats_limit", 2));

  Value doc = build();
  const auto& users = at(doc, "store", "user_collections").object_ref();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(*users.at("top").get_field("num_docs"), Value::u64(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(*users.at("huge").get_field("num_docs"), Value::u64(huge));
  EXPECT_EQ(at(doc, "store", "truncated"), Value(true));
}

// A value that cannot be read as its expected type ends the build with an error; it is not
// replaced by null.
TEST_F(BuildTest, AValueOfAnotherTypeFailsTheBuild) {
  auto presence = sender("presence");
  send_each(*presence, "connections_bluetooth", {Value("three")});
  auto built = run(build_lume_peer_info(host_.registry()));
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().message().starts_with("error getting system info: error (de)serializing raw bytes: "))
      << built.error().message();

  (void)run(info_->shutdown());
  // After the shutdown the read itself fails, so the message names the get and not a conversion.
  built = run(build_lume_peer_info(host_.registry()));
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().message().find("get a system info value"), std::string::npos) << built.error().message();
}

}  // namespace
}  // namespace zelto::lume_peer_info::publish
