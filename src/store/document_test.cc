// The store document: stored rows, reads by path and type, `_id`, writes, copy on write, and the
// keys changed between two states.
#include "store/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "crdt/causal/actor_id.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::store::document {
namespace {

using types::DocumentId;
using types::Value;
using Bytes = std::vector<std::uint8_t>;

// The epoch is fixed, so the same number gives the same actor in every test.
crdt::ActorId actor(std::uint64_t n) { return crdt::ActorId::from_siteid64_epoch64(n, 1); }

// A text that does not parse fails the test but still gives a null value, so the test runs on to
// its own checks.
Value json(std::string_view text) {
  auto v = Value::from_json_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

DocumentId id_of(std::string_view json_text) {
  auto id = DocumentId::try_from_value(json(json_text));
  EXPECT_TRUE(id.has_value()) << json_text;
  return *id;
}

// The id is given as JSON, so a string id carries its own quotes: R"("k")" is the id k. Documents
// are written by actor 1 unless a test asks for another.
Document doc(std::string_view id_json, std::string_view body, std::uint64_t who = 1) {
  auto d = Document::new_with(id_of(id_json), actor(who), json(body));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

Bytes row_of(const Document& d, bool arkv = false) {
  auto b = d.serialize_latest_version_state(arkv);
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

// The untyped value at a path (what a host reads with the Any path type).
std::optional<Value> plain(const Document& d, std::string_view path) {
  // An error and a missing value look alike here; tests that care about the difference call
  // get_with_path_type themselves.
  auto r = d.get_with_path_type(path, PathType::Any);
  return r ? *r : std::nullopt;
}

// Reads both ways, keeping the decoded document and not keeping it, and requires the same answer,
// so each check made through this helper covers both forms. An error from either fails the test,
// which is why failing walks into `_id` are tested without it.
std::optional<Value> typed(const Document& d, std::string_view path, PathType t) {
  auto r = d.get_with_path_type(path, t);
  EXPECT_TRUE(r.has_value()) << path;
  auto transient = d.get_with_path_type_transient(path, t);
  EXPECT_TRUE(transient.has_value()) << path;
  if (!r || !transient) return std::nullopt;
  EXPECT_EQ(*r, *transient) << path;
  return *r;
}

TEST(StoreDocumentTypes, ConversionTable) {
  using types::CrdtType;
  const NodeKind plain = NodeKind::plain_value();
  const double two64 = 18446744073709551616.0;
  struct Row {
    const char* name;
    Value value;
    NodeKind kind;
    PathType type;
    std::optional<Value> expected;
  };
  // Each row is one call of get_with_type. An empty `expected` means that the value has no such
  // form. The rows on node types show that `kind` decides and not the value: the same 4.0 is
  // accepted or refused by its kind alone.
  const Row rows[] = {
      {"string as string", Value("x"), plain, PathType::String, Value("x")},
      {"number as string", Value(1), plain, PathType::String, std::nullopt},
      {"float is a number", Value(1.5), plain, PathType::Number, Value(1.5)},
      {"negative is a number", Value(-2), plain, PathType::Number, Value(-2)},
      {"bool is no number", Value(true), plain, PathType::Number, std::nullopt},
      {"u64 as int", Value::u64(7), plain, PathType::Int, Value::u64(7)},
      {"i64 as int", Value(-7), plain, PathType::Int, Value(-7)},
      {"-3.0 as int", Value(-3.0), plain, PathType::Int, Value::i64(-3)},
      {"2^64 as int saturates", Value(two64), plain, PathType::Int, Value::u64(UINT64_MAX)},
      {"1e300 as int", Value(1e300), plain, PathType::Int, std::nullopt},
      {"3.5 as int", Value(3.5), plain, PathType::Int, std::nullopt},
      {"-1 as uint", Value(-1), plain, PathType::UInt, std::nullopt},
      {"3.0 as uint", Value(3.0), plain, PathType::UInt, Value::u64(3)},
      {"3.5 as uint", Value(3.5), plain, PathType::UInt, std::nullopt},
      {"-0.0 as uint", Value(-0.0), plain, PathType::UInt, Value::u64(0)},
      {"non-negative i64 as uint", Value::i64(5), plain, PathType::UInt, Value::u64(5)},
      {"u64 max as float", Value::u64(UINT64_MAX), plain, PathType::Float, Value(two64)},
      {"i64 as double", Value(-2), plain, PathType::Double, Value(-2.0)},
      {"string as float", Value("1"), plain, PathType::Float, std::nullopt},
      {"bool", Value(false), plain, PathType::Bool, Value(false)},
      {"null", Value(), plain, PathType::Null, Value()},
      {"string as null", Value("null"), plain, PathType::Null, std::nullopt},
      {"object", json(R"({"a":1})"), plain, PathType::Object, json(R"({"a":1})")},
      {"array", json("[1]"), plain, PathType::Array, json("[1]")},
      {"array as object", json("[1]"), plain, PathType::Object, std::nullopt},
      {"any", Value("y"), plain, PathType::Any, Value("y")},
      {"counter node", Value(4.0), NodeKind::crdt(CrdtType::Counter), PathType::Counter, Value(4.0)},
      {"register node as counter", Value(4.0), NodeKind::crdt(CrdtType::Register), PathType::Counter, std::nullopt},
      {"plain value as register", Value(4.0), plain, PathType::Register, std::nullopt},
      {"register node", Value(4.0), NodeKind::crdt(CrdtType::Register), PathType::Register, Value(4.0)},
      {"attachment node", json("{}"), NodeKind::crdt(CrdtType::Attachment), PathType::Attachment, json("{}")},
      {"map node", json("{}"), NodeKind::crdt(CrdtType::Map), PathType::Map, json("{}")},
      {"stcounter is no counter", Value(1.0), NodeKind::crdt(CrdtType::StCounter), PathType::Counter, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = get_with_type(row.value, row.kind, row.type);
    // Presence is compared with ASSERT, because the checks below dereference both sides.
    ASSERT_EQ(got.has_value(), row.expected.has_value());
    if (got) {
      // The kind is checked beside the value, so a number that is right but held in the wrong
      // representation, such as a float 3 where an unsigned 3 is due, shows up as such.
      EXPECT_EQ(got->kind(), row.expected->kind());
      EXPECT_EQ(*got, *row.expected);
    }
  }
  // 14 is the last valid code and 15 the first invalid one, which pins the bound in
  // path_type_from_u8.
  EXPECT_EQ(path_type_from_u8(14), PathType::Map);
  EXPECT_EQ(path_type_from_u8(15), std::nullopt);
}

TEST(StoreDocumentTypes, FloatConversions) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double sub = std::numeric_limits<double>::denorm_min();
  // Neither conversion has an answer for these. The smallest subnormal stands for numbers that are
  // not zero but far below 1, and 1e300 is integral but far out of range.
  for (double x : {nan, inf, -inf, sub, -sub, 0.5, -0.5, 1e300, -1e300}) {
    EXPECT_EQ(try_float_to_integer(x), std::nullopt) << x;
    EXPECT_EQ(try_float_to_unsigned_integer(x), std::nullopt) << x;
  }
  EXPECT_EQ(try_float_to_integer(0.0), Value::u64(0));
  // Negative zero must not take the signed branch; it gives the same unsigned 0 as the positive
  // one.
  EXPECT_EQ(try_float_to_integer(-0.0), Value::u64(0));
  // The lower bound itself is still in range, and the next check steps one double further to show
  // where the range ends.
  EXPECT_EQ(try_float_to_integer(-9223372036854775808.0), Value::i64(INT64_MIN));
  EXPECT_EQ(try_float_to_integer(-9223372036854777856.0), std::nullopt);  // next double below -2^63
  EXPECT_EQ(try_float_to_integer(18446744073709551616.0), Value::u64(UINT64_MAX));
  EXPECT_EQ(try_float_to_integer(18446744073709555712.0), std::nullopt);  // next double above 2^64
  EXPECT_EQ(try_float_to_unsigned_integer(-0.0), 0u);
  EXPECT_EQ(try_float_to_unsigned_integer(-1.0), std::nullopt);
  EXPECT_EQ(try_float_to_unsigned_integer(18446744073709551616.0), UINT64_MAX);
  // 2^53 + 1 has no double of its own, so the literal is already rounded to 2^53 before the call,
  // and the conversion returns that number exactly.
  EXPECT_EQ(try_float_to_unsigned_integer(9007199254740993.0), 9007199254740992u);
}

TEST(StoreDocument, ReadsTheIdPseudoField) {
  // The field `_idx` is there to show that sharing the first three letters with `_id` is not
  // enough to be answered from the id.
  Document by_string = doc(R"("abc")", R"({"_idx": 3, "n": 1})");
  EXPECT_EQ(typed(by_string, "_id", PathType::String), Value("abc"));
  EXPECT_EQ(typed(by_string, "_id", PathType::Int), std::nullopt);
  EXPECT_EQ(by_string.get_value("_id"), Value("abc"));
  // Letters after "_id" make an ordinary field.
  EXPECT_EQ(typed(by_string, "_idx", PathType::Int), Value::u64(3));

  // An object id makes paths below `_id` meaningful, both by key and by array index.
  Document by_object = doc(R"({"a": 5, "b": [10, 20]})", R"({"n": 1})");
  EXPECT_EQ(typed(by_object, "_id.a", PathType::Int), Value::u64(5));
  EXPECT_EQ(typed(by_object, "_id.b[1]", PathType::UInt), Value::u64(20));
  EXPECT_EQ(typed(by_object, "_id", PathType::Object), json(R"({"a": 5, "b": [10, 20]})"));
  // A sub-path the id lacks is the cursor's error for reads by type, and no value otherwise.
  auto missing = by_object.get_with_path_type("_id.c", PathType::Any);
  // The error is dereferenced next, so the test has to stop here if the read succeeded.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), crdt::ErrorKind::DoesNotExist);
  // The transient form must fail in the same way; the typed helper cannot be used, as it expects
  // success.
  EXPECT_FALSE(by_object.get_with_path_type_transient("_id.c", PathType::Any).has_value());
  EXPECT_EQ(by_object.get_value("_id.c"), std::nullopt);
  EXPECT_EQ(by_object.get_value("_id.a"), Value::u64(5));
}

TEST(StoreDocument, ReadsByPathAndType) {
  Document d = doc(R"("k")", R"({"a": {"b": 2.0}, "s": "t"})");
  // The body has no "c", so the increment also creates the counter node that the reads below need.
  ASSERT_TRUE(d.increment_pn_counter("c", 4.0).has_value());
  // The root carries the id.
  auto root = typed(d, "", PathType::Object);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root->get_field("_id"), Value("k"));
  EXPECT_EQ(*root->get_field("s"), Value("t"));
  // An empty path is both an Object, by its value, and a Map, by its node kind.
  EXPECT_TRUE(typed(d, "", PathType::Map).has_value());
  // The stored value is the float 2.0: Int converts it to an unsigned 2, while Register on the
  // next line checks only the node and returns the float unchanged.
  EXPECT_EQ(typed(d, "a.b", PathType::Int), Value::u64(2));
  EXPECT_EQ(typed(d, "a.b", PathType::Register), Value(2.0));
  // The number sits in a register, so Counter refuses it; the counter "c" is refused as a Register
  // in the same way.
  EXPECT_EQ(typed(d, "a.b", PathType::Counter), std::nullopt);
  EXPECT_EQ(typed(d, "c", PathType::Counter), Value(4.0));
  EXPECT_EQ(typed(d, "c", PathType::Register), std::nullopt);
  EXPECT_EQ(typed(d, "a", PathType::Map), json(R"({"b": 2.0})"));  // nested objects are maps
  EXPECT_EQ(typed(d, "a", PathType::Register), std::nullopt);
  // The typed form of a register keeps its type marker; the untyped one is the plain value.
  ASSERT_TRUE(d.get_value("s").has_value());
  EXPECT_EQ(*d.get_value("s")->get_field("_value"), Value("t"));
  EXPECT_EQ(typed(d, "nowhere", PathType::Any), std::nullopt);
  EXPECT_EQ(typed(d, "a..", PathType::Any), std::nullopt);  // does not parse
  EXPECT_EQ(plain(d, "s"), Value("t"));

  // The helper behind most of these checks does not reach this method, so the id and a counter
  // value are checked on it directly.
  Value whole = d.to_untyped_value_with_id_transient();
  EXPECT_EQ(*whole.get_field("_id"), Value("k"));
  EXPECT_EQ(*whole.get_field("c"), Value(4.0));
}

TEST(StoreDocument, WritesRefuseTheId) {
  Document d = doc(R"("k")", R"({"a": 1})");
  // The encoded state is kept to show after the loop that no refused write left a trace in it.
  const Bytes before = row_of(d);
  struct Case {
    const char* name;
    std::function<std::expected<void, Error>(Document&)> write;
    std::string_view reason;
  };
  const Case cases[] = {
      {"update", [](Document& x) { return x.update_at("_id", Value(2)); }, kUpdateIdReason},
      {"remove", [](Document& x) { return x.remove("_id"); }, kRemoveIdReason},
      {"increment", [](Document& x) { return x.increment_pn_counter("_id", 1.0); }, kIncrementIdReason},
  };
  // The same document goes through all three refusals, so a change left behind by one would show
  // in the checks of the next or in the final comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.write(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidPointer);
    EXPECT_EQ(r.error().message(), "Invalid pointer: _id. Reason: " + std::string(c.reason));
    // A refused pointer is the store's own error: it has no CRDT error to hand on, even though a
    // CRDT refusal triggered it.
    EXPECT_EQ(r.error().source(), nullptr);
    EXPECT_EQ(plain(d, "a"), Value::u64(1));
    EXPECT_EQ(d.get_value("_id"), Value("k"));
  }
  // Equal bytes are a stronger check than equal values, since they would also reveal a change in
  // the CRDT's bookkeeping that was encoded.
  EXPECT_EQ(row_of(d), before);

  // Other CRDT refusals are CRDT errors with their source.
  ASSERT_TRUE(d.update_at("a", Value(5)).has_value());
  // "a" holds the number 5, so indexing into it is refused for a reason that has nothing to do
  // with `_id`.
  auto bad = d.update_at("a[0]", Value(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::CRDTError);
  ASSERT_NE(bad.error().source(), nullptr);
  // For a CRDTError the store adds no words of its own, so both messages must be the same.
  EXPECT_EQ(bad.error().source()->message(), bad.error().message());
}

TEST(StoreDocument, StoredRowsRoundTrip) {
  // Both encodings of the row have to read back alike.
  for (bool arkv : {false, true}) {
    SCOPED_TRACE(arkv);
    Document d = doc(R"("k")", R"({"a": {"b": [1, 2]}, "s": "t"})");
    Bytes row = row_of(d, arkv);
    auto back = Document::from_raw_data(id_of(R"("k")"), row, crdt::CRDTVersion::V6);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Same size, so the vector overwrites its buffer in place. A document that still pointed into
    // it would read zeros in the checks below, which are the first reads made from it.
    row.assign(row.size(), 0);  // the document keeps its own bytes
    EXPECT_EQ(plain(*back, "s"), Value("t"));
    EXPECT_EQ(typed(*back, "a.b", PathType::Array), json("[1, 2]"));
    EXPECT_EQ(back->crdt().version(), crdt::CRDTVersion::V6);
  }
}

TEST(StoreDocument, RefreshFromRowRecognisesAnUnchangedRow) {
  Document d = doc(R"("k")", R"({"n": 1})");
  const Bytes first = row_of(d);
  auto cached = Document::from_raw_data(d.id(), first, std::nullopt);
  ASSERT_TRUE(cached.has_value());
  Document handed_out = *cached;  // shares the state, as a cache's clients do
  ASSERT_TRUE(cached->shares_crdt());
  // The unchanged row must be recognised even though the state is shared and has not been decoded
  // yet.
  EXPECT_EQ(cached->update_from_raw_data(first), false);
  EXPECT_TRUE(cached->shares_crdt());  // nothing was copied for an unchanged row
  // Shows that the row was recognised by its hash alone: reading any value would have decoded the
  // state.
  EXPECT_FALSE(cached->crdt().is_decoded());

  ASSERT_TRUE(d.update_at("n", Value(2)).has_value());
  const Bytes second = row_of(d);
  // The state is shared with `handed_out` at this point, so this takes the way that replaces the
  // share and does not touch the old state.
  EXPECT_EQ(cached->update_from_raw_data(second), true);
  EXPECT_EQ(plain(*cached, "n"), Value::u64(2));
  EXPECT_EQ(plain(handed_out, "n"), Value::u64(1));  // the earlier clone keeps its state
  // The replacing state was itself read from `second` and carries its hash, so the same row is now
  // recognised as unchanged.
  EXPECT_EQ(cached->update_from_raw_data(second), false);

  // A damaged row leaves the state as it was.
  Bytes broken = second;
  // Flipping the last byte keeps the length and nearly all of the row intact, so the damage has to
  // be found by a check and not by missing data.
  broken.back() ^= 0xff;
  // The previous refresh left `cached` as the only holder of its state, so this exercises the
  // in-place way, where a failure must not leave a half-updated state behind.
  auto r = cached->update_from_raw_data(broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::CRDTError);
  EXPECT_EQ(plain(*cached, "n"), Value::u64(2));
  // A single byte is no document at all; it must be reported with the same kind of error as a
  // damaged row.
  auto junk = cached->update_from_raw_data(Bytes{0xff});
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind(), Error::Kind::CRDTError);
}

TEST(StoreDocument, UndecodableRowIsLoggedByFingerprintNotContent) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // The sink captures log events for as long as this object lives, which is until the end of the
  // test.
  logging::ScopedSinks scope({sink});
  // A secret that must not reach a log line in any encoding.
  const std::string secret = "card=4111111111111111";
  // The text is no encoded document, so decoding fails while the log line has sensitive content at
  // hand.
  Bytes row(secret.begin(), secret.end());
  auto r = Document::from_raw_data(id_of(R"("k")"), row, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::SerializationError);
  // The error keeps the id although the row never became a document, so the caller can still tell
  // which one failed.
  EXPECT_EQ(*r.error().id(), id_of(R"("k")"));
  EXPECT_TRUE(r.error().message().starts_with("Serialization error at _id = \"k\". Reason: ")) << r.error().message();
  ASSERT_NE(r.error().source(), nullptr);

  test_support::TempDir dir;
  // The same bytes go to a file so that the xxhsum tool can compute the fingerprint independently
  // of the library under test. The tool has to be installed for this test to pass.
  test_support::write_file(dir / "row", std::string_view(secret));
  // xxhsum prints "XXH3 (<file>) = <16 hex digits>".
  std::string printed = test_support::run_checked("xxhsum -H3 " + (dir / "row").string());
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  // Whatever the file name was, the hash is the last 16 characters once the line end is gone.
  const std::string oracle = printed.substr(printed.size() - 16);

  int errors = 0;
  for (const auto& e : sink->events()) {
    // The sink takes everything from Debug up, so events other than the one error are passed over.
    if (e.level != logging::Level::Error) continue;
    ++errors;
    EXPECT_EQ(e.message, "Deserialization of document from raw data failed");
    EXPECT_EQ(e.target, "zelto_store::document");
    std::string all;
    bool raw_data_withheld = false;
    for (const auto& f : e.fields) {
      // The values of all fields are joined, so the searches below cover fields added to the log
      // line later as well.
      all += logging::format_value(f.value);
      // The field must be present and show the redaction text; leaving it out would not satisfy
      // the check after the loop.
      raw_data_withheld |= f.name == "raw_data" && logging::format_value(f.value) == logging::kRedacted;
      if (f.name == "raw_data_len") {
        EXPECT_EQ(std::get<std::uint64_t>(f.value), row.size());
      }
      if (f.name == "raw_data_xxh3") {
        EXPECT_EQ(std::get<std::string>(f.value), oracle);
      }
    }
    EXPECT_EQ(all.find("4111"), std::string::npos) << all;
    EXPECT_EQ(all.find("NDEx"), std::string::npos) << all;  // base64 of "411"
    // The hexadecimal form of the characters 4111.
    EXPECT_EQ(all.find("34313131"), std::string::npos) << all;
    EXPECT_TRUE(raw_data_withheld);
  }
  // Exactly one error line is expected. Without this count the loop could pass by finding no error
  // to look at.
  EXPECT_EQ(errors, 1);
}

TEST(StoreDocument, MigrationRefusalIsACrdtError) {
  Document d = doc(R"("k")", R"({"n": 1})");
  // The row is intact and decodes; what fails is the migration to V5, so the kind is CRDTError and
  // not SerializationError.
  auto r = Document::from_raw_data(d.id(), row_of(d), crdt::CRDTVersion::V5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::CRDTError);
  EXPECT_EQ(r.error().crdt_error()->kind(), crdt::ErrorKind::UnsupportedConversion);
}

TEST(StoreDocument, ClonesShareUntilWritten) {
  Document a = doc(R"("k")", R"({"n": 1})");
  Document b = a;
  // Comparing addresses shows that the clone really points to the same state and not to an equal
  // copy.
  EXPECT_EQ(&a.crdt(), &b.crdt());
  ASSERT_TRUE(b.update_at("n", Value(2)).has_value());
  EXPECT_NE(&a.crdt(), &b.crdt());
  EXPECT_EQ(plain(a, "n"), Value::u64(1));
  EXPECT_EQ(plain(b, "n"), Value::u64(2));
  // The write moved `b` to a state of its own, which leaves `a` as the only holder of the old one.
  EXPECT_FALSE(a.shares_crdt());

  // The only holder is mutated in place and taken out without a copy.
  const crdt::document::Document* before = &a.crdt();
  ASSERT_TRUE(a.update_at("n", Value(3)).has_value());
  // The address is unchanged, so the write happened in place; a copy would have put the state
  // elsewhere.
  EXPECT_EQ(&a.crdt(), before);
  Document c = a;
  // Taking the parts consumes the document, hence the move. `a` still holds the same state, so it
  // must be left intact.
  auto [id, crdt] = std::move(c).into_id_and_crdt();
  EXPECT_EQ(id, a.id());
  EXPECT_FALSE(a.shares_crdt());  // c's share went with it

  ASSERT_TRUE(b.merge(a).has_value());
  // Both sides wrote "n", and the test does not settle which write wins, only that the field
  // survives the merge.
  EXPECT_TRUE(plain(b, "n").has_value());
}

// Many threads clone, read and write one shared document; each sees its own writes only. Run
// under the thread sanitizer this checks the sharing counts and the copy on write.
TEST(StoreDocument, ConcurrentClonesAndWrites) {
  // The document is read from a row and not built in place, so its state starts undecoded and the
  // first reads of the threads meet in the lazy decoding.
  Document shared = Document::from_raw_data(id_of(R"("k")"), row_of(doc(R"("k")", R"({"n": 0})")), std::nullopt)
                        .value();
  std::vector<std::thread> threads;
  // One int for each thread. A vector<bool> packs its flags into shared words, and threads setting
  // neighbouring flags would race.
  std::vector<int> ok(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each round takes a fresh clone while other threads take and drop theirs, which keeps the
        // count of holders changing.
        Document mine = shared;
        // The shared state is never written, so a value other than 0 would mean that some thread's
        // write leaked into it.
        if (plain(mine, "n") != Value::u64(0)) return;
        if (!mine.update_at("n", Value(t + 1)).has_value()) return;
        // Each thread writes its own number, so reading back another one would reveal a copy
        // shared by two writers.
        if (plain(mine, "n") != Value::u64(static_cast<std::uint64_t>(t + 1))) return;
      }
      // Reached only after all 50 rounds; a failed check returns early and leaves the 0 for the
      // loop below to report.
      ok[t] = 1;
    });
  }
  // All threads must have ended before `ok` is read, since it has no lock.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(ok[t], 1) << t;
  EXPECT_EQ(plain(shared, "n"), Value::u64(0));
  // Every clone died within its round, so the count of holders must be back to one; a lost
  // decrement would show here.
  EXPECT_FALSE(shared.shares_crdt());
}

