// The reads of the device-information build, over a system information stored in memory: the
// values are published through senders, as the components that own them do.
#include "lume_peer_info/reads.h"

#include <gtest/gtest.h>

#include <atomic>

#include "backend_in_memory/backend.h"
#include "configuration/host_test_support.h"
#include "lume_peer_info/namespaces.h"
#include "lume_peer_info/test_support.h"

namespace zelto::lume_peer_info::publish {
namespace {

using namespace std::chrono_literals;
using system_info::AbstractSystemInfoSender;
using system_info::Folder;
using system_info::IndexedFolder;
using types::Value;

using namespaces::Core;
using namespaces::Presence;
using StoreNs = namespaces::StoreInfo;

using ReadsTest = testing::SystemInfoFixture;

TEST_F(ReadsTest, SingleTakesTheNewestAndFailsOnAValueOfAnotherType) {
  auto core = sender("core");
  // One key gets three values, the newest of another type than the older two, so the result shows
  // which entry a read decodes.
  send_each(*core, "fs_usage_total", {Value::u64(1), Value::u64(2), Value(std::string("three"))});
  send_each(*core, "zelto_sdk_version", {Value(std::string("4.1.0"))});

  // Only the namespace is spelled out; the value type follows from the folder.
  EXPECT_EQ(run(lume_peer_single<Core>(*info_, Folder<std::string>{"zelto_sdk_version"})).value(), "4.1.0");
  // This key was never sent, and a missing value is an empty result, not an error.
  EXPECT_EQ(run(lume_peer_single<Core>(*info_, Folder<std::uint64_t>{"fs_device_total"})).value(), std::nullopt);
  // The older entries are numbers; the newest decides.
  auto wrong = run(lume_peer_single<Core>(*info_, Folder<std::uint64_t>{"fs_usage_total"}));
  ASSERT_FALSE(wrong.has_value());
  // The failure from the system information arrives wrapped, so the name is that of the wrapper's
  // variant and the cause follows in the message.
  EXPECT_EQ(wrong.error().name(), "SystemInfo");
  EXPECT_TRUE(wrong.error().message().starts_with("error getting system info: error (de)serializing raw bytes: "))
      << wrong.error().message();
  // The series decodes every entry, so one bad value fails it too.
  EXPECT_FALSE(run(lume_peer_series<Core>(*info_, Folder<std::uint64_t>{"fs_usage_total"})).has_value());
}

TEST_F(ReadsTest, OptionalNumbersDateTimesAndObjects) {
  auto core = sender("core");
  send_each(*core, "auto_vacuum", {Value::null()});
  send_each(*core, "reclaimable_bytes", {Value::u64(4096)});
  send_each(*core, "stamp_z", {Value(std::string("2024-05-06T07:08:09Z"))});
  send_each(*core, "stamp_offset", {Value(std::string("2024-05-06T09:08:09.250+02:00"))});
  send_each(*core, "stamp_bad", {Value(std::string("yesterday"))});
  send_each(*core, "metadata", {Value::object({{"name", Value(std::string("kiosk"))}, {"n", Value::u64(2)}})});
  send_each(*core, "not_an_object", {Value::array({Value::u64(1)})});
  const std::vector<std::uint8_t> raw{1, 2};
  // The outer value is a valid object, so only the walk into its members can find the byte string.
  send_each(*core, "bytes_inside", {Value::object({{"raw", Value::binary(raw)}})});

  // A stored null is a value here; the build treats it as none.
  auto vacuum = run(lume_peer_single<Core>(*info_, Folder<std::optional<std::uint64_t>>{"auto_vacuum"})).value();
  // The outer optional tells whether the key has a value, the inner one whether that value is
  // null. A stored null therefore fills the outer and leaves the inner empty.
  ASSERT_TRUE(vacuum.has_value());
  EXPECT_EQ(*vacuum, std::nullopt);
  EXPECT_EQ(run(lume_peer_single<Core>(*info_, Folder<std::optional<std::uint64_t>>{"reclaimable_bytes"})).value(),
            std::optional<std::optional<std::uint64_t>>(4096));

  // 07:08:09 UTC on 6 May 2024, the instant `stamp_z` names directly.
  const auto at = std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min + 9s;
  EXPECT_EQ(run(lume_peer_single<Core>(*info_, Folder<UtcDateTime>{"stamp_z"})).value(), UtcDateTime{at});
  // 09:08:09.250 at two hours ahead of UTC is 07:08:09.250 UTC, so the offset is taken off and the
  // fraction kept.
  EXPECT_EQ(run(lume_peer_single<Core>(*info_, Folder<UtcDateTime>{"stamp_offset"})).value(), UtcDateTime{at + 250ms});
  // The bytes are a valid CBOR string, so it is the date-time parser that refuses them.
  EXPECT_FALSE(run(lume_peer_single<Core>(*info_, Folder<UtcDateTime>{"stamp_bad"})).has_value());

  auto meta = run(lume_peer_single<Core>(*info_, Folder<JsonObject>{"metadata"})).value();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->value, *Value::from_json_str(R"({"name":"kiosk","n":2})"));
  // An array holds JSON kinds too, but the outer value has to be a map.
  EXPECT_FALSE(run(lume_peer_single<Core>(*info_, Folder<JsonObject>{"not_an_object"})).has_value());
  EXPECT_FALSE(run(lume_peer_single<Core>(*info_, Folder<JsonObject>{"bytes_inside"})).has_value());
}

TEST_F(ReadsTest, SeriesNKeepsTheNewestOfEachRunOfEqualValues) {
  auto presence = sender("presence");
  // Sent oldest first: read newest first they are true, true, false, false, true.
  send_each(*presence, "is_connected_to_zelto_cloud",
            {Value(true), Value(false), Value(false), Value(true), Value(true)});
  const Folder<bool> cloud{"is_connected_to_zelto_cloud"};
  using Event = GromPeerConnectionEvent;
  auto events = run(lume_peer_series_n<Presence, bool, Event>(*info_, cloud, 10)).value();
  // Read newest first: true at 1005 is kept and 1004 repeats it, false at 1003 is kept and 1002
  // repeats it, true at 1001 is kept. Each record has the time of the newest entry in its run, not
  // of the change that began it. In `Event::Event` the first name is the alias above, the second
  // the enum.
  EXPECT_EQ(events, (std::deque<Event>{{Instant(1005s), Event::Event::Connected},
                                       {Instant(1003s), Event::Event::Disconnected},
                                       {Instant(1001s), Event::Event::Connected}}));
  // The size is tested before a record is added, so a limit of 0 gives an empty result even though
  // the series has values.
  EXPECT_EQ(run(lume_peer_series_n<Presence, bool, Event>(*info_, cloud, 0)).value(), std::deque<Event>{});

  std::vector<Value> alternating;
  // Even `i` gives true and odd `i` false, so no two neighbours are equal and nothing folds; the
  // limit alone decides the length.
  for (int i = 0; i < 12; ++i) alternating.push_back(Value(i % 2 == 0));
  send_each(*presence, "alternating", alternating);
  auto five = run(lume_peer_series_n<Presence, bool, Event>(*info_, Folder<bool>{"alternating"}, 5)).value();
  ASSERT_EQ(five.size(), 5u);
  // The clock carries on from the first series: twelve values land at 1006 to 1017, and the newest
  // five are 1017 down to 1013.
  EXPECT_EQ(five.front().timestamp, Instant(1017s));
  EXPECT_EQ(five.back().timestamp, Instant(1013s));
  EXPECT_EQ(five.front().event, Event::Event::Disconnected);  // the twelfth value, i = 11
}

TEST_F(ReadsTest, TransportConfigsFoldByEquality) {
  auto core = sender("core");
  types::TransportConfig plain = types::TransportConfig::new_default();
  types::TransportConfig tcp = plain;
  // One nested field is all that differs, which is enough for the two configurations to count as
  // unequal.
  tcp.listen.tcp.enabled = true;
  for (const types::TransportConfig* cfg : {&plain, &tcp, &tcp}) {
    // The clock is stepped by hand here because the values go straight to the sender; each gets
    // its own second, 1001 to 1003.
    ++now_;
    core->send_cbor("transport_config", cfg->to_cbor().value());
  }
  stored(3);
  auto records =
      run(lume_peer_series_n<Core, types::TransportConfig, TransportConfigRecord>(
              *info_, Folder<types::TransportConfig>{"transport_config"}, 5))
          .value();
  // The two equal configurations at 1002 and 1003 fold into the record at 1003, and the plain one
  // at 1001 stays separate.
  EXPECT_EQ(records, (std::deque<TransportConfigRecord>{{Instant(1003s), tcp}, {Instant(1001s), plain}}));
}

TEST_F(ReadsTest, IndexedSortsKeepsAndCuts) {
  static const IndexedFolder<std::uint64_t> kDocs("collection_num_docs");
  auto store = sender("store");
  ++now_;
  for (auto [name, n] : {std::pair{"cars", 30}, std::pair{"__internal", 5}, std::pair{"boats", 10}, std::pair{"planes", 20}}) {
    store->send_to(kDocs.at(name), std::uint64_t(n));
  }
  // Written and then removed, so this index has no value left; no expected result below lists or
  // counts it.
  store->send_to(kDocs.at("emptied"), std::uint64_t(1));
  store->send_removal_of(kDocs.at("emptied"));
  // Six sends in all: four counts, the value of `emptied` and its removal.
  stored(6);

  // The sort is ascending, so the count is negated to put the largest first: 30 becomes -30 and
  // comes before -20. The cast comes first because negating an unsigned number would wrap.
  const auto by_count_desc = [](const std::string&, std::uint64_t n) { return -static_cast<std::int64_t>(n); };
  const auto user_only = [](const std::string& name, std::uint64_t) { return !name.starts_with("__"); };
  const auto all = [](const std::string&, std::uint64_t) { return true; };
  struct Case {
    std::size_t limit;
    bool users;
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    bool truncated;
    std::size_t total;
  };
  // `total` is taken after the filter and before the cut. Three of the four names pass
  // `user_only`, so a limit of 2 gives two entries, a total of 3 and a truncated result, and a
  // limit of 0 gives the same total with no entries. With every name kept, a limit of 3 drops
  // `__internal`, the smallest count.
  const Case cases[] = {
      {10, true, {{"cars", 30}, {"planes", 20}, {"boats", 10}}, false, 3},
      {2, true, {{"cars", 30}, {"planes", 20}}, true, 3},
      {0, true, {}, true, 3},
      {3, false, {{"cars", 30}, {"planes", 20}, {"boats", 10}}, true, 4},
  };
  for (const Case& c : cases) {
    // The two filters are lambdas of different types, so each needs its own call; both calls
    // return the same result type.
    auto read = c.users ? run(lume_peer_indexed<StoreNs>(*info_, kDocs, c.limit, user_only, by_count_desc))
                        : run(lume_peer_indexed<StoreNs>(*info_, kDocs, c.limit, all, by_count_desc));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->entries, c.entries) << c.limit;
    EXPECT_EQ(read->truncated, c.truncated) << c.limit;
    EXPECT_EQ(read->total, c.total) << c.limit;
  }
  // Equal sort keys keep the order the indexes were read in.
  auto same = run(lume_peer_indexed<StoreNs>(*info_, kDocs, 10, all, [](const std::string&, std::uint64_t) { return 0; }));
  ASSERT_TRUE(same.has_value());
  std::vector<std::string> names;
  for (const auto& e : same->entries) names.push_back(e.first);
  // The names come back in the listing's order, not the order they were sent in, where `cars` was
  // first. With every key 0, the stable sort leaves that order as it is.
  EXPECT_EQ(names, (std::vector<std::string>{"__internal", "boats", "cars", "planes"}));
}

