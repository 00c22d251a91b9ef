/*
 * Pins the byte form of a summaries record and the behaviour of the functions that store, read,
 * clear and list records inside a write transaction. The codec test works on bytes alone. The
 * fixture tests write through the put functions and read back through the get functions in the
 * same transaction, and turn to put_raw, get_raw and rows where the stored keys or bytes
 * themselves matter. Table-driven tests that touch storage give each case a fresh backend, so rows
 * of one case cannot reach the next.
 */
#include "sync_docs/metadata/records/summaries.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend_sqlite3/opening/builder.h"
#include "cbor/codec.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/metadata/records/records_test_support.h"
#include "test_support/hex.h"

namespace zelto::sync_docs::metadata {
namespace {

using test_support::hex;
using test_support::unhex;
using testing::doc;
using testing::sized_filter;

constexpr Priority kSys{399}, k400{400}, k600{600}, k800{800}, k900{900};

// The id as a raw path segment. put_raw and get_raw address a row by its byte segments, whereas
// the record functions take the document id itself.
Bytes id_bytes(const std::string& text) {
  const auto id = doc(text);
  return Bytes(id.bytes().begin(), id.bytes().end());
}

// One actor at epoch 0 with the given counter, so summaries built from different sites or counters
// are distinct values.
crdt::Summary summary(std::uint64_t site, std::uint64_t counter) {
  crdt::Summary s;
  s.set(crdt::ActorId::from_siteid64_epoch64(site, 0), counter);
  return s;
}

Bytes summary_bytes(const crdt::Summary& s) {
  cbor::Writer w;
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(crdt::write_cbor(w, s).has_value());
  return w.take();
}

TEST(Summaries, StoredForm) {
  const auto a = summary(1, 5), b = summary(2, 9);
  const auto ha = hex(summary_bytes(a)), hb = hex(summary_bytes(b));
  struct Case {
    Summaries s;
    std::string hex;
  };
  // An absent party is left out of the map, not written as null, so the head counts the parties
  // present: a0, a1 or a2. 61 6c is the text "l" and 61 72 is "r"; "l" goes first.
  const std::vector<Case> written{
      {{}, "a0"},
      {{std::nullopt, b}, "a1 61 72" + hb},
      {{a, b}, "a2 61 6c" + ha + " 61 72" + hb},
  };
  for (const auto& c : written) {
    auto bytes = encode_summaries(c.s);
    ASSERT_TRUE(bytes.has_value());
    // The round trip through unhex and hex gives the spaced literal the same spelling as the
    // encoder's output.
    EXPECT_EQ(hex(*bytes), hex(unhex(c.hex)));
    EXPECT_EQ(decode_summaries(*bytes), c.s);
  }
  struct Read {
    std::string hex;
    std::optional<Summaries> expected;  // none: fails
  };
  // Forms the decoder has to judge although the encoder does not write them. f6 is null and reads
  // as an absent party. The unknown key's value is a whole array (82 01 02), so skipping must step
  // over nested items and not just one head. In the last row the value is the bare integer 5 where
  // a summary belongs.
  const std::vector<Read> read{
      {"a2 61 6c f6 61 72" + hb, Summaries{std::nullopt, b}},
      {"a2 61 72" + hb + " 61 6c" + ha, Summaries{a, b}},                  // any order
      {"a2 61 78 82 01 02 61 6c" + ha, Summaries{a, std::nullopt}},       // unknown key skipped
      {"bf 61 72" + hb + " ff", Summaries{std::nullopt, b}},              // indefinite map
      {"a2 61 72" + hb + " 61 72" + hb, std::nullopt},                    // duplicate
      {"82" + ha + hb, std::nullopt},                                     // positional form refused
      {"a1 61 6c 05", std::nullopt},
  };
  for (const auto& c : read) {
    auto s = decode_summaries(unhex(c.hex));
    if (!c.expected) {
      EXPECT_FALSE(s.has_value()) << c.hex;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.hex << ": " << s.error().message;
    EXPECT_EQ(*s, *c.expected) << c.hex;
  }
  // The table above only checks that a duplicate fails; this pins the reason, including the key
  // named in the message.
  EXPECT_EQ(decode_summaries(unhex("a2 61 72" + hb + " 61 72" + hb)).error().message, "duplicate field `r`");
}

class SummaryRecords : public testing::RecordsFixture {
 protected:
  // A failed ASSERT here returns from put only; the calling test is marked failed but runs on.
  void put(store_backend::WriteTransaction& txn, std::vector<SummariesEntry> entries) {
    ASSERT_TRUE(run(put_summary_records(txn, meta(), entries, 2)).has_value());
  }
  // A missing record comes back as an empty Summaries, so callers can compare with {} for a
  // deleted row. value() throws on an error, so an undecodable record cannot pass for an empty
  // one.
  Summaries get(store_backend::ReadTransaction& txn, const std::string& collection, const std::string& id) {
    return run(get_summary_record(txn, meta(), collection, doc(id))).value();
  }
};

// Clearing takes one party's half out of each record in scope. With Remote and no scope, both
// "both" records keep a, "cars/remote" has nothing left and goes, and "cars/local" is unchanged,
// so three of the four rows remain.
TEST_F(SummaryRecords, ClearingOnePartyDeletesRecordsLeftEmpty) {
  const auto a = summary(1, 5), b = summary(2, 9);
  struct Case {
    const char* name;
    bool scoped;  // only "cars" in scope
    Party party;
    // Keyed "collection/id"; an empty value means that no row may remain under that key.
    std::vector<std::pair<std::string, Summaries>> after;
  };
  const std::vector<Case> cases{
      {"remote, no scope", false, Party::Remote,
       {{"cars/both", {a, {}}}, {"cars/remote", {}}, {"cars/local", {a, {}}}, {"boats/both", {a, {}}}}},
      {"local, no scope", false, Party::Local,
       {{"cars/both", {{}, b}}, {"cars/remote", {{}, b}}, {"cars/local", {}}, {"boats/both", {{}, b}}}},
      {"remote, cars only", true, Party::Remote,
       {{"cars/both", {a, {}}}, {"cars/remote", {}}, {"cars/local", {a, {}}}, {"boats/both", {a, b}}}},
  };
  for (const auto& c : cases) {
    backend_ = backend_in_memory::Backend::create();
    auto txn = begin();
    put(*txn, {{"cars", doc("both"), {a, b}}, {"cars", doc("remote"), {{}, b}}, {"cars", doc("local"), {a, {}}},
               {"boats", doc("both"), {a, b}}});
    // Left unset, the scope covers every record. When set, the predicate sees collection and id as
    // bytes, and here it decides by collection alone.
    std::optional<KeyInScope> scope;
    if (c.scoped) scope = [](store_backend::ByteView collection, store_backend::ByteView) { return as_text(collection) == "cars"; };
    ASSERT_TRUE(run(clear_summary_records_matching(*txn, meta(), scope, c.party)).has_value()) << c.name;
    for (const auto& [key, expected] : c.after) {
      const auto slash = key.find('/');
      EXPECT_EQ(get(*txn, key.substr(0, slash), key.substr(slash + 1)), expected) << c.name << " " << key;
    }
    // get answers the same for a missing row and for a stored empty map, so only the row count
    // proves the deletion. Each case expects as many rows as it has non-empty results.
    std::size_t stored = 0;
    for (const auto& [key, expected] : c.after) stored += !expected.is_empty();
    EXPECT_EQ(rows(*txn).size(), stored) << c.name << ": records left empty are deleted";
  }
}

// The good record holds both parties, so clearing Remote would have to rewrite it. Finding the
// rows unchanged shows that no write happens before the whole scan has succeeded.
TEST_F(SummaryRecords, AFailedScanChangesNothing) {
  auto txn = begin();
  put(*txn, {{"a", doc("x"), {summary(1, 1), summary(2, 2)}}});
  // Sorts after ("s", "a", ...): the scan has already passed the good record when it fails.
  put_raw(*txn, {Bytes{'s'}, Bytes{'b'}, id_bytes("y")}, unhex("a1 61 6c 05"));
  const auto before = rows(*txn);
  auto r = run(clear_summary_records_matching(*txn, meta(), std::nullopt, Party::Remote));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store_backend::MetadataError::Kind::Deserialization);
  EXPECT_EQ(rows(*txn), before);
}

// No record is an ordinary empty answer, not an error, and an empty batch succeeds without leaving
// a row.
TEST_F(SummaryRecords, MissingRecordAndEmptyBatch) {
  auto txn = begin();
  EXPECT_EQ(get(*txn, "cars", "nothing"), Summaries{});
  ASSERT_TRUE(run(put_summary_records(*txn, meta(), {}, 2)).has_value());
  EXPECT_TRUE(rows(*txn).empty());
}

TEST_F(SummaryRecords, ManyRecordsReadAtOnceAnswerAsOneByOne) {
  auto txn = begin();
  const auto a = summary(1, 5), b = summary(2, 9);
  put(*txn, {{"cars", doc("x"), {a, b}}, {"cars", doc("y"), {{}, b}}, {"boats", doc("x"), {a, {}}}});
  // In no particular order, with a key given twice, a document of the same id in another
  // collection and keys without a record.
  const std::vector<std::pair<std::string, std::string>> names{{"boats", "x"}, {"cars", "none"}, {"cars", "x"},
                                                               {"cars", "y"},  {"cars", "x"},    {"trains", "x"}};
  std::vector<DocKey> keys;
  for (const auto& [collection, id] : names) keys.emplace_back(collection, doc(id));
  auto got = run(get_summary_records(*txn, meta(), keys));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), keys.size());
  // Results line up with the keys by position, repeats included. This loop checks that both reads
  // agree; the literal list after it would still catch both being wrong in the same way.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ((*got)[i], get(*txn, names[i].first, names[i].second)) << i;
  EXPECT_EQ(*got, (std::vector<Summaries>{{a, {}}, {}, {a, b}, {{}, b}, {a, b}, {}}));
  EXPECT_TRUE(run(get_summary_records(*txn, meta(), {})).value().empty());

