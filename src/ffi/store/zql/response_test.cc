#include "ffi/store/zql/response.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cbor/writer.h"
#include "crdt/document/document.h"
#include "ffi/frame/c_string_test_util.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_cbor.h"
#include "types/value/value_test_util.h"
#include "zql/value/item.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

using test_strings::take;

std::span<const std::uint8_t> bytes_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

slice_ref_uint8_t bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An item made through the exported function; the test fails when it is refused.
FfiQueryResultItem_t* item_from_json(std::string_view json) {
  auto r = zeltoffi_query_result_item_new(bytes_of(json));
  EXPECT_EQ(r.error, nullptr) << json;
  if (r.error != nullptr) zeltoffi_error_free(r.error);
  return r.value;
}

std::vector<std::uint8_t> take_bytes(slice_boxed_uint8_t b) {
  std::vector<std::uint8_t> out(b.ptr, b.ptr + b.len);
  zelto_c_bytes_free(b);
  return out;
}

// Python's equality takes 1 for 1.0 and 0.0 for -0.0; a host does not, so the outside checks
// compare kinds too.
constexpr std::string_view kSameKindPython =
    "def same(a, b):\n"
    "    if type(a) is not type(b): return False\n"
    "    if isinstance(a, float): return repr(a) == repr(b)\n"
    "    if isinstance(a, dict): return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)\n"
    "    if isinstance(a, list): return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))\n"
    "    return a == b\n";

// The items' CBOR and JSON against python3-cbor2 and Python's own JSON reader: both forms hold the
// object the host wrote, and the JSON is compact.
TEST(QueryResultItem, CborAndJsonAgreeWithPython) {
  const std::vector<std::string> inputs = {
      "{}",
      R"({"b": 1, "a": [true, null, "x\u00e9"], "nested": {"z": -5, "f": 1.5}})",
      R"(  {"_id": "abc", "big": 18446744073709551615, "neg": -9223372036854775808}  )",
      R"({"f": 40.0, "z": -0.0, "n": 40, "e": 1e16, "u53": 9007199254740993})",
  };
  for (const auto& json : inputs) {
    auto* item = item_from_json(json);
    ASSERT_NE(item, nullptr);
    const auto cbor = take_bytes(zeltoffi_query_result_item_cbor(item));
    const auto ours = take(zeltoffi_query_result_item_json(item));
    zeltoffi_query_result_item_free(item);
    const std::string script =
        "import sys, json, cbor2\n" + std::string(kSameKindPython) +
        "cbor_hex, ours, original = sys.argv[1], sys.argv[2], sys.argv[3]\n"
        "decoded = cbor2.loads(bytes.fromhex(cbor_hex))\n"
        "assert isinstance(decoded, dict), decoded\n"
        "want = json.loads(original)\n"
        "assert same(decoded, want), (decoded, want)\n"
        "assert same(json.loads(ours), want), (ours, want)\n"
        "assert json.dumps(json.loads(ours), separators=(',', ':'), ensure_ascii=False) == ours, ours\n"
        "print('ok')\n";
    const auto out = test_support::run_python(script, test_support::shell_quote(test_support::hex(cbor)) + " " +
                                                          test_support::shell_quote(ours) + " " +
                                                          test_support::shell_quote(json));
    EXPECT_EQ(out, "ok\n") << json;
  }
  auto* empty = item_from_json("{}");
  EXPECT_EQ(test_support::hex(take_bytes(zeltoffi_query_result_item_cbor(empty))), "a0");
  EXPECT_EQ(take(zeltoffi_query_result_item_json(empty)), "{}");
  zeltoffi_query_result_item_free(empty);
}

