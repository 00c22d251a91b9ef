/*
 * Runs the index upkeep over an in-memory backend, through a transaction that records posting
 * calls and fails on request, and checks the resulting calls, errors and metrics. Fixture tests
 * put CBOR definitions into the metadata table, then call write(), which reads them through the
 * fixture's cache and compares document versions. Because the cache also keeps empty lists,
 * definitions have to be in place before a collection is first read. Standalone tests cover the
 * definition record, the comparison of key values and the id hash; the record and the hash are
 * checked against independent implementations run as external programs.
 */
#include "lume_peer_store/collection/index_upkeep.h"

#include <gtest/gtest.h>

#include "backend_in_memory/backend.h"
#include "crdt/causal/actor_id.h"
#include "crdt/document/document.h"
#include "logging/log.h"
#include "lume_peer_store/collection/faulty_transaction_test_support.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "runtime/test_util.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"
#include "types/ids/document_id.h"
#include "crdt/crdt_test_util.h"

namespace zelto::lume_peer_store::collection::index_upkeep_test {
namespace {

namespace sb = store_backend;
using crdt::document::Document;
using testing::FaultyTransaction;
using types::Value;
using zql_shared::IndexDescriptor;
using zql_shared::IndexKey;
using zql_shared::IndexPath;
using Kind = FaultyTransaction::PostingCall::Kind;

using ::zelto::crdt::testing::json;

// Each call builds an independent document under the same fixed actor. A "previous" and a "next"
// version in these tests therefore are not edits of one another; the upkeep only compares their
// values.
Document doc_of(std::string_view text) {
  auto d = Document::from_actor_and_value(crdt::ActorId::from_siteid64_epoch64(3, 1), json(text));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// Starts from a live document with content, so a test can show that the values from before the
// deletion no longer count.
Document tombstone_of(std::string_view text) {
  Document d = doc_of(text);
  EXPECT_TRUE(d.delete_document().has_value());
  return d;
}

// The document as a store reads it back: its member kept undecoded.
Document stored_form(const Document& d) {
  // Goes through container bytes and TLV back to a document. The is_decoded() check at the end
  // matters: if reading decoded the member, the "stored previous version" cases would only repeat
  // the decoded ones.
  auto bytes = d.to_container_bytes(false);
  EXPECT_TRUE(bytes.has_value());
  auto tlv = tlv::decode_lenient(*bytes);
  EXPECT_TRUE(tlv.has_value());
  auto read = Document::from_tlv(std::move(*tlv));
  EXPECT_TRUE(read.has_value());
  EXPECT_FALSE(read->is_decoded());
  return std::move(*read);
}

// The components form one nested path, not several keys: {"b", "x"} is the field "x" inside "b".
// An index over two fields takes two key() values.
IndexKey key(std::vector<std::string> path) { return IndexKey{IndexPath::from_components(path)}; }

// Records every metric call made while it lives.
class MetricCalls {
 public:
  // The recorder is global, so metric calls from other code are recorded as well while this object
  // lives. Tests create it right before the calls they check.
  MetricCalls() : exporter_(std::make_shared<zelto::metrics::testing::RecordingExporter>()) {
    reg_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter_);
  }
  // Without this the exporter would stay registered and go on receiving the calls of later tests.
  ~MetricCalls() { zelto::metrics::global_metrics_recorder().unregister_exporter(reg_); }
  std::vector<std::string> calls() const { return exporter_->calls(); }

 private:
  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter_;
  zelto::metrics::ExporterRegistration reg_{};
};

// The text the exporter records for one increment, with the labels in the order the code passes
// them. outcome("coll", "written") ends in {collection="coll", outcome="written"} 1, where the 1
// is the amount added.
std::string outcome(std::string_view collection, std::string_view what) {
  return "counter_increment zelto.store.database.index_posting_upsert_outcome{collection=\"" + std::string(collection) +
         "\", outcome=\"" + std::string(what) + "\"} 1";
}

// ---- the stored definition record

TEST(ZqlIndexMetadata, StoredRecordMatchesTheOracle) {
  // One key with default settings and one with direction and include_missing set, so both forms
  // are encoded. The expected value below also shows that a single-component path is stored as a
  // string and a longer one as a list.
  ZqlIndexMetadata md{{IndexKey{IndexPath::top_level("a")},
                       IndexKey{IndexPath::path({"b", "c"}), zql_shared::QuerySortDirection::Descending, false}}};
  const auto bytes = cbor::to_bytes(md);
  // Taking the first 12 bytes of a shorter span would be undefined, hence an ASSERT here and not
  // an EXPECT.
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(test_support::hex(std::span(bytes).first(12)), "a16a696e6465785f6b657973");
  // Checks both directions: the bytes decode to the expected value, and encoding that value gives
  // exactly these bytes, which also pins the order of the map entries. On a mismatch the script
  // prints what it decoded, so the failure message shows it.
  const std::string out = test_support::run_python(
      "import cbor2,sys\n"
      "exp={'index_keys':[{'key':'a','direction':'Ascending','include_missing':True},"
      "{'key':['b','c'],'direction':'Descending','include_missing':False}]}\n"
      "b=bytes.fromhex(sys.argv[1])\n"
      "sys.stdout.write('ok' if cbor2.loads(b)==exp and cbor2.dumps(exp)==b else repr(cbor2.loads(b)))\n",
      test_support::hex(bytes));
  EXPECT_EQ(out, "ok");
  auto back = cbor::from_bytes<ZqlIndexMetadata>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, md);
  // "index_keys" is required, and only once.
  EXPECT_FALSE(cbor::from_bytes<ZqlIndexMetadata>(test_support::unhex("a0")).has_value());
  EXPECT_FALSE(cbor::from_bytes<ZqlIndexMetadata>(test_support::unhex("a2 6a696e6465785f6b657973 80 6a696e6465785f6b657973 80"))
                   .has_value());
}

// ---- a store with definitions, and writes through the upkeep

class IndexUpkeepTest : public ::testing::Test {
 protected:
  IndexUpkeepTest() : rt_(runtime::testing::make_runtime(1)), backend_(backend_in_memory::Backend::create()) {}

