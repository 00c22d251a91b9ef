#include "crdt/read/index_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "crdt/archived/archived_document.h"
#include "crdt/crdt_test_util.h"
#include "crdt/document/zql_row.h"
#include "crdt/map/map_test_util.h"
#include "cbor/writer.h"
#include "crdt/read/doc_read.h"
#include "crdt/read/doc_read_internal.h"
#include "crdt/records/v5_records.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/ids/document_id.h"
#include "types/value/value_json.h"

namespace zelto::crdt::indexes::index_keys_test {
namespace {

using testing::actor;
using testing::json;
using types::EvalValue;
using types::Value;
using zql_shared::IndexPath;

enum class Form { Decoded, Slim, Archived };
constexpr Form kForms[] = {Form::Decoded, Form::Slim, Form::Archived};

document::Document stored(const v5::document::Document& d, Form form) {
  if (form == Form::Decoded) return *document::Document::from_latest(CRDTVersion::V6, d);
  const bool archived = form == Form::Archived;
  std::optional<std::vector<std::uint8_t>> b;
  if (archived) {
    if (auto a = v5::document::archive_document(d)) b = std::move(*a);
  } else if (auto c = v5::document::to_cbor_bytes(d)) {
    b = std::move(*c);
  }
  EXPECT_TRUE(b.has_value());
  return document::Document::from_stored_member(
      CRDTVersion::V6,
      document::DocTLVMarker{archived ? document::DocTLVMarker::Kind::Arkv : document::DocTLVMarker::Kind::Slim,
                             tlv::TLV(archived ? tlv::SemanticTag::ZeltoCRDT6Arkv : tlv::SemanticTag::ZeltoCRDT6Slim,
                                      {archived ? tlv::TypeTag::ARKV : tlv::TypeTag::CBOR},
                                      tlv::Value(b ? *b : std::vector<std::uint8_t>{}))},
      std::nullopt);
}

// The stored-document reader gives the pairs' values, and nothing where they are none; the read
// of a stored version gives the same pairs, and leaves a slim member that answered undecoded.
void expect_reader_agrees(const v5::document::Document& d, Form form, const Value& id, std::vector<IndexPath> paths) {
  const auto pairs = LatestVariantExtractor::for_doc(stored(d, form), id, paths);
  {
    const document::Document version = stored(d, form);
    EXPECT_EQ(LatestVariantExtractor::for_stored(version, id, paths), pairs);
    if (form == Form::Slim) {
      std::vector<zql_shared::CrdtPath> field_paths;
      for (const auto& p : paths) {
        if (!p.starts_at_id()) field_paths.push_back(p.as_eval_args());
      }
      const auto bytes = document::detail::slim_cbor_bytes(*version.stored_member());
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(version.is_decoded(), !document::detail::slim_field_values(*bytes, field_paths).has_value());
    }
  }
  const StoredKeyReader reader(std::move(paths));
  auto made = types::DocumentId::try_from_value(id);
  ASSERT_TRUE(made.has_value());
  const types::DocumentId doc_id = std::move(*made);
  const auto read = reader.read(stored(d, form), doc_id.view());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  if (pairs.empty()) {
    EXPECT_FALSE(read->has_value());
    return;
  }
  ASSERT_TRUE(read->has_value());
  ASSERT_EQ((*read)->size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ((**read)[i], pairs[i].second) << i;
}

TEST(IndexKeysTest, ReadsIdAndDocumentPathsInOrder) {
  auto d = v5::document::Document::from_actor_and_value(actor(1), json(R"({"a": {"b": 3}, "s": "x"})"));
  ASSERT_TRUE(d.has_value());
  const Value id = json(R"({"k": 1, "nested": {"z": true}})");
  struct Case {
    IndexPath path;
    std::optional<const char*> want;  // none: MISSING
  };
  const std::vector<Case> cases = {
      {IndexPath::top_level("_id"), R"({"k": 1, "nested": {"z": true}})"},
      {IndexPath::path({"_id", "k"}), "1"},
      {IndexPath::path({"_id", "nested", "z"}), "true"},
      {IndexPath::path({"_id", "a"}), std::nullopt},
      {IndexPath::path({"a", "b"}), "3"},
      {IndexPath::top_level("a"), R"({"b": 3})"},
      {IndexPath::top_level("s"), R"("x")"},
      {IndexPath::path({"s", "t"}), std::nullopt},
      {IndexPath::top_level("missing"), std::nullopt},
  };
  for (const Form form : kForms) {
    SCOPED_TRACE(static_cast<int>(form));
    std::vector<IndexPath> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    expect_reader_agrees(*d, form, id, paths);
    const auto out = LatestVariantExtractor::for_doc(stored(*d, form), id, paths);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i].first, cases[i].path);
      if (cases[i].want) {
        EXPECT_EQ(out[i].second.opt(), json(*cases[i].want));
      } else {
        EXPECT_TRUE(out[i].second.is_missing());
      }
    }
  }
}