TEST(StoreDocument, UpdatedKeysBetweenStates) {
  Document base = doc(R"("k")", R"({"a": {"x": 1}, "c": 2, "b c": {"d": 1}, "n": 0})");
  Document same = base;
  // Two holders of one state have nothing to report to each other.
  EXPECT_EQ(base.updated_keys_between_docs(same).value(), std::vector<std::string>{});

  Document changed = base;
  ASSERT_TRUE(changed.update_at("a.b", Value(1)).has_value());
  ASSERT_TRUE(changed.remove("c").has_value());
  // The removed key is listed beside the written one, and only the leaf "a.b" appears, not its
  // parent "a". "a.x" is absent because it was not touched.
  EXPECT_EQ(changed.updated_keys_between_docs(base).value(), (std::vector<std::string>{"a.b", "c"}));

  Document spaced = base;
  // The keys are given as a list, so "b c" needs no quoting and no path has to be parsed. The
  // write still goes through as_crdt_mut, which gives `spaced` its own state before `base` could
  // be affected.
  ASSERT_TRUE(spaced.as_crdt_mut().update_at_path_parts({"b c", "d"}, Value(2)).has_value());
  ASSERT_TRUE(spaced.as_crdt_mut().update_at_path_parts({"9lives"}, Value(1)).has_value());
  // "9lives" is quoted for its leading digit and "b c" for the space. Both texts start with a
  // bracket and a quote, so the next character decides the order, and '9' sorts before 'b'.
  EXPECT_EQ(spaced.updated_keys_between_docs(base).value(),
            (std::vector<std::string>{R"(["9lives"])", R"(["b c"].d)"}));

  Document counted = base;
  ASSERT_TRUE(counted.increment_pn_counter("hits", 1.0).has_value());
  ASSERT_TRUE(counted.update_at("e", json("{}")).has_value());  // an empty object records nothing
  // The counter is reported by its path like any other leaf; "e" is missing from the list because
  // an empty object has no leaf to record.
  EXPECT_EQ(counted.updated_keys_between_docs(base).value(), (std::vector<std::string>{"hits"}));

  const std::string keys[] = {"a", "b c", "d"};
  // Shows both ways of joining: no full stop before a bracket, but one before a plain key that
  // follows it.
  EXPECT_EQ(render_key_path(keys), R"(a["b c"].d)");
  const std::string quoted[] = {"q\""};
  // A quote inside a key is escaped as in JSON.
  EXPECT_EQ(render_key_path(quoted), R"(["q\""])");
}

}  // namespace
}  // namespace zelto::store::document