  template <class T>
  T run(runtime::Task<T> task) {
    // Blocks until the task is done, so the steps of a test run strictly one after another and
    // arguments held by reference outlive the task.
    return rt_.block_on(std::move(task));
  }

  // Each call opens a new transaction on the same backend with an empty call list and a zero read
  // counter. The cache is not reset.
  std::unique_ptr<FaultyTransaction> begin() {
    auto inner = run(backend_->write_transaction());
    EXPECT_TRUE(inner.has_value());
    return std::make_unique<FaultyTransaction>(std::move(*inner));
  }

  // The name is taken as raw bytes so that tests can store names that are not valid UTF-8, and the
  // value so that they can store broken CBOR.
  void put_raw_definition(sb::WriteTransaction& txn, std::string_view collection, std::vector<std::uint8_t> name,
                          std::vector<std::uint8_t> value) {
    // The closure is a temporary that lives until the end of this full expression, and run()
    // blocks inside it. Keeping the task and running it later would leave the coroutine with a
    // dangling closure.
    run([&]() -> runtime::Task<void> {
      auto table = co_await txn.open_metadata_table();
      EXPECT_TRUE(table.has_value());
      sb::Metadata md(*table);
      const sb::Path path{sb::as_bytes(kZqlIndexFolder), sb::as_bytes(collection), name};
      auto r = co_await md.put_raw(txn, path, value);
      EXPECT_TRUE(r.has_value());
    }());
  }
  // Writes straight to the table without touching cache_, so a definition added after the
  // collection was read would not show up in the cached list.
  void define(sb::WriteTransaction& txn, std::string_view collection, std::string_view name, std::vector<IndexKey> keys) {
    put_raw_definition(txn, collection, std::vector<std::uint8_t>(name.begin(), name.end()),
                       cbor::to_bytes(ZqlIndexMetadata{std::move(keys)}));
  }