TEST(IndexKeysTest, TombstoneGivesNothing) {
  auto d = v5::document::Document::from_actor_and_value(actor(1), json(R"({"a": 1})"));
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->delete_document(false).has_value());
  for (const Form form : kForms) {
    const auto out = LatestVariantExtractor::for_doc(stored(*d, form), Value("id"),
                                                     {IndexPath::top_level("_id"), IndexPath::top_level("a")});
    EXPECT_TRUE(out.empty());
    expect_reader_agrees(*d, form, Value("id"), {IndexPath::top_level("_id"), IndexPath::top_level("a")});
  }
}

// Keys with concurrent variants are read by the most recent one, as queries read them.
TEST(IndexKeysTest, ConcurrentVariantsReadTheLatest) {
  testing::Replica a(1), b(2);
  ASSERT_TRUE(a.local(10, {set_register("k", Value("old"))}).has_value());
  ASSERT_TRUE(b.local(11, {increment("k", 2.0)}).has_value());
  ASSERT_TRUE(testing::sync(b, a).has_value());
  v5::document::Document d;
  d.actor_id = a.id;
  d.root = a.root;
  d.summary = a.summary;
  for (const Form form : kForms) {
    const auto out = LatestVariantExtractor::for_doc(stored(d, form), Value("id"), {IndexPath::top_level("k")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second.opt(), Value::f64(2.0));
    // On the slim bytes the two live variants hand the read over to the decoded document.
    expect_reader_agrees(d, form, Value("id"), {IndexPath::top_level("k"), IndexPath::top_level("_id")});
  }
}

// A slim record by actor 1 up to its root entry's one removal dot, which the caller writes: the
// entry {"d": [(1, write)], "t": {"r": [...]}, ...} of `entry_members` members, the others after.
void write_up_to_removal(cbor::Writer& w, std::uint64_t write, std::uint64_t entry_members) {
  w.map(3);
  w.text("a");
  EXPECT_TRUE(write_cbor(w, actor(1)).has_value());
  w.text("v");
  EXPECT_TRUE(write_cbor(w, Summary{{actor(1), 5}}).has_value());
  w.text("r");
  w.map(entry_members);
  w.text("d");
  w.array(1);
  EXPECT_TRUE(write_cbor(w, Dot(actor(1), write)).has_value());
  w.text("t");
  w.map(1);
  w.text("r");
  w.array(1);
}

// A slim member whose root cannot say whether the document is deleted gives no index values, and
// the line that says so names the error's kind only: the error's text quotes the stored bytes,
// here a document's field value where a removal dot belongs.
TEST(IndexKeysTest, UnreadableTombstoneStateIsLoggedWithoutTheStoredBytes) {
  const std::string secret = "value-of-a-field-0b2e";
  cbor::Writer w;
  write_up_to_removal(w, 5, 2);
  w.text(secret);
  const document::Document doc = document::Document::from_stored_member(
      CRDTVersion::V6,
      document::DocTLVMarker{document::DocTLVMarker::Kind::Slim,
                             tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Slim, {tlv::TypeTag::CBOR}, tlv::Value(w.take()))},
      std::nullopt);
  ASSERT_FALSE(doc.is_tombstone().has_value());

  logging::LogCapture capture;
  const auto out = LatestVariantExtractor::for_doc(doc, Value("id"), {IndexPath::top_level("a")});
  EXPECT_TRUE(out.empty());
  bool logged = false;
  for (const auto& e : capture.events()) {
    if (e.message == "cannot read the tombstone state of a stored document; no index values") logged = true;
    EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(logging::format_value(f.value).find(secret), std::string::npos) << f.name;
    }
  }
  EXPECT_TRUE(logged);
}

std::string shown(const EvalValue<Value>& v) {
  return v.is_missing() ? "MISSING" : types::to_json_string(*v.opt()) + " " + std::to_string(static_cast<int>(v.opt()->kind()));
}