  // A record that does not decode fails the read, as it fails the single read.
  put_raw(*txn, {Bytes{'s'}, Bytes{'b', 'o', 'a', 't', 's'}, id_bytes("bad")}, unhex("a1 61 6c 05"));
  // The readable key comes first, yet the call returns an error and no partial list.
  const std::vector<DocKey> bad{{"cars", doc("x")}, {"boats", doc("bad")}};
  auto failed = run(get_summary_records(*txn, meta(), bad));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), store_backend::MetadataError::Kind::Deserialization);
}

// A batch large enough to be answered by a seek first: a stored record anywhere among the keys
// must still be read, whatever the keys' order and however few of them are stored.
TEST_F(SummaryRecords, ABatchOfMostlyAbsentKeysStillFindsEveryStoredRecord) {
  const auto a = summary(1, 5), b = summary(2, 9);
  // Half-open range: ids(10, 20) gives k10 to k19. Padding to two digits makes the text order of
  // the names match their number order.
  auto ids = [](int from, int until) {
    std::vector<std::string> out;
    for (int i = from; i < until; ++i) out.push_back(fmt::format("k{:02}", i));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> stored;  // in "cars"
    std::vector<std::string> asked;   // in "cars", in this order
  };
  auto with = [](std::vector<std::string> v, std::initializer_list<const char*> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // The stored keys lie below, above, at either end of or inside the asked span, so that a seek
  // lands before, on or past the keys wanted. Even "nothing stored" has rows in the table, since
  // the neighbouring collections are always filled.
  const std::vector<Case> cases{
      {"nothing stored", {}, ids(10, 20)},
      {"stored below every key", ids(0, 5), ids(10, 20)},
      {"stored above every key", ids(30, 35), ids(10, 20)},
      {"the least key stored", {"k10"}, ids(10, 20)},
      {"the greatest key stored", {"k19"}, ids(10, 20)},
      {"one in the middle, keys descending", {"k14"}, {"k19", "k18", "k17", "k16", "k15", "k14", "k13", "k12", "k11"}},
      {"a gap stored, keys repeated", {"k13", "k15"}, with(ids(10, 20), {"k15", "k10", "k13"})},
      {"every key stored", ids(10, 20), ids(10, 20)},
  };
  for (const auto& c : cases) {
    backend_ = backend_in_memory::Backend::create();
    auto txn = begin();
    std::vector<SummariesEntry> entries;
    for (const auto& id : c.stored) entries.push_back({"cars", doc(id), {a, b}});
    // Records of the same ids in collections on either side, which a seek may meet first.
    entries.push_back({"boats", doc("k12"), {a, {}}});
    entries.push_back({"trains", doc("k12"), {{}, b}});
    put(*txn, entries);
    std::vector<DocKey> keys;
    for (const auto& id : c.asked) keys.emplace_back("cars", doc(id));
    auto got = run(get_summary_records(*txn, meta(), keys));
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->size(), keys.size()) << c.name;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The expected value is worked out for each position, so a repeated key is checked every
      // time: in the gap case k13 is asked at positions 3 and 12 and must be found at both.
      const bool is_stored = std::ranges::find(c.stored, c.asked[i]) != c.stored.end();
      const Summaries expected = is_stored ? Summaries{a, b} : Summaries{};
      EXPECT_EQ((*got)[i], expected) << c.name << " " << c.asked[i];
    }
  }
}