// A result row's numbers reach the host with their kind and every digit: the item's JSON is the
// value writer's text of each number, python3-cbor2 reads the item's CBOR and Python's JSON
// reader the item's JSON as that number of that kind, and the CBOR bytes are what cbor2 writes
// in its canonical form (shortest float that holds the value, shortest integer head).
TEST(QueryResultItem, RowNumbersKeepTheirKindAndDigits) {
  std::string lines;
  for (const auto& r : types::testing::number_texts()) {
    // NaN and the infinities have no CBOR a host can read back; they are not results here.
    if (std::string_view(r.json) == "null") continue;
    types::Value::Object o;
    o.emplace("v", r.value);
    o.emplace("a", types::Value::array(types::Value::Array{r.value}));
    o.emplace("o", types::Value::object(types::Value::Object{{"x", r.value}}));
    auto row = zql::value::Item::from_object(std::move(o));
    ASSERT_TRUE(row.has_value());
    const auto item = QueryResultItem::from_query_item(*row);
    ASSERT_TRUE(item.has_value()) << item.error().description();
    const std::string text = r.json;
    const auto written = (*item)->to_json();
    ASSERT_TRUE(written.has_value());
    const std::string& json = *written;
    EXPECT_EQ(json, R"({"a":[)" + text + R"(],"o":{"x":)" + text + R"(},"v":)" + text + "}");
    lines += test_support::hex((*item)->cbor()) + " " + test_support::hex(bytes_span(json)) + " " +
             test_support::hex(bytes_span(text)) + "\n";
  }
  const std::string script =
      "import sys, json, cbor2\n" + std::string(kSameKindPython) +
      "for line in open(sys.argv[1]):\n"
      "    cbor_hex, json_hex, text_hex = line.split()\n"
      "    number = json.loads(bytes.fromhex(text_hex).decode())\n"
      "    want = {'a': [number], 'o': {'x': number}, 'v': number}\n"
      "    cbor = bytes.fromhex(cbor_hex)\n"
      "    if not same(cbor2.loads(cbor), want): print('cbor reads', cbor2.loads(cbor), 'want', want)\n"
      "    if cbor != cbor2.dumps(want, canonical=True): print('cbor bytes', cbor_hex, 'want', want)\n"
      "    text = bytes.fromhex(json_hex).decode()\n"
      "    if not same(json.loads(text), want): print('json reads', text, 'want', want)\n"
      "print('ok')\n";
  test_support::TempDir tmp("zelto-item-numbers");
  const std::string path = tmp.file("items.txt").string();
  test_support::write_file(path, lines);
  EXPECT_EQ(test_support::run_python(script, test_support::shell_quote(path)), "ok\n");
}

TEST(QueryResultItem, JsonThatIsNotOneObjectIsRefused) {
  struct Row {
    std::string text;
    FfiErrorCode_t code;
  };
  const std::vector<Row> rows = {
      {"[1, 2]", FFI_ERROR_CODE_VALIDATION_NOT_A_MAP},
      {"\"text\"", FFI_ERROR_CODE_VALIDATION_NOT_A_MAP},
      {"{\"a\": 1", FFI_ERROR_CODE_VALIDATION_INVALID_JSON},
      {"{} x", FFI_ERROR_CODE_VALIDATION_INVALID_JSON},
      {"", FFI_ERROR_CODE_VALIDATION_INVALID_JSON},
      {std::string("{}\0{}", 5), FFI_ERROR_CODE_VALIDATION_INVALID_JSON},
  };
  for (const auto& row : rows) {
    auto r = zeltoffi_query_result_item_new(bytes_of(row.text));
    ASSERT_NE(r.error, nullptr) << row.text;
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(zeltoffi_error_code(r.error), row.code) << row.text;
    const auto description = take(zeltoffi_error_description(r.error));
    if (row.code == FFI_ERROR_CODE_VALIDATION_NOT_A_MAP) {
      EXPECT_EQ(description, "<validation> Expected a map.");
    } else {
      EXPECT_EQ(description.rfind("<validation> Expected valid JSON. ", 0), 0u) << description;
    }
    zeltoffi_error_free(r.error);
  }
  // A C string passed with its terminator counts as the text alone.
  const char with_nul[] = "{\"k\":1}";
  auto r = zeltoffi_query_result_item_new({reinterpret_cast<const std::uint8_t*>(with_nul), sizeof with_nul});
  ASSERT_EQ(r.error, nullptr);
  EXPECT_EQ(take(zeltoffi_query_result_item_json(r.value)), "{\"k\":1}");
  zeltoffi_query_result_item_free(r.value);
}