// A root entry that holds a value beside a removal is deleted only when the removal is newer than
// every write; the stored-bytes reader weighs the dots as the decoded document does.
TEST(IndexKeysTest, ARemovalBesideAValueDeletesWhenItIsNewer) {
  struct Case {
    std::uint64_t write, removal;
    bool deleted;
  };
  for (const Case c : {Case{3, 5, true}, Case{5, 3, false}}) {
    SCOPED_TRACE(c.write);
    cbor::Writer w;
    write_up_to_removal(w, c.write, 3);
    ASSERT_TRUE(write_cbor(w, Dot(actor(1), c.removal)).has_value());
    w.text("v");
    w.map(1);
    w.text("m");
    w.map(1);
    w.text("v");
    w.map(0);
    const auto bytes = w.take();
    const document::Document doc = document::Document::from_stored_member(
        CRDTVersion::V6,
        document::DocTLVMarker{document::DocTLVMarker::Kind::Slim,
                               tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Slim, {tlv::TypeTag::CBOR}, tlv::Value(bytes))},
        std::nullopt);
    ASSERT_EQ(doc.is_tombstone(), c.deleted);
    const types::DocumentId id = *types::DocumentId::try_from_value(Value("id"));
    const auto read = StoredKeyReader({IndexPath::top_level("k")}).read(doc, id.view());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(!read->has_value(), c.deleted);
    const std::vector<zql_shared::CrdtPath> paths = {IndexPath::top_level("k").as_eval_args()};
    const auto quick = document::detail::slim_field_values(bytes, paths);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->tombstone, c.deleted);
  }
}

// A random document made the way replicas make them: registers, counters and nested maps set,
// removed and written concurrently on two replicas, the document sometimes deleted and
// sometimes written again after that.
class RandomDocument {
 public:
  // `wide_counters`: the counters of the changes are of eight bytes, as a clock's are, not
  // counted from 1 (the records' dots then have the form the walks pass over in one step).
  explicit RandomDocument(std::uint32_t seed, bool wide_counters = false) : rng_(seed), wide_(wide_counters) {}

  v5::document::Document make() {
    testing::Replica replicas[2] = {testing::Replica(1), testing::Replica(2)};
    if (wide_) {
      // Actors of 20 bytes, as an instance's are.
      for (std::uint64_t site = 0; site < 2; ++site) {
        replicas[site].id = ActorId::from_siteid64_epoch64(0x7e99'5b94'd6ca'66c3 - site, 0x629d'5171'0f5b'00d7);
      }
    }
    const int steps = below(12) + 1;
    for (int i = 0; i < steps; ++i) {
      testing::Replica& r = replicas[below(2)];
      switch (below(7)) {
        case 0:
        case 1: EXPECT_TRUE(local(r, {set_register(key(), value(2))}).has_value()); break;
        case 2: EXPECT_TRUE(local(r, {increment(key(), 1.5)}).has_value()); break;
        case 3:
          EXPECT_TRUE(local(r, {update_map(key(), {set_register(sub(), value(1)), update_map(sub(), {set_register(sub(), value(0))})})})
                          .has_value());
          break;
        case 4: EXPECT_TRUE(local(r, {remove_all(key())}).has_value()); break;
        // (Removing a key that holds no register is refused; the document stays as it was.)
        case 5: (void)local(r, {remove(key(), CrdtType::Register, below(2) == 0)}); break;
        case 6: EXPECT_TRUE(testing::sync(replicas[0], replicas[1]).has_value()); break;
      }
    }
    const testing::Replica& kept = replicas[below(2)];
    v5::document::Document d;
    d.actor_id = kept.id;
    d.root = kept.root;
    d.summary = kept.summary;
    if (below(4) == 0) {
      // WrongType only for a root register, which replicas never make.
      EXPECT_TRUE(d.delete_document(below(2) == 0).has_value());
      if (below(2) == 0) EXPECT_TRUE(d.update_at(key(), value(1)).has_value());
    }
    return d;
  }