// Keys that lie close together among the stored ones are walked in key order; where the walk
// meets mostly rows nobody asked for, the keys left are looked up. Either way each position gets
// what a lookup of its key finds, on both backends (the SQLite one walks on its own connection).
TEST_F(SummaryRecords, ABatchWalkedInKeyOrderFindsWhatLookupsFind) {
  // Each record its own, so that a row handed to another position shows.
  const auto b = summary(2, 9);
  // The counter comes from the id, so k103 carries 104. Adding 1 keeps the counter above zero for
  // k000.
  auto of = [&](const std::string& id) { return Summaries{summary(1, std::stoul(id.substr(1)) + 1), b}; };
  // With a step the list is thinned out: ids(0, 400, 4) gives the 100 names k000, k004 up to k396.
  auto ids = [](int from, int until, int step = 1) {
    std::vector<std::string> out;
    for (int i = from; i < until; i += step) out.push_back(fmt::format("k{:03}", i));
    return out;
  };
  auto joined = [](std::vector<std::string> v, const std::vector<std::string>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  auto reversed = [](std::vector<std::string> v) {
    std::ranges::reverse(v);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> stored;  // in "cars"
    std::vector<std::string> asked;   // in "cars", in this order
  };
  // The cases vary how many stored rows lie between the asked ones. In "close together, then far
  // apart" the first 100 keys are neighbours, and the next 20 are 25 apart, so a walk would pass
  // 24 unasked rows between two hits. "past the last stored key" asks for 60 keys of which only
  // the first 20 exist.
  const std::vector<Case> cases{
      {"every key stored", ids(100, 140), ids(100, 140)},
      {"every other key stored", ids(100, 180, 2), ids(100, 180)},
      {"one stored key in four asked", ids(0, 400), ids(0, 400, 4)},
      {"close together, then far apart", ids(0, 600), joined(ids(0, 100), ids(100, 600, 25))},
      {"descending, some repeated", ids(100, 140), joined(reversed(ids(100, 140)), {"k120", "k100", "k139"})},
      {"repeated around a walk's piece", ids(0, 200), joined(ids(0, 200), ids(60, 70))},
      {"past the last stored key", ids(100, 120), ids(100, 160)},
  };
  // Takes the backend as a parameter so that the same checks run on both, and opens the table
  // itself instead of using the fixture's transaction. An ASSERT that fails leaves only this
  // lambda, so the remaining cases still run. The batch is read in the transaction that wrote it,
  // with no commit in between.
  auto check = [&](store_backend::Backend& backend, const Case& c, const char* on) {
    auto txn = run(backend.write_transaction());
    ASSERT_TRUE(txn.has_value()) << on;
    auto entry = run((*txn)->table_entry("documents_meta"));
    auto table = run(entry->or_create());
    const store_backend::Metadata meta(*table);
    std::vector<SummariesEntry> entries;
    for (const auto& id : c.stored) entries.push_back({"cars", doc(id), of(id)});
    // Records on either side of the span, which a walk past its end would meet.
    entries.push_back({"boats", doc("k120"), {summary(3, 1), {}}});
    entries.push_back({"trains", doc("k120"), {{}, b}});
    ASSERT_TRUE(run(put_summary_records(**txn, meta, entries, 100)).has_value()) << on;
    std::vector<DocKey> keys;
    for (const auto& id : c.asked) keys.emplace_back("cars", doc(id));
    auto got = run(get_summary_records(**txn, meta, keys));
    ASSERT_TRUE(got.has_value()) << on << " " << c.name;
    ASSERT_EQ(got->size(), keys.size()) << on << " " << c.name;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const bool is_stored = std::ranges::find(c.stored, c.asked[i]) != c.stored.end();
      const Summaries expected = is_stored ? of(c.asked[i]) : Summaries{};
      EXPECT_EQ((*got)[i], expected) << on << " " << c.name << " " << c.asked[i];
    }
  };
  for (const auto& c : cases) {
    auto memory = backend_in_memory::Backend::create();
    check(*memory, c, "in memory");
    // Declared before the backend, so it is destroyed after it and the directory outlives the
    // backend built on its path.
    test_support::TempDir dir;
    auto sqlite = run(backend_sqlite3::builder::Builder(dir.path(), instance_.registry()).rebuildable().build());
    ASSERT_TRUE(sqlite.has_value()) << sqlite.error().message();
    check(**sqlite, c, "sqlite");
  }
}