  sb::MetadataResult<std::vector<IndexDescriptor>> get_indexes(sb::ReadTransaction& txn, std::string_view collection) {
    return run(get_zql_indexes_for_collection(cache_, txn, collection));
  }

  // Runs the upkeep only; no document row is put. The caller passes the tombstone flag and has to
  // make it match the document.
  sb::MetadataResult<void> write(FaultyTransaction& txn, std::string_view collection, const types::DocumentId& id,
                                 const Document& doc, bool tombstone, const Document* previous) {
    return run(upkeep_indexes_for_write(cache_, txn, collection, id, doc, tombstone, previous));
  }

  runtime::Runtime rt_;
  std::shared_ptr<sb::Backend> backend_;
  // Shared by all transactions of one test and new for each test, as gtest builds a fresh fixture
  // every time.
  ZqlIndexCache cache_;
  const types::DocumentId id_ = *types::DocumentId::try_from_value(Value("d1"));
};

TEST_F(IndexUpkeepTest, DefinitionsAreReadInNameOrderAndCached) {
  // "zeta" is stored before "alpha", so the order checked below cannot come from insertion. The
  // "alpha" of collection "other" must not appear in the list for "c".
  auto txn = begin();
  define(*txn, "c", "zeta", {key({"z"})});
  define(*txn, "c", "alpha", {key({"a"}), key({"b", "x"})});
  define(*txn, "other", "alpha", {key({"q"})});
  put_raw_definition(*txn, "c", {'b', 0xFF, 'd'}, cbor::to_bytes(ZqlIndexMetadata{{key({"k"})}}));

  auto list = get_indexes(*txn, "c");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (IndexDescriptor{"alpha", "c", {key({"a"}), key({"b", "x"})}}));
  EXPECT_EQ((*list)[1].index_name, "b\xEF\xBF\xBD" "d");  // invalid UTF-8 read with a replacement
  EXPECT_EQ((*list)[2].index_name, "zeta");
  EXPECT_EQ(index_name_list(*list), (std::vector<std::string>{"alpha", "b\xEF\xBF\xBD" "d", "zeta"}));

  // Remembers the count after the first read, so the check holds however many range reads that one
  // needed.
  const int reads = txn->metadata_range_reads;
  EXPECT_EQ(get_indexes(*txn, "c"), list);
  EXPECT_EQ(txn->metadata_range_reads, reads);
  run(txn->commit());
  // A later transaction is served from the same cache.
  auto later = begin();
  EXPECT_EQ(get_indexes(*later, "c"), list);
  // The counter belongs to the new transaction and starts at 0, so 0 means the table was not read
  // at all.
  EXPECT_EQ(later->metadata_range_reads, 0);
  // A collection without definitions gets an empty list, cached too.
  auto none = get_indexes(*later, "empty");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // An uncached collection gives an empty optional; here the optional must hold an empty list,
  // which tells "known to have no indexes" from "not read yet".
  EXPECT_EQ(cache_.get("empty"), std::optional<std::vector<IndexDescriptor>>(std::vector<IndexDescriptor>{}));
}