// Results keep what evaluation made: NaN and the infinities read back from the item's CBOR and
// show as null in its JSON, finite extremes exactly (Python reads the same doubles back), and
// python3-cbor2 reads the CBOR as the same numbers.
TEST(QueryResultItem, NonFiniteAndExtremeNumbersReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  types::Value::Object row;
  row.insert_or_assign("nan", types::Value(std::numeric_limits<double>::quiet_NaN()));
  row.insert_or_assign("inf", types::Value(inf));
  row.insert_or_assign("ninf", types::Value(-inf));
  row.insert_or_assign("tiny", types::Value(4.9e-324));
  row.insert_or_assign("min_normal", types::Value(2.2250738585072014e-308));
  row.insert_or_assign("max", types::Value(-1.7976931348623157e308));
  row.insert_or_assign("big", types::Value::u64(9223372036854775808ull));
  row.insert_or_assign("nested", types::Value::array({types::Value(inf), types::Value(0.1)}));
  auto item = zql::value::Item::from_object(row);
  ASSERT_TRUE(item.has_value());
  auto made = QueryResultItem::from_query_item(*item);
  ASSERT_TRUE(made.has_value()) << made.error().description();
  auto* handle = std::move(*made).into_c();
  const auto cbor = take_bytes(zeltoffi_query_result_item_cbor(handle));
  const auto json = take(zeltoffi_query_result_item_json(handle));
  zeltoffi_query_result_item_free(handle);
  const auto out = test_support::run_python(
      "import sys, json, math, cbor2\n"
      "ours, c = json.loads(sys.argv[1]), cbor2.loads(bytes.fromhex(sys.argv[2]))\n"
      "assert ours == {'nan': None, 'inf': None, 'ninf': None, 'tiny': 5e-324,\n"
      "                'min_normal': 2.2250738585072014e-308, 'max': -1.7976931348623157e308,\n"
      "                'big': 9223372036854775808, 'nested': [None, 0.1]}, ours\n"
      "assert math.isnan(c['nan']) and c['inf'] == math.inf and c['ninf'] == -math.inf, c\n"
      "assert c['tiny'] == 5e-324 and c['nested'] == [math.inf, 0.1], c\n"
      "print('ok')\n",
      test_support::shell_quote(json) + " " + test_support::hex(cbor));
  EXPECT_EQ(out, "ok\n") << json;
}

// A row that cannot be handed out fails its statement: one nested deeper than the value reader
// reads, and one whose stored document does not decode.
TEST(QueryResultItem, RowsThatCannotBeHandedOutAreErrors) {
  // A row of `levels` arrays or maps open at once: maps or arrays around a number or, counted
  // among the levels, an empty container innermost.
  enum class Inner { Number, EmptyArray, EmptyMap };
  auto nested = [](std::size_t levels, bool arrays, Inner inner) {
    types::Value v = inner == Inner::Number       ? types::Value::u64(1)
                     : inner == Inner::EmptyArray ? types::Value::array()
                                                  : types::Value::object();
    const std::size_t wraps = levels - (inner == Inner::Number ? 1 : 2);
    for (std::size_t i = 0; i < wraps; ++i) {
      if (arrays) {
        types::Value::Array a;
        a.push_back(types::Value::u64(0));
        a.push_back(std::move(v));
        v = types::Value::array(std::move(a));
      } else {
        types::Value::Object o;
        o.insert_or_assign("a", std::move(v));
        v = types::Value::object(std::move(o));
      }
    }
    types::Value::Object row;
    row.insert_or_assign("a", std::move(v));
    return *zql::value::Item::from_object(std::move(row));
  };
  // The same row as a read writes it for a host, whose block the item takes over: with the
  // nesting its writer knew, and without.
  auto written = [&](std::size_t levels, bool arrays, Inner inner, bool nesting_known) {
    cbor::Writer w;
    EXPECT_TRUE(nested(levels, arrays, inner).serialize_value(w));
    const std::optional<std::size_t> open = nesting_known ? std::optional<std::size_t>(levels) : std::nullopt;
    return zql::value::Item::new_written(types::DocumentId::from_trusted_str("w"), w.data(), open);
  };
  for (const bool arrays : {false, true}) {
    for (const Inner inner : {Inner::Number, Inner::EmptyArray, Inner::EmptyMap}) {
      SCOPED_TRACE(::testing::Message() << "arrays " << arrays << ", innermost " << static_cast<int>(inner));
      EXPECT_TRUE(QueryResultItem::from_query_item(nested(127, arrays, inner)).has_value());
      auto deep = QueryResultItem::from_query_item(nested(128, arrays, inner));
      ASSERT_FALSE(deep.has_value());
      EXPECT_EQ(deep.error().code(), FfiErrorCode::ValidationDepthLimitExceeded);
      for (const bool known : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "written, nesting known " << known);
        EXPECT_TRUE(QueryResultItem::from_query_item(written(127, arrays, inner, known)).has_value());
        auto deep_written = QueryResultItem::from_query_item(written(128, arrays, inner, known));
        ASSERT_FALSE(deep_written.has_value());
        EXPECT_EQ(deep_written.error().code(), FfiErrorCode::ValidationDepthLimitExceeded);
      }
    }
  }

  crdt::document::DocTLVMarker garbage{crdt::document::DocTLVMarker::Kind::Slim,
                                       tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Slim, {tlv::TypeTag::CBOR},
                                                tlv::Value(std::vector<std::uint8_t>{0xa1, 0x61}))};
  auto broken = crdt::document::Document::from_stored_member(crdt::CRDTVersion::V6, std::move(garbage), std::nullopt);
  // The row of SELECT *: the document itself, written from its stored member.
  auto row = zql::value::Item::new_from_document(types::DocumentId::from_trusted_str("x"), std::string(zql::value::kUnnested),
                                                 std::move(broken), {},
                                                 zql_shared::OnUnknownType::Register);
  auto unreadable = QueryResultItem::from_query_item(row);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code(), FfiErrorCode::Crdt);
}

