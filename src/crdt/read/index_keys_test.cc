#include "crdt/read/index_keys.h"

#include <gtest/gtest.h>

#include "crdt/archived/archived_document.h"
#include "crdt/crdt_test_util.h"
#include "crdt/map/map_test_util.h"
#include "cbor/writer.h"
#include "crdt/records/v5_records.h"
#include "logging/test_sink.h"
#include "types/ids/document_id.h"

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

// The stored-document reader gives the pairs' values, and nothing where they are none.
void expect_reader_agrees(const v5::document::Document& d, Form form, const Value& id, std::vector<IndexPath> paths) {
  const auto pairs = LatestVariantExtractor::for_doc(stored(d, form), id, paths);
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

// A slim member whose root cannot say whether the document is deleted gives no index values, and
// the line that says so names the error's kind only: the error's text quotes the stored bytes,
// here a document's field value where a removal dot belongs.
TEST(IndexKeysTest, UnreadableTombstoneStateIsLoggedWithoutTheStoredBytes) {
  const std::string secret = "value-of-a-field-0b2e";
  cbor::Writer w;
  w.map(3);
  w.text("a");
  ASSERT_TRUE(write_cbor(w, actor(1)).has_value());
  w.text("v");
  ASSERT_TRUE(write_cbor(w, Summary{{actor(1), 5}}).has_value());
  w.text("r");
  w.map(2);
  w.text("d");
  w.array(1);
  ASSERT_TRUE(write_cbor(w, Dot(actor(1), 5)).has_value());
  w.text("t");
  w.map(1);
  w.text("r");
  w.array(1);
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

}  // namespace
}  // namespace zelto::crdt::indexes::index_keys_test