 private:
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::expected<void, Error> local(testing::Replica& r, std::vector<MapFieldOp> ops) {
    std::uint64_t next = wide_ ? std::uint64_t{0x01a2'd607'7862'0001} : 1;
    if (auto m = r.summary.max_counter()) next = std::max(next, *m + 1);
    return r.local(next, std::move(ops));
  }
  std::string key() { return std::string(1, static_cast<char>('a' + below(3))); }
  std::string sub() { return below(2) == 0 ? "x" : "y"; }
  Value value(int depth) {
    switch (below(depth > 0 ? 7 : 5)) {
      case 0: {
        // In the form the value reader gives: unsigned when not negative.
        const int n = below(2000) - 1000;
        return n < 0 ? Value::i64(n) : Value::u64(static_cast<std::uint64_t>(n));
      }
      case 1: return Value("s" + std::to_string(below(5)));
      case 2: return Value::null();
      case 3: return Value(below(2) == 0);
      case 4: return Value::f64(below(100) / 4.0);
      case 5: {
        Value::Array items;
        for (int i = below(3); i > 0; --i) items.push_back(value(depth - 1));
        return Value::array(std::move(items));
      }
      default: {
        Value::Object o;
        for (int i = below(3); i > 0; --i) o.insert_or_assign(sub(), value(depth - 1));
        return Value::object(std::move(o));
      }
    }
  }

  std::mt19937 rng_;
  bool wide_ = false;
};

// The keys read on the stored bytes are the keys the decoded document gives, and the walk that
// indexes nothing answers as the indexed walk does wherever it answers.
TEST(IndexKeysTest, StoredBytesGiveTheDecodedDocumentsKeys) {
  const std::vector<IndexPath> paths = {
      IndexPath::top_level("a"),        IndexPath::top_level("_id"),      IndexPath::top_level("b"),
      IndexPath::path({"a", "x"}),      IndexPath::path({"b", "y", "x"}), IndexPath::top_level("c"),
      IndexPath::path({"c", "x", "y"}), IndexPath::top_level("none"),
  };
  std::vector<zql_shared::CrdtPath> field_paths;
  for (const auto& p : paths) {
    if (!p.starts_at_id()) field_paths.push_back(p.as_eval_args());
  }
  const Value id("doc");
  const types::DocumentId doc_id = *types::DocumentId::try_from_value(id);
  const StoredKeyReader reader(paths);
  int live = 0, deleted = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    const v5::document::Document d = RandomDocument(seed, seed % 2 == 0).make();
    const auto want = LatestVariantExtractor::for_doc(stored(d, Form::Decoded), id, paths);
    (want.empty() ? deleted : live) += 1;
    for (const Form form : {Form::Slim, Form::Archived}) {
      SCOPED_TRACE(static_cast<int>(form));
      const auto read = reader.read(stored(d, form), doc_id.view());
      ASSERT_TRUE(read.has_value()) << read.error().message();
      ASSERT_EQ(read->has_value(), !want.empty());
      if (!*read) continue;
      ASSERT_EQ((*read)->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(shown((**read)[i]), shown(want[i].second)) << paths[i].to_string();
      }
    }

    const auto bytes = v5::document::to_cbor_bytes(d);
    ASSERT_TRUE(bytes.has_value());
    const auto both = document::detail::slim_field_values(*bytes, field_paths);
    const auto indexed = document::detail::slim_field_values_indexed(*bytes, field_paths);
    ASSERT_EQ(both.has_value(), indexed.has_value());
    if (!both) continue;
    EXPECT_EQ(both->tombstone, indexed->tombstone);
    EXPECT_EQ(both->values, indexed->values);
  }
  // Both kinds are drawn often enough to count.
  EXPECT_GT(live, 100);
  EXPECT_GT(deleted, 20);
}

// The record damaged at `at` in the way of round `round`, one of three: one byte changed, the
// record cut short there, or a byte added at its end.
std::vector<std::uint8_t> damaged(std::vector<std::uint8_t> bytes, int round, std::size_t at, std::mt19937& rng) {
  switch (round % 3) {
    case 0: bytes[at] = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng)); break;
    case 1: bytes.resize(at); break;
    case 2: bytes.push_back(0x00); break;
  }
  return bytes;
}

// The walk that reads only the root member a path names answers as the decoded document does
// wherever it answers, and on damaged bytes as the table of all root members does wherever that
// answers with a value. Most paths of these documents are answered by it (the ones that hand over
// name a key with live variants of two types).
TEST(IndexKeysTest, OneMemberWalkAnswersAsTheFullRead) {
  using zql_shared::CrdtPath;
  using zql_shared::CrdtPathSegment;
  const std::vector<CrdtPath> paths = {
      {CrdtPathSegment{"a", std::nullopt}},
      {CrdtPathSegment{"b", std::nullopt}, CrdtPathSegment{"x", std::nullopt}},
      {CrdtPathSegment{"c", std::nullopt}, CrdtPathSegment{"x", std::nullopt}, CrdtPathSegment{"y", std::nullopt}},
      {CrdtPathSegment{"a", CrdtType::Counter}},
      {CrdtPathSegment{"b", CrdtType::Register}},
      {CrdtPathSegment{"c", CrdtType::Map}, CrdtPathSegment{"y", CrdtType::Register}},
      {CrdtPathSegment{"none", std::nullopt}},
      {CrdtPathSegment{"", std::nullopt}},
  };
  const auto none = zql_shared::CrdtMapRef::none();
  const auto rule = zql_shared::OnUnknownType::LatestVariant;
  // The table's answer: the record kept with its table of members.
  const auto from_table = [&](std::span<const std::uint8_t> bytes, const CrdtPath& path) {
    document::detail::slim_keep_listed(bytes);
    return document::detail::slim_materialize_crdt_path(bytes, path, none, rule);
  };
  int answered = 0, asked = 0, damaged_compared = 0;
  std::mt19937 rng(7);
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    const v5::document::Document d = RandomDocument(seed, seed % 2 == 0).make();
    const auto bytes = v5::document::to_cbor_bytes(d);
    ASSERT_TRUE(bytes.has_value());
    const document::Document decoded = stored(d, Form::Decoded);
    for (const auto& path : paths) {
      SCOPED_TRACE(path.front().key + "/" + std::to_string(path.size()));
      ++asked;
      const auto quick = document::detail::slim_root_member(*bytes, path, none, rule);
      if (!quick) continue;
      ++answered;
      const auto want = document::materialize_crdt_path(decoded, path, none, rule);
      ASSERT_TRUE(want.has_value()) << want.error().message();
      EXPECT_EQ(shown(*quick), shown(*want));
      const auto table = from_table(*bytes, path);
      ASSERT_TRUE(table.has_value() && table->has_value());
      EXPECT_EQ(shown(*quick), shown(**table));
    }
    for (int round = 0; round < 6 && !bytes->empty(); ++round) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes->size() - 1)(rng);
      const std::vector<std::uint8_t> broken = damaged(*bytes, round, at, rng);
      for (const auto& path : paths) {
        const auto quick = document::detail::slim_root_member(broken, path, none, rule);
        if (!quick) continue;
        const auto table = from_table(broken, path);
        if (!table || !*table) continue;
        ++damaged_compared;
        EXPECT_EQ(shown(*quick), shown(**table)) << "round " << round << " at " << at;
      }
    }
  }
  EXPECT_GT(answered, asked * 3 / 4);
  EXPECT_GT(damaged_compared, 100);
}