// A written row handed out takes its block with it: the item outlives the row and every other
// holder, and gives the host the row's bytes, their map and its JSON.
TEST(QueryResultItem, AWrittenRowIsHandedOutAsItsBytes) {
  const std::string json = R"({"_id":"w","a":[1,{"b":"t"}],"z":null})";
  cbor::Writer w;
  types::write_cbor(w, *types::Value::from_json_str(json));
  const std::vector<std::uint8_t> bytes(w.data().begin(), w.data().end());
  FfiQueryResultItem_t* handle = nullptr;
  {
    auto row = zql::value::Item::new_written(types::DocumentId::from_trusted_str("w"), bytes, 3);
    const auto copy = row;
    auto made = QueryResultItem::from_query_item(std::move(row));
    ASSERT_TRUE(made.has_value()) << made.error().description();
    EXPECT_TRUE(row.written().empty());
    EXPECT_EQ(std::vector<std::uint8_t>(copy.written().begin(), copy.written().end()), bytes);
    handle = std::move(*made).into_c();
  }
  EXPECT_EQ(take_bytes(zeltoffi_query_result_item_cbor(handle)), bytes);
  EXPECT_EQ(take(zeltoffi_query_result_item_json(handle)), json);
  zeltoffi_query_result_item_free(handle);
}

struct CollectingHasher {
  std::vector<std::uint8_t> stream;
  void update(std::span<const std::uint8_t> s) { stream.insert(stream.end(), s.begin(), s.end()); }
};

TEST(QueryResultItem, EqualMapsHashEquallyWhateverTheirText) {
  auto a = QueryResultItem::from_json(bytes_span(R"({"x": 1, "y": [2, "z"]})"));
  auto b = QueryResultItem::from_json(bytes_span(R"( {"y":[2,"z"],"x":1} )"));
  auto c = QueryResultItem::from_json(bytes_span(R"({"x": 2, "y": [2, "z"]})"));
  ASSERT_TRUE(a && b && c);
  CollectingHasher ha, hb, hc;
  (*a)->hash(ha);
  (*b)->hash(hb);
  (*c)->hash(hc);
  EXPECT_EQ(ha.stream, hb.stream);
  EXPECT_NE(ha.stream, hc.stream);
  // The object variant's number comes first.
  ASSERT_GE(ha.stream.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(ha.stream.begin(), ha.stream.begin() + 8), std::vector<std::uint8_t>(8, 0));
}

FfiQueryResult_t* result_with(std::vector<std::string> rows, std::vector<types::DocumentId> ids,
                              std::optional<runtime::watch::Receiver<std::uint64_t>> commit) {
  QueryResult r;
  for (const auto& row : rows) {
    auto item = QueryResultItem::from_json(bytes_span(row));
    EXPECT_TRUE(item.has_value());
    r.items.push_back(std::move(*item));
  }
  for (const auto& id : ids) r.mutated_document_ids.push_back(FfiId::from(id));
  if (commit) r.commit_id.emplace(std::move(*commit));
  return QueryResult::into_c(std::move(r));
}