TEST(Reads, NothingStoredAndAfterShutdown) {
  configuration::test_host::Host host{1};
  // This one holds no values, so the three reads below show what an empty source gives: nothing,
  // an empty series and a default `IndexedRead`, none of them an error.
  const system_info::SystemInfo noop = system_info::SystemInfo::noop();
  static const IndexedFolder<std::uint64_t> kDocs("collection_num_docs");
  // Serves below as both the filter and the sort key; as a key it gives the same value for each
  // entry.
  const auto keep = [](const std::string&, std::uint64_t) { return true; };
  EXPECT_EQ(host.run(lume_peer_single<Core>(noop, Folder<std::string>{"zelto_sdk_version"})).value(), std::nullopt);
  EXPECT_TRUE(host.run(lume_peer_series<Core>(noop, Folder<std::string>{"deletions"})).value().empty());
  EXPECT_EQ(host.run(lume_peer_indexed<StoreNs>(noop, kDocs, 5, keep, keep)).value(), IndexedRead<std::uint64_t>{});

  auto info = host.run(system_info::SystemInfo::over_backend(backend_in_memory::Backend::create(), host.registry())).value();
  (void)host.run(info.shutdown());
  // The same key that read as empty above is an error once the system information is shut down, so
  // a caller can tell closed from empty.
  auto closed = host.run(lume_peer_single<Core>(info, Folder<std::string>{"zelto_sdk_version"}));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().name(), "SystemInfo");
  EXPECT_TRUE(closed.error().message().starts_with("error getting system info: "));
  EXPECT_NE(closed.error().message().find("get a system info value"), std::string::npos) << closed.error().message();
  // An indexed read lists the indexes before it reads a value, so the message names the listing as
  // the step that failed.
  EXPECT_NE(host.run(lume_peer_indexed<StoreNs>(info, kDocs, 5, keep, keep)).error().message().find(
                "get the indexes of an indexed system info folder"),
            std::string::npos);
}

TEST(PublishError, DisplaysItsCause) {
  const Error store(Error::Store{store::error::Error::database_message("disk I/O error")});
  EXPECT_EQ(store.name(), "Store");
  EXPECT_TRUE(store.message().starts_with("store error: ")) << store.message();
  EXPECT_NE(store.message().find("disk I/O error"), std::string::npos) << store.message();
  // `debug` begins with the variant's name, while `message` begins with a phrase for the reader.
  EXPECT_TRUE(store.debug().starts_with("Store(")) << store.debug();

  // A text of 300 characters is refused as a document id, which yields a real cause to wrap.
  auto bad_id = types::DocumentId::try_from_untrusted_str(std::string(300, 'x'));
  ASSERT_FALSE(bad_id.has_value());
  const Error id(Error::PeerIdToDocId{bad_id.error()});
  // The whole message is compared: the fixed prefix followed by the cause's own text, with nothing
  // lost or added.
  EXPECT_EQ(id.message(), "could not convert peer ID string to document ID: " + bad_id.error().to_string());
  EXPECT_TRUE(id.debug().starts_with("PeerIdToDocId(")) << id.debug();
}

}  // namespace
}  // namespace zelto::lume_peer_info::publish