TEST_F(SummaryRecords, SummaryRequestFilter) {
  auto txn = begin();
  // Two layers come back: the outer one says whether the load worked, the inner one whether there
  // is a filter at all. Having no records is a success with an empty inner value.
  auto none = run(load_summary_request_filter(*txn, meta(), instance_.registry()));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "no record, no filter";

  std::vector<DocKey> batch{{"cars", doc("a")}, {"boats", doc("b")}};
  ASSERT_TRUE(run(put_summary_request_records(*txn, meta(), batch, 1)).has_value());
  // The stored value is just null; everything the record says is in its key: 'S', the collection
  // and the id.
  EXPECT_EQ(hex(*get_raw(*txn, {Bytes{'S'}, Bytes{'c', 'a', 'r', 's'}, id_bytes("a")})), "f6");
  auto loaded = run(load_summary_request_filter(*txn, meta(), instance_.registry()));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_TRUE((*loaded)->contains("cars", doc("a").bytes()));
  EXPECT_TRUE((*loaded)->contains("boats", doc("b").bytes()));
  // The list follows key order, not the order of writing: "cars" was put first, but "boats" sorts
  // before it.
  EXPECT_EQ(run(get_summary_request_records(*txn, meta())).value(), (std::vector<DocKey>{{"boats", doc("b")}, {"cars", doc("a")}}));

  ASSERT_TRUE(run(delete_summary_request_records(*txn, meta())).has_value());
  EXPECT_TRUE(run(get_summary_request_records(*txn, meta())).value().empty());
}