TEST(QueryResult, ItemsOutliveTheResultThatGaveThem) {
  auto* result = result_with({R"({"a":1})", R"({"a":2})"}, {}, std::nullopt);
  ASSERT_EQ(zeltoffi_query_result_item_count(result), 2u);
  auto* second = zeltoffi_query_result_item_at(result, 1);
  auto* again = zeltoffi_query_result_item_at(result, 1);
  zeltoffi_query_result_free(result);
  EXPECT_EQ(take(zeltoffi_query_result_item_json(second)), R"({"a":2})");
  zeltoffi_query_result_item_free(second);
  EXPECT_EQ(take(zeltoffi_query_result_item_json(again)), R"({"a":2})");
  zeltoffi_query_result_item_free(again);
  zeltoffi_query_result_free(nullptr);
  zeltoffi_query_result_item_free(nullptr);
}

TEST(QueryResult, AnIndexPastTheEndReadsNothing) {
  auto* result = result_with({"{}"}, {}, std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zeltoffi_query_result_item_at(result, 1), nullptr);
  const auto id = zeltoffi_query_result_mutated_document_id_at(result, 0);
  const auto said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(id.len, 0u);
  zelto_c_bytes_free(id);
  EXPECT_NE(said.find("Encountered invalid bit-pattern for field `.index`"), std::string::npos) << said;
  zeltoffi_query_result_free(result);
}

// Mutated ids reach the host as the CBOR inside the id's envelope, which python3-cbor2 reads back
// as the id's value.
TEST(QueryResult, MutatedIdsAreTheirCbor) {
  auto text_id = types::DocumentId::from_trusted_str("abc");
  auto object_id = types::DocumentId::try_from_value(*types::Value::from_json_str(R"({"a":1,"b":"x"})"));
  ASSERT_TRUE(object_id.has_value());
  auto* result = result_with({}, {text_id, *object_id}, std::nullopt);
  ASSERT_EQ(zeltoffi_query_result_mutated_document_id_count(result), 2u);
  const auto first = take_bytes(zeltoffi_query_result_mutated_document_id_at(result, 0));
  const auto second = take_bytes(zeltoffi_query_result_mutated_document_id_at(result, 1));
  zeltoffi_query_result_free(result);
  const auto out = test_support::run_python(
      "import sys, json, cbor2\n"
      "print(json.dumps([cbor2.loads(bytes.fromhex(h)) for h in sys.argv[1:]], sort_keys=True))\n",
      test_support::hex(first) + " " + test_support::hex(second));
  EXPECT_EQ(out, "[\"abc\", {\"a\": 1, \"b\": \"x\"}]\n");
}

TEST(QueryResult, CommitIdFollowsTheWatch) {
  auto* none = result_with({}, {}, std::nullopt);
  EXPECT_FALSE(zeltoffi_query_result_has_commit_id(none));
  EXPECT_EQ(zeltoffi_query_result_commit_id(none), 0u);
  zeltoffi_query_result_free(none);

  auto* committed = result_with({}, {}, QueryResult::committed(42));
  EXPECT_TRUE(zeltoffi_query_result_has_commit_id(committed));
  EXPECT_EQ(zeltoffi_query_result_commit_id(committed), 42u);
  zeltoffi_query_result_free(committed);

  // A write not committed yet: 0 until its sender publishes the commit id.
  auto [sender, receiver] = runtime::watch::channel<std::uint64_t>(0);
  auto* pending = result_with({}, {}, std::move(receiver));
  EXPECT_FALSE(zeltoffi_query_result_has_commit_id(pending));
  EXPECT_EQ(zeltoffi_query_result_commit_id(pending), 0u);
  sender.send_replace(7);
  EXPECT_TRUE(zeltoffi_query_result_has_commit_id(pending));
  EXPECT_EQ(zeltoffi_query_result_commit_id(pending), 7u);
  zeltoffi_query_result_free(pending);
}

}  // namespace
}  // namespace zelto::ffi