TEST_F(IndexUpkeepTest, UnreadableDefinitionsFailTheReadAndAreNotCached) {
  auto txn = begin();
  put_raw_definition(*txn, "c", {'i'}, {0xA1, 0x61});  // truncated CBOR
  auto r = get_indexes(*txn, "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), sb::MetadataError::Kind::Deserialization);
  // Had a failed read been cached, later writes would take the collection for one with a usable
  // list and leave postings out.
  EXPECT_FALSE(cache_.get("c").has_value());

  // Drops the truncated definition, so the next part can fail only because of its own entry.
  run(txn->rollback());
  auto deep = begin();
  // An entry two levels below the collection's folder is no definition.
  run([&]() -> runtime::Task<void> {
    auto table = co_await deep->open_metadata_table();
    sb::Metadata md(*table);
    // put_raw_definition builds three-part paths, so the four-part one is put together here. Its
    // value is a readable record, which leaves the depth as the only reason to fail.
    const sb::Path path{sb::as_bytes(kZqlIndexFolder), sb::as_bytes("c"), sb::as_bytes("i"), sb::as_bytes("x")};
    const auto value = cbor::to_bytes(ZqlIndexMetadata{});
    auto r = co_await md.put_raw(*deep, path, value);
    EXPECT_TRUE(r.has_value());
  }());
  EXPECT_FALSE(get_indexes(*deep, "c").has_value());
  run(deep->rollback());

  // A stored key below the folder that is no list of escaped byte strings: refused by the
  // order-preserving key reader, reported as an error.
  auto bad = begin();
  run([&]() -> runtime::Task<void> {
    auto table = co_await bad->open_metadata_table();
    const sb::Path folder{sb::as_bytes(kZqlIndexFolder), sb::as_bytes("c")};
    // Metadata::put_raw takes a path, so the malformed key is joined by hand and goes in through
    // the transaction's plain put().
    sb::Bytes key = sb::join_path(folder);
    const std::uint8_t tail[] = {0x02, 'i', 0x00, 0x05};
    key.insert(key.end(), std::begin(tail), std::end(tail));
    const auto value = cbor::to_bytes(ZqlIndexMetadata{});
    auto r = co_await bad->put(*table, key, value, false);
    EXPECT_TRUE(r.has_value());
  }());
  auto r2 = get_indexes(*bad, "c");
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), sb::MetadataError::Kind::Deserialization);
}

TEST_F(IndexUpkeepTest, CollectionWithoutIndexesMakesNoPostingCall) {
  auto txn = begin();
  // Created before both writes, live and tombstone. The empty recording at the end shows that
  // neither got as far as counting an outcome.
  MetricCalls metrics;
  ASSERT_TRUE(write(*txn, "c", id_, doc_of(R"({"a": 1})"), false, nullptr).has_value());
  ASSERT_TRUE(write(*txn, "c", id_, tombstone_of(R"({"a": 1})"), true, nullptr).has_value());
  EXPECT_TRUE(txn->calls.empty());
  EXPECT_TRUE(metrics.calls().empty());
}

TEST_F(IndexUpkeepTest, FailedDefinitionReadFailsTheWrite) {
  auto txn = begin();
  // Works because "c" has not been read yet: a cached list would be returned without a range read,
  // and the write would succeed.
  txn->fail_metadata_reads = true;
  auto r = write(*txn, "c", id_, doc_of(R"({"a": 1})"), false, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), sb::MetadataError::Kind::Backend);
  EXPECT_TRUE(txn->calls.empty());
}