TEST_F(SummaryRecords, InvalidatedIdsSortByTierThenSequence) {
  auto txn = begin();
  // Written in reverse tier order, with a level outside the tiers.
  std::vector<InvalidatedId> batch;
  // Each id is named after the level it was written with, so the entry can still be recognised
  // once its level has been normalised. All five share sequence 7, which leaves the tier alone to
  // decide their order.
  for (auto p : {k900, k800, Priority{500}, k400, kSys}) batch.push_back({"c", doc(std::to_string(p.code)), p});
  ASSERT_TRUE(run(put_invalidated_id_records(*txn, meta(), batch, 7, 2)).has_value());
  auto ids = run(get_invalidated_id_records(*txn, meta())).value();
  std::vector<std::uint16_t> order;
  for (const auto& id : ids) order.push_back(id.priority.code);
  // 500 is filed under 600, where the clearing by tier finds it.
  EXPECT_EQ(order, (std::vector<std::uint16_t>{399, 400, 600, 800, 900}));
  // Position 2 reports level 600, but its id shows that it is the entry written with 500.
  EXPECT_EQ(ids[2].doc_id, doc("500"));
  EXPECT_EQ(run(count_invalidated_id_records(*txn, meta())).value(), 5u);

  // The bound is exclusive: ids invalidated after n-1 go, after n stay.
  std::vector<InvalidatedId> later{{"c", doc("later"), k600}};
  ASSERT_TRUE(run(put_invalidated_id_records(*txn, meta(), later, 8, 2)).has_value());
  // The priority stands before the sequence in the key, so the entries below a bound are spread
  // over the tiers. All five with sequence 7 must go, and the 600 entry with sequence 8 must stay.
  EXPECT_EQ(run(delete_invalidated_id_records_until(*txn, meta(), 8)).value(), 5u);
  ids = run(get_invalidated_id_records(*txn, meta())).value();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].doc_id, doc("later"));
  EXPECT_EQ(run(delete_invalidated_id_records(*txn, meta())).value(), 1u);
}