// A record written whole in one pass gives the bytes its table of members writes, on these
// documents and on damaged copies of them, with the keys declared as one kind, as another or not
// at all; and the one pass is what answers where the table answers.
TEST(IndexKeysTest, WholeRecordWrittenInOnePassAsFromItsTable) {
  zql_shared::CrdtTypeDef as_registers, as_others;
  for (const char* key : {"a", "b", "c"}) {
    as_registers.emplace(key, zql_shared::DeclaredCrdtType::reg());
  }
  as_others.emplace("a", zql_shared::DeclaredCrdtType::counter());
  as_others.emplace("b", zql_shared::DeclaredCrdtType::map({{"x", zql_shared::DeclaredCrdtType::reg()}}));
  const zql_shared::CrdtMapRef declared[] = {zql_shared::CrdtMapRef::none(), zql_shared::CrdtMapRef(as_registers),
                                             zql_shared::CrdtMapRef(as_others)};
  const Value id = Value::u64(7);
  // Both writers' answers: written or not, and the bytes.
  const auto both = [&](std::span<const std::uint8_t> bytes, zql_shared::CrdtMapRef types, const Value* with_id) {
    std::vector<std::uint8_t> whole = {0xee}, listed = {0xee};
    const bool by_pass = document::detail::slim_write_zql_object(bytes, types, with_id, whole);
    const bool by_table = document::detail::slim_write_zql_object_listed(bytes, types, with_id, listed);
    return std::pair(std::pair(by_pass, std::move(whole)), std::pair(by_table, std::move(listed)));
  };
  int written = 0, damaged_written = 0;
  std::mt19937 rng(11);
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    const auto bytes = v5::document::to_cbor_bytes(RandomDocument(seed, seed % 2 == 0).make());
    ASSERT_TRUE(bytes.has_value());
    // (The wide form: the record's actor, a byte string of 20 bytes, follows its key "a".)
    ASSERT_TRUE(seed % 2 != 0 || (bytes->size() > 4 && (*bytes)[3] == 0x54));
    for (const auto& types : declared) {
      const auto [pass, table] = both(*bytes, types, seed % 2 == 0 ? &id : nullptr);
      EXPECT_EQ(pass, table);
      written += pass.first;
    }
    for (int round = 0; round < 6 && !bytes->empty(); ++round) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes->size() - 1)(rng);
      const std::vector<std::uint8_t> broken = damaged(*bytes, round, at, rng);
      const auto [pass, table] = both(broken, declared[round % 3], nullptr);
      EXPECT_EQ(pass, table) << "round " << round << " at " << at;
      damaged_written += pass.first;
    }
  }
  // Deleted documents and keys with several live variants are left to the decoded document.
  EXPECT_GT(written, 300 * 3 / 2);
  EXPECT_GT(damaged_written, 100);
}