TEST(PostingOutcome, KeyValuesOfOldAndNewVersions) {
  const Value id = Value("d1");
  // A default IndexKeyValue is MISSING, while Value() in the table below is a present null. The
  // case "null is not missing" depends on that difference.
  const auto missing = sb::IndexKeyValue();
  struct Case {
    const char* name;
    std::vector<IndexKey> keys;
    std::optional<Document> previous;
    Document next;
    std::optional<KeyValues> expected;  // none: skipped as unchanged
  };
  // Each row compares the values of previous and next at the index's keys. With "a" going from 1
  // to 1.0 the lists [1] and [1.0] differ, so the posting is written; with only "o" changing, both
  // lists are [1, "v"] and it is skipped. "_idx" in the id row shows that a field whose name
  // merely begins with "_id" does not disturb the id path.
  const Case cases[] = {
      {"new document without the field", {key({"a"})}, std::nullopt, doc_of(R"({"b": 1})"), KeyValues{missing}},
      {"field set later", {key({"a"})}, doc_of(R"({"b": 1})"), doc_of(R"({"a": 2})"), KeyValues{Value(2)}},
      {"field removed again", {key({"a"})}, doc_of(R"({"a": 2})"), doc_of(R"({"b": 1})"), KeyValues{missing}},
      {"same indexed values", {key({"a"}), key({"n", "x"})}, doc_of(R"({"a": 1, "n": {"x": "v"}, "o": 1})"),
       doc_of(R"({"a": 1, "n": {"x": "v"}, "o": 2})"), std::nullopt},
      {"both missing", {key({"a"})}, doc_of(R"({"b": 1})"), doc_of(R"({"b": 2})"), std::nullopt},
      {"null is not missing", {key({"a"})}, doc_of(R"({"b": 1})"), doc_of(R"({"a": null})"), KeyValues{Value()}},
      {"same number, other type", {key({"a"})}, doc_of(R"({"a": 1})"), doc_of(R"({"a": 1.0})"), KeyValues{Value(1.0)}},
      {"written over a tombstone", {key({"a"})}, tombstone_of(R"({"a": 1})"), doc_of(R"({"a": 1})"),
       KeyValues{Value(1)}},
      {"id path reads the id", {key({"_id"}), key({"a"})}, std::nullopt, doc_of(R"({"a": 1, "_idx": 0})"),
       KeyValues{id, Value(1)}},
      {"id path unchanged while live", {key({"_id"})}, doc_of(R"({"a": 1})"), doc_of(R"({"a": 2})"), std::nullopt},
  };
  // The previous version as the caller built it and as read back from storage, where its keys
  // are read on the stored bytes.
  for (const bool from_storage : {false, true}) {
    // The metrics object is created anew for each case, so exactly one recorded call is expected
    // per check.
    for (const auto& c : cases) {
      SCOPED_TRACE(from_storage ? "stored previous version" : "decoded previous version");
      MetricCalls metrics;
      IndexDescriptor index{"i", "coll", c.keys};
      std::optional<Document> previous;
      // The local optional owns the copy that the pointer in the next call refers to, and has to
      // outlive that call.
      if (c.previous) previous = from_storage ? stored_form(*c.previous) : *c.previous;
      auto got = posting_outcome_check("coll", index, c.next, previous ? &*previous : nullptr, id);
      EXPECT_EQ(got, c.expected) << c.name;
      EXPECT_EQ(metrics.calls(),
                std::vector<std::string>{outcome("coll", c.expected ? "written" : "skipped_unchanged")})
          << c.name;
    }
  }
}

TEST_F(IndexUpkeepTest, LiveWritesUpsertChangedPostingsAndTombstonesDeleteAll) {
  auto txn = begin();
  define(*txn, "c", "by_a", {key({"a"})});
  define(*txn, "c", "by_b", {key({"b"})});
  const Document v1 = doc_of(R"({"a": 1, "b": 1})");
  // Without a previous version both indexes are written, one call each, in the name order of the
  // definitions.
  ASSERT_TRUE(write(*txn, "c", id_, v1, false, nullptr).has_value());
  ASSERT_EQ(txn->calls.size(), 2u);
  EXPECT_EQ(txn->calls[0].kind, Kind::Upsert);
  EXPECT_EQ(txn->calls[0].indexes, std::vector<std::string>{"by_a"});
  EXPECT_EQ(txn->calls[0].doc_ids, std::vector<sb::Bytes>{sb::Bytes(id_.bytes().begin(), id_.bytes().end())});
  EXPECT_EQ(txn->calls[0].keys, std::vector<KeyValues>{KeyValues{Value(1)}});
  EXPECT_EQ(txn->calls[1].indexes, std::vector<std::string>{"by_b"});

  // Only "b" changes: only by_b is rewritten.
  txn->calls.clear();
  const Document v2 = doc_of(R"({"a": 1, "b": 2})");
  // Against v1, by_a compares [1] with [1] and is skipped, while by_b compares [1] with [2] and is
  // upserted.
  ASSERT_TRUE(write(*txn, "c", id_, v2, false, &v1).has_value());
  ASSERT_EQ(txn->calls.size(), 1u);
  EXPECT_EQ(txn->calls[0].indexes, std::vector<std::string>{"by_b"});

  txn->calls.clear();
  // A single call carries both index names, in contrast to the one call per index of live writes.
  ASSERT_TRUE(write(*txn, "c", id_, tombstone_of(R"({"a": 1, "b": 2})"), true, &v2).has_value());
  ASSERT_EQ(txn->calls.size(), 1u);
  EXPECT_EQ(txn->calls[0].kind, Kind::Delete);
  EXPECT_EQ(txn->calls[0].indexes, (std::vector<std::string>{"by_a", "by_b"}));
  EXPECT_EQ(txn->calls[0].collection, "c");
}