TEST_F(SummaryRecords, CorruptInvalidatedIdKeysAreDecodingErrors) {
  const auto x = doc("x");
  const Bytes id(x.bytes().begin(), x.bytes().end());
  // Eight bytes, most significant first: 1 becomes seven zero bytes and then 01.
  const auto seq = seq_component(1);
  const Bytes after(seq.begin(), seq.end());
  // A sound key is 'I', priority, sequence, collection, id, and each path breaks one part of that.
  // 61 73 is the text "s" for the system tier, so 61 73 00 is a valid priority with one byte too
  // many, and 61 78 is the text "x", which names no tier. The byte C0 cannot occur in UTF-8.
  const std::vector<std::pair<const char*, store_backend::OwnedPath>> bad{
      {"priority with trailing bytes", {Bytes{'I'}, unhex("61 73 00"), after, Bytes{'c'}, id}},
      {"unknown priority variant", {Bytes{'I'}, unhex("61 78"), after, Bytes{'c'}, id}},
      {"too few segments", {Bytes{'I'}, unhex("61 73"), after, Bytes{'c'}}},
      {"collection not UTF-8", {Bytes{'I'}, unhex("61 73"), after, Bytes{0xC0}, id}},
      {"invalid document id", {Bytes{'I'}, unhex("61 73"), after, Bytes{'c'}, Bytes{9}}},
  };
  for (const auto& [name, path] : bad) {
    // A fresh backend per path, since a bad row left over from the previous case would make this
    // read fail for the wrong reason.
    backend_ = backend_in_memory::Backend::create();
    auto txn = begin();
    // The value is the same null for every path, so only the key can cause the error.
    put_raw(*txn, path, unhex("f6"));
    auto r = run(get_invalidated_id_records(*txn, meta()));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind(), store_backend::MetadataError::Kind::Deserialization) << name;
  }
}

}  // namespace
}  // namespace zelto::sync_docs::metadata