// A row written from a stored record, with the id given as its CBOR or as a value, is the object
// the decoded document writes: for values of every kind and head length, keys in and out of the
// result's order (around "_id" too), maps nested past the depth the pass lists, and maps of more
// members than a one-byte head counts; appended after what the buffer holds, which stays as it was
// where the record does not answer alone. An outside decoder sees each map's keys in byte order
// and, where no float stands, the very bytes it would write of what it read.
TEST(IndexKeysTest, RowsAreTheObjectsTheDecodedDocumentWrites) {
  using Ops = std::vector<MapFieldOp>;
  const auto deep = [](int levels) {
    Ops inner = {set_register("z", Value::u64(1)), set_register("a", Value("leaf"))};
    for (int i = 0; i < levels; ++i) inner = {update_map("m", std::move(inner)), set_register("k", Value::i64(-i))};
    return inner;
  };
  const auto many = [](int n, const char* prefix) {
    Ops ops;
    for (int i = 0; i < n; ++i) ops.push_back(set_register(prefix + std::to_string(i), Value::u64(i)));
    return ops;
  };
  struct Case {
    const char* what;
    Ops ops;
  };
  const Case cases[] = {
      {"integers at each head length",
       {set_register("a", Value::u64(0)), set_register("b", Value::u64(23)), set_register("c", Value::u64(24)),
        set_register("d", Value::u64(255)), set_register("e", Value::u64(256)), set_register("f", Value::u64(65535)),
        set_register("g", Value::u64(65536)), set_register("h", Value::u64(0xffff'ffffull)),
        set_register("i", Value::u64(0x1'0000'0000ull)), set_register("j", Value::u64(~std::uint64_t{0})),
        set_register("k", Value::i64(-1)), set_register("l", Value::i64(-24)), set_register("m", Value::i64(-25)),
        set_register("n", Value::i64(std::numeric_limits<std::int64_t>::min()))}},
      {"texts, simple values and arrays",
       {set_register("e", Value("")), set_register("t23", Value(std::string(23, 'x'))),
        set_register("t24", Value(std::string(24, 'y'))), set_register("t300", Value(std::string(300, 'z'))),
        set_register("u", Value("\xc3\xa9\xe2\x82\xac")), set_register("yes", Value(true)),
        set_register("no", Value(false)), set_register("nil", Value::null()),
        set_register("arr", json(R"(["a", 1, -2, [true, null, []], "b"])")), set_register("none", json("[]"))}},
      {"values written again", {set_register("f", Value::f64(2.5)), set_register("o", json(R"({"b": 1, "a": [2]})")),
                                set_register("p", Value::u64(3))}},
      {"keys of other lengths and bytes",
       {set_register("b", Value::u64(1)), set_register("aa", Value::u64(2)), set_register("a", Value::u64(3)),
        set_register("ab", Value::u64(4)), set_register("A", Value::u64(5)), set_register("~", Value::u64(6)),
        set_register("\xc3\xa9", Value::u64(7)), set_register("z", Value::u64(8)), set_register("", Value::u64(9))}},
      {"keys about the id's", {set_register("_", Value::u64(1)), set_register("_ic", Value::u64(2)),
                               set_register("_ie", Value::u64(3)), set_register("^", Value::u64(4))}},
      {"a body member under the id's key", {set_register("_id", Value("body")), set_register("a", Value::u64(1))}},
      {"nested maps", {update_map("addr", {set_register("zip", Value("Z")), set_register("floor", Value::u64(2))}),
                       update_map("empty", {set_register("gone", Value::u64(1))}), set_register("b", Value::u64(1))}},
      {"maps nested past the listed depth", deep(10)},
      {"maps nested just within it", deep(6)},
      {"a root of many members", many(30, "k")},
      {"a nested map of many members", {update_map("m", many(300, "n")), set_register("a", Value::u64(0))}},
      {"a counter beside registers", {increment("c", 1.5), set_register("a", Value::u64(0))}},
  };
  const Value ids[] = {Value::u64(7), Value("an id"), json(R"([1, "x"])"), Value::i64(-3)};
  const auto none = zql_shared::CrdtMapRef::none();
  const auto rule = zql_shared::OnUnknownType::LatestVariant;
  std::string rows;
  // The row of `d` for each id: the same bytes as the decoded document's, after a prefix.
  const auto check = [&](const v5::document::Document& d) {
    const document::Document decoded = stored(d, Form::Decoded);
    for (const Value& id_value : ids) {
      SCOPED_TRACE(types::to_json_string(id_value));
      const auto made = types::DocumentId::try_from_value(id_value);
      ASSERT_TRUE(made.has_value());
      const Value id = made->view().to_value();
      cbor::Writer want;
      ASSERT_TRUE(decoded.serialize_zql(want, none, rule, &id).has_value());
      std::vector<std::uint8_t> out = {0xee, 0xee};
      {
        cbor::Writer w(out, cbor::Writer::Cursor{});
        ASSERT_TRUE(document::write_zql_row(stored(d, Form::Slim), w, none, rule, *made).has_value());
      }
      ASSERT_GE(out.size(), 2u);
      EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 2), (std::vector<std::uint8_t>{0xee, 0xee}));
      const std::vector<std::uint8_t> row(out.begin() + 2, out.end());
      EXPECT_EQ(test_support::hex(row), test_support::hex(want.data()));
      rows += test_support::hex(row) + "\n";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Replica r(1);
    r.id = ActorId::from_siteid64_epoch64(0x7e99'5b94'd6ca'66c3, 0x629d'5171'0f5b'00d7);
    ASSERT_TRUE(r.local(0x01a2'd607'7862'0001, c.ops).has_value());
    if (std::string_view(c.what) == "nested maps") {
      // A nested map whose only member is gone: shown empty.
      ASSERT_TRUE(r.local(0x01a2'd607'7862'0002, {update_map("empty", {remove_all("gone")})}).has_value());
    }
    v5::document::Document d;
    d.actor_id = r.id;
    d.root = r.root;
    d.summary = r.summary;
    check(d);
  }
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    check(RandomDocument(seed, true).make());
  }
  const std::string script =
      "import sys, cbor2\n"
      "def ordered(v):\n"
      "    if isinstance(v, dict):\n"
      "        keys = [k.encode() for k in v]\n"
      "        return keys == sorted(keys) and all(ordered(x) for x in v.values())\n"
      "    if isinstance(v, list):\n"
      "        return all(ordered(x) for x in v)\n"
      "    return True\n"
      "def floats(v):\n"
      "    if isinstance(v, dict): return any(floats(x) for x in v.values())\n"
      "    if isinstance(v, list): return any(floats(x) for x in v)\n"
      "    return isinstance(v, float)\n"
      "for line in open(sys.argv[1]).read().split():\n"
      "    b = bytes.fromhex(line)\n"
      "    v = cbor2.loads(b)\n"
      "    print(isinstance(v, dict) and ordered(v) and (floats(v) or cbor2.dumps(v) == b))\n";
  const auto seen = test_support::run_python_over_lines(script, rows);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(std::ranges::count(rows, '\n')));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "True") << i;
}

// Where a register's value stands, an item the record walks refuse (ill-formed, or of a form
// they leave to the full read) is never passed over, in the steps that pass over a whole entry
// too: no member of the record is then read from the walk, and the record is not written whole.
TEST(IndexKeysTest, AnIllFormedRegisterValueIsNeverPassedOver) {
  using zql_shared::CrdtPathSegment;
  testing::Replica r(1);
  r.id = ActorId::from_siteid64_epoch64(0x7e99'5b94'd6ca'66c3, 0x629d'5171'0f5b'00d7);
  ASSERT_TRUE(r.local(0x01a2'd607'7862'0001, {set_register("a", Value(true)), set_register("b", Value::u64(100)),
                                              set_register("c", Value("x")), set_register("d", Value::u64(1000)),
                                              set_register("e", Value("y"))})
                  .has_value());
  v5::document::Document d;
  d.actor_id = r.id;
  d.root = r.root;
  d.summary = r.summary;
  const auto bytes = v5::document::to_cbor_bytes(d);
  ASSERT_TRUE(bytes.has_value());
  // The value of the register under the one-letter `key`: after the key, its entry's map head
  // and the entry's head of 42 bytes.
  const auto value_of = [&](char key) {
    const std::uint8_t entry[] = {0x61, static_cast<std::uint8_t>(key), 0xa2, 0x61, 0x64};
    const auto at = std::ranges::search(*bytes, entry);
    return at.empty() ? bytes->size() : static_cast<std::size_t>(at.begin() - bytes->begin()) + 3 + 42;
  };
  // 100 and 1000, of two and three bytes: each bad item takes the place of one of its length.
  // (Not the last member's: the one-member walk ends with the last key, not its entry.)
  const std::size_t two = value_of('b'), three = value_of('d');
  ASSERT_LT(three + 2, bytes->size());
  ASSERT_EQ(std::vector<std::uint8_t>(bytes->begin() + two, bytes->begin() + two + 2),
            (std::vector<std::uint8_t>{0x18, 100}));
  ASSERT_EQ(std::vector<std::uint8_t>(bytes->begin() + three, bytes->begin() + three + 3),
            (std::vector<std::uint8_t>{0x19, 0x03, 0xe8}));
  const auto none = zql_shared::CrdtMapRef::none();
  const auto rule = zql_shared::OnUnknownType::LatestVariant;
  const std::vector<CrdtPathSegment> paths[] = {{CrdtPathSegment{"a", std::nullopt}},
                                                {CrdtPathSegment{"c", std::nullopt}}};
  for (const auto& path : paths) ASSERT_TRUE(document::detail::slim_root_member(*bytes, path, none, rule).has_value());
  std::vector<std::uint8_t> whole;
  ASSERT_TRUE(document::detail::slim_write_zql_object(*bytes, none, nullptr, whole));
  struct Bad {
    const char* what;
    std::vector<std::uint8_t> item;
  };
  const Bad bad[] = {
      {"a one-byte simple value below 32", {0xf8, 0x10}},
      {"a reserved head", {0x1c, 0x00}},
      {"a simple head of reserved length", {0xfc, 0x00}},
      {"indefinite bytes", {0x5f, 0xff}},
      {"an indefinite text", {0x7f, 0xff}},
      {"an indefinite array", {0x9f, 0xff}},
      {"a tag", {0xc1, 0x00}},
      {"a text longer than the record", {0x79, 0xff}},
      {"an array holding a one-byte simple value below 32", {0x81, 0xf8, 0x10}},
      {"an array holding a reserved head", {0x81, 0x1c, 0x00}},
      {"an array holding indefinite bytes", {0x81, 0x5f, 0xff}},
      {"an array holding a tag", {0x82, 0x01, 0xc1}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    std::vector<std::uint8_t> broken = *bytes;
    std::ranges::copy(b.item, broken.begin() + (b.item.size() == 2 ? two : three));
    for (const auto& path : paths) EXPECT_FALSE(document::detail::slim_root_member(broken, path, none, rule).has_value());
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(document::detail::slim_write_zql_object(broken, none, nullptr, out));
    EXPECT_TRUE(out.empty());
  }
}

// A scan's store hands every row in one reused buffer, so the next row often lies where the last
// one did, with the same length. Rows read once each must still be walked to their one member;
// rows read again for more paths (a group's key and its aggregates) must turn the walk off.
TEST(IndexKeysTest, RowsInOneReusedBufferAreWalkedOnlyWhileReadOnce) {
  using zql_shared::CrdtPathSegment;
  const auto none = zql_shared::CrdtMapRef::none();
  const auto rule = zql_shared::OnUnknownType::LatestVariant;
  const std::vector<CrdtPathSegment> n = {CrdtPathSegment{"n", std::nullopt}};
  const std::vector<CrdtPathSegment> t = {CrdtPathSegment{"t", std::nullopt}};
  // n from 100 to 199 is written in two bytes, so every record has the same length.
  std::vector<std::vector<std::uint8_t>> records;
  for (int i = 100; i < 200; ++i) {
    auto d = v5::document::Document::from_actor_and_value(actor(1),
                                                          json(R"({"n": )" + std::to_string(i) + R"(, "t": "x"})"));
    ASSERT_TRUE(d.has_value());
    auto bytes = v5::document::to_cbor_bytes(*d);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), records.empty() ? bytes->size() : records.front().size());
    records.push_back(std::move(*bytes));
  }
  std::vector<std::uint8_t> buffer(records.front().size());
  // Each row copied into the buffer and read for `paths`; the rows walked, checking each answer.
  const auto scan = [&](std::span<const std::vector<CrdtPathSegment>> paths) {
    const std::uint64_t before = document::detail::slim_first_reads_walked();
    for (std::size_t row = 0; row < records.size(); ++row) {
      std::copy(records[row].begin(), records[row].end(), buffer.begin());
      for (const auto& path : paths) {
        const auto got = document::detail::slim_materialize_crdt_path(buffer, path, none, rule);
        EXPECT_TRUE(got.has_value() && got->has_value() && !(*got)->is_missing()) << row;
        if (&path.front() == &n.front() && got && *got && !(*got)->is_missing()) {
          EXPECT_EQ(types::to_json_string(*(*got)->opt()), std::to_string(100 + row));
        }
      }
    }
    return document::detail::slim_first_reads_walked() - before;
  };
  const std::vector<CrdtPathSegment> filter[] = {n};
  const std::vector<CrdtPathSegment> group[] = {n, t, n};
  // The habit follows the statements a thread runs, whatever ran on it before: rows read once
  // for a while are walked, rows read three times soon walk about one row in sixteen.
  for (int round = 0; round < 8; ++round) scan(filter);
  EXPECT_GE(scan(filter), records.size() * 15 / 16);
  scan(group);
  EXPECT_LE(scan(group), records.size() / 8);
  for (int round = 0; round < 8; ++round) scan(filter);
  EXPECT_GE(scan(filter), records.size() * 15 / 16);
}

}  // namespace
}  // namespace zelto::crdt::indexes::index_keys_test