TEST_F(IndexUpkeepTest, PostingFailuresFailTheWriteAndStopTheUpkeep) {
  auto txn = begin();
  define(*txn, "c", "by_a", {key({"a"})});
  define(*txn, "c", "by_b", {key({"b"})});
  txn->fail_upserts = true;
  auto r = write(*txn, "c", id_, doc_of(R"({"a": 1, "b": 1})"), false, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), sb::MetadataError::Kind::Backend);
  EXPECT_EQ(r.error().message(), txn->error.message());
  // The transaction records a call before failing it, so the one entry is the failed upsert for
  // by_a.
  EXPECT_EQ(txn->calls.size(), 1u);  // by_b never reached

  txn->calls.clear();
  // fail_upserts is still set but has no effect here, as a tombstone makes no upsert.
  txn->fail_deletes = true;
  auto d = write(*txn, "c", id_, tombstone_of(R"({"a": 1})"), true, nullptr);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(txn->calls.size(), 1u);
}

TEST_F(IndexUpkeepTest, StoredDocumentsCarryTheirId) {
  auto txn = begin();
  define(*txn, "c", "by_a", {key({"_id"}), key({"a"})});
  // Differs from the fixture's id_ ("d1"), so the checks can pass only if the id is taken from the
  // document itself.
  const auto other = *types::DocumentId::try_from_value(Value("other"));
  auto v1 = store::document::Document::new_with(other, crdt::ActorId::from_siteid64_epoch64(3, 1), json(R"({"a": 1})"));
  ASSERT_TRUE(v1.has_value());
  ASSERT_TRUE(run(upkeep_indexes_for_write(cache_, *txn, "c", *v1, false, nullptr)).has_value());
  ASSERT_EQ(txn->calls.size(), 1u);
  EXPECT_EQ(txn->calls[0].doc_ids, std::vector<sb::Bytes>{sb::Bytes(other.bytes().begin(), other.bytes().end())});
  EXPECT_EQ(txn->calls[0].keys, std::vector<KeyValues>{(KeyValues{Value("other"), Value(1)})});
  // Rewriting the same values writes nothing.
  ASSERT_TRUE(run(upkeep_indexes_for_write(cache_, *txn, "c", *v1, false, &*v1)).has_value());
  // The count is still that of the first write: both sides gave ["other", 1].
  EXPECT_EQ(txn->calls.size(), 1u);
}

TEST(DocumentIdHash, IsXxh3Of128BitsOverTheIdBytes) {
  for (const char* text : {"some document", "a", "x"}) {
    const auto id = *types::DocumentId::try_from_value(Value(text));
    // The hash covers the serialised id, not the text it was made from, so the external program
    // below gets the same id.bytes(), passed as hex to keep raw bytes out of the shell command.
    const auto h = document_id_hash(id.bytes());
    // xxhsum prints the canonical 128-bit digest: the high half first, big-endian.
    const std::string out = test_support::run_checked(
        "/usr/bin/python3 -c \"import sys;sys.stdout.buffer.write(bytes.fromhex('" + test_support::hex(id.bytes()) +
        "'))\" | xxhsum -H2 - | cut -d' ' -f1");
    // Each half is padded to 16 hex digits, 32 in all; without the padding a half with leading
    // zeros would not match. substr also cuts off the trailing newline.
    EXPECT_EQ(out.substr(0, 32), fmt::format("{:016x}{:016x}", h.high, h.low)) << text;
  }
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection::index_upkeep_test
