#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "zql/dto/prepare.h"
#include "zql/dto/raw_query.h"
#include "zql/dto/v0.h"
#include "zql/dto/v1.h"

namespace zelto::zql::dto {
namespace {

using test_support::hex;
using test_support::unhex;
using zql_shared::OnUnknownType;

// A stand-in for the statement resolver: "INSERT ..." is a mutation, a text holding "BAD" does
// not resolve, anything else is a SELECT from cars. The flags of the last call are kept.
std::uint64_t g_last_flags = 0;
std::expected<resolver::Statement, errors::PrepareError> fake_parse(std::string_view text, const Parameters& args,
                                                                    std::uint64_t flags) {
  // Stored before the outcome is chosen, so refused texts and mutations leave their flags behind
  // as well.
  g_last_flags = flags;
  if (text.find("BAD") != std::string_view::npos) {
    return std::unexpected(errors::PrepareError(errors::ResolverError(errors::ResolverError::InvalidFromTerm{})));
  }
  if (text.starts_with("INSERT")) return resolver::Statement(resolver::modification::Insert{});
  resolver::select::Select s;
  resolver::collection::Collection c;
  // LegacyConversion expects this name back as the first half of the converted pair.
  c.name = "cars";
  c.alias = "cars";
  s.from.push_back({resolver::select::Source{std::move(c)}, std::nullopt, false});
  // Text and arguments are kept as received, because the older text form is made from the SELECT
  // and not from the tree alone.
  s.raw = ZqlStmt{std::string(text), args};
  return resolver::Statement(std::move(s));
}

class Dto : public ::testing::Test {
 protected:
  // Both globals outlive a test. Clearing the flags keeps a word left by an earlier test from
  // satisfying an expectation when the parser was not called.
  void SetUp() override {
    set_statement_parser(&fake_parse);
    g_last_flags = 0;
  }
};

// The default 6 is the local minor version, so such a statement draws no warning. The other fields
// keep their defaults, among them v = 1.
v1::Statement statement(std::string text, std::uint16_t i = 6) {
  v1::Statement s;
  s.i = i;
  s.e = std::move(text);
  return s;
}

std::vector<std::uint8_t> envelope_bytes(const v1::Statement& s) { return to_cbor_bytes(RawQuery<NeverLegacy>(s)); }

// The expression is pasted into the program, so it must be valid Python. cbor2 writes a dict in
// the order it is spelled, which makes the key order in each expression part of the expected
// bytes.
std::string python_hex(const std::string& expr) {
  return test_support::run_python("import cbor2\nprint(cbor2.dumps(" + expr + ").hex(), end='')");
}

TEST_F(Dto, WrittenBytesMatchTheOutsideEncoder) {
  v1::Statement plain = statement("SELECT * FROM cars");
  // The head before the text is 0x72, a CBOR text of 0x72 - 0x60 = 18 bytes, which is the length
  // of "SELECT * FROM cars". A longer or shorter statement needs another head.
  EXPECT_EQ(hex(envelope_bytes(plain)), "a16131a3617601616906616572" + hex(std::span(
                                                                             reinterpret_cast<const std::uint8_t*>(
                                                                                 plain.e.data()),
                                                                             plain.e.size())));

  // Every optional field is filled, so this covers the full key order v, i, e, a, c, mt. The value
  // 0x8006 is minor version 6 with the preview bit 0x8000 set.
  v1::Statement full = statement("SELECT * FROM cars WHERE a = :a", 0x8006);
  full.a.values["a"] = types::Value(std::int64_t{-3});
  full.a.values["b"] = types::Value("x");
  full.c["k"] = "v";
  full.mt = OnUnknownType::LatestVariant;
  EXPECT_EQ(hex(envelope_bytes(full)),
            python_hex("{'1': {'v': 1, 'i': 0x8006, 'e': 'SELECT * FROM cars WHERE a = :a', 'a': {'a': -3, 'b': 'x'}, "
                       "'c': {'k': 'v'}, 'mt': 'LatestVariant'}}"));

  auto back = raw_query_from_bytes<NeverLegacy>(envelope_bytes(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->statement(), full);
  // The preview bit has to survive the round trip; it is not masked off on reading.
  EXPECT_EQ(back->statement()->i, 0x8006);

  v1::Statement one_arg = statement("S");
  one_arg.a.values["n"] = types::Value(std::uint64_t{5});
  auto bytes = envelope_bytes(one_arg);
  // Bytes 0 to 2 are the envelope's map head and the key "1", so byte 3 is the head of the
  // statement map. 0xA4 means four entries: v, i, e and a. The empty c and the default mt are not
  // written, and the head must count only what is.
  EXPECT_EQ(bytes[3], 0xA4);
  EXPECT_EQ(hex(bytes), python_hex("{'1': {'v': 1, 'i': 6, 'e': 'S', 'a': {'n': 5}}}"));
}

TEST_F(Dto, ReadersAcceptKeyOrderIntegerKeysUnknownKeysAndIndefiniteMaps) {
  const v1::Statement expected = statement("SELECT 1");
  // All cases must read as the same statement. The integer keys 0, 1 and 2 stand for v, i and e;
  // an unknown key is skipped together with its whole nested value; e may come as a byte string;
  // and an explicit 'Register' equals an absent mt.
  const std::string cases[] = {
      python_hex("{'1': {'e': 'SELECT 1', 'i': 6, 'v': 1}}"),
      python_hex("{'1': {0: 1, 1: 6, 2: 'SELECT 1'}}"),
      python_hex("{'1': {'x': [1, {'y': None}], 'v': 1, 9: 'skip', 'i': 6, 'e': 'SELECT 1'}}"),
      python_hex("{'1': {'v': 1, 'i': 6, 'e': b'SELECT 1', 'mt': 'Register'}}"),
      // Indefinite map, tagged.
      "a16131 c0 bf 6176 01 6169 06 6165 6853454c4543542031 ff",
      // Keys as an indefinite text and as a tagged text.
      "a16131 a3 7f 6176 ff 01 c0 6169 06 6165 6853454c4543542031",
  };
  for (const auto& h : cases) {
    auto q = raw_query_from_bytes<NeverLegacy>(unhex(h));
    ASSERT_TRUE(q.has_value()) << h << ": " << q.error().message;
    ASSERT_NE(q->statement(), nullptr);
    EXPECT_EQ(*q->statement(), expected) << h;
  }
}

TEST_F(Dto, ReadersRefuseMalformedStatements) {
  // Each input is paired with a fragment of its message. 256 and 65536 are the first values too
  // large for 8 and 16 bits. A byte string may stand for the text e only if it is UTF-8, which the
  // byte 0xff never is, and it may not stand for a key. The last two inputs are indefinite maps:
  // one stops without its end mark, the other has a byte string where a key belongs.
  const std::pair<std::string, std::string_view> cases[] = {
      // "v" twice (a Python dict cannot hold that).
      {"a16131 a4 6176 01 6176 01 6169 06 6165 6178", "duplicate field `v`"},
      {python_hex("{'1': {'i': 6, 'e': 'x'}}"), "missing field `v`"},
      {python_hex("{'1': {'v': 1, 'e': 'x'}}"), "missing field `i`"},
      {python_hex("{'1': {'v': 1, 'i': 6}}"), "missing field `e`"},
      {python_hex("{'1': {'v': 256, 'i': 6, 'e': 'x'}}"), "invalid value"},
      {python_hex("{'1': {'v': 1, 'i': 65536, 'e': 'x'}}"), "invalid value"},
      {python_hex("{'1': {'v': 1, 'i': 6, 'e': 5}}"), "invalid type"},
      {python_hex("{'1': {'v': 1, 'i': 6, 'e': b'\\xff'}}"), "invalid value"},
      {python_hex("{'1': {b'v': 1, 'i': 6, 'e': 'x'}}"), "invalid type"},
      {python_hex("{'1': {-1: 1, 'i': 6, 'e': 'x'}}"), "invalid type"},
      {python_hex("{'1': {'v': 1, 'i': 6, 'e': 'x', 'c': {'k': 1}}}"), "invalid type"},
      {python_hex("{'1': [1, 6, 'x']}"), "invalid type"},
      // The legacy place of a remote query: whatever identifier it offers names no variant.
      {python_hex("{'0': {'e': 'true'}}"), "unknown variant `e`, there are no variants"},
      {python_hex("{'0': 'q'}"), "unknown variant `q`, there are no variants"},
      {python_hex("{'0': b'\\xffq'}"), "unknown variant `\xef\xbf\xbdq`, there are no variants"},
      {python_hex("{'0': 5}"), "expected variant identifier"},
      {python_hex("{'0': {5: 1}}"), "expected variant identifier"},
      {python_hex("{'2': {}}"), "unknown variant `2`, expected `0` or `1`"},
      {python_hex("{0: {}}"), "invalid type"},
      {python_hex("['1', {}]"), "invalid type"},
      {python_hex("'1'"), "invalid type"},
      {python_hex("{}"), "invalid type"},
      {"a16131 bf 6176 01 6169 06 6165 6178", "end of"},
      {"a16131 bf 6176 01 6169 06 6165 6178 40 00", "invalid type"},
  };
  for (const auto& [h, needle] : cases) {
    auto q = raw_query_from_bytes<NeverLegacy>(unhex(h));
    ASSERT_FALSE(q.has_value()) << h;
    std::string lower = q.error().message;
    // Lower-casing the message means the fragments above must be all lower case. The cast is
    // needed because tolower is undefined for negative char values.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(needle), std::string::npos) << h << ": " << q.error().message;
  }
}

TEST_F(Dto, NestingBeyondTheReadersLimitIsRefused) {
  // The fourth entry has the unknown key "x", and its value is 200 arrays of one element around a
  // 0. The limit therefore has to hold while a value is being skipped, not only while a known
  // field is read.
  std::string deep = "a16131 a4 6176 01 6169 06 6165 6178 6178";
  for (int n = 0; n < 200; ++n) deep += "81";
  deep += "00";
  auto q = raw_query_from_bytes<NeverLegacy>(unhex(deep));
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind, cbor::ErrorKind::RecursionLimitExceeded);
}

TEST_F(Dto, BufferedMessagesMayCarryTheStatementAsAnArray) {
  // The reader only views the local bytes, so the returned query must own its strings. Nothing
  // here checks for bytes left after the envelope.
  auto read = [](const std::string& h) {
    std::vector<std::uint8_t> bytes = unhex(h);
    cbor::Reader reader{std::span<const std::uint8_t>(bytes)};
    return read_raw_query_buffered<NeverLegacy>(reader);
  };
  // The elements are taken in the order v, i, e, a, c, mt, and the last three may be absent.
  auto three = read(python_hex("{'1': [1, 6, 'x']}"));
  ASSERT_TRUE(three.has_value()) << three.error().message;
  EXPECT_EQ(*three->statement(), statement("x"));

  auto six = read(python_hex("{'1': [1, 6, 'x', {'p': 1}, {'k': 'v'}, 'LatestVariant']}"));
  ASSERT_TRUE(six.has_value()) << six.error().message;
  EXPECT_EQ(six->statement()->mt, OnUnknownType::LatestVariant);
  EXPECT_EQ(six->statement()->c.at("k"), "v");

  // Two elements leave out e, which has no default. The message counts all six fields, not the
  // three required ones.
  auto two = read(python_hex("{'1': [1, 6]}"));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "invalid length 2, expected struct Statement with 6 elements");
  auto seven = read(python_hex("{'1': [1, 6, 'x', {}, {}, 'Register', 0]}"));
  ASSERT_FALSE(seven.has_value());
}

TEST_F(Dto, VersionCheck) {
  // The outer result tells whether the statement is acceptable and the inner optional holds a
  // warning; an empty optional means no remark.
  EXPECT_EQ(statement("x").verify_version().value(), std::optional<std::string>());
  // The preview bit takes no part in the comparison: 0x8006 without 0x8000 is 6, equal to the
  // local minor version.
  EXPECT_EQ(statement("x", 0x8006).verify_version().value(), std::optional<std::string>());
  EXPECT_EQ(statement("x", 3).verify_version().value(), std::optional<std::string>());

  const std::string warning =
      "Sending peer has new version of ZQL, so serialized statement might use unsupported features on this peer. \n "
      "Debug info: internal ZQL version of serialized statement is 1.7, while the actual local ZQL version is 1.6";
  // A newer minor version is accepted with a warning, and the printed 1.7 shows the number without
  // the preview bit also for 0x8007.
  EXPECT_EQ(statement("x", 7).verify_version().value(), std::optional<std::string>(warning));
  EXPECT_EQ(statement("x", 0x8007).verify_version().value(), std::optional<std::string>(warning));

  v1::Statement v2 = statement("SELECT 1");
  // A different major version is an error and not a warning, even with a familiar minor version.
  v2.v = 2;
  EXPECT_EQ(v2.verify_version().error(), (errors::ActualVersionMismatchError{"2.6", "SELECT 1"}));
  v2.i = 0x8006;
  // This text prints i whole, with the preview bit: 0x8006 is 32768 + 6 = 32774.
  EXPECT_EQ(v2.verify_version().error().version, "2.32774");
  auto refused = v2.convert_and_prepare(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().ends_with("local ZQL version is 1.6. "));
}

TEST_F(Dto, PreparingAddsTheUnknownTypeBitButNotTheSendersPreviewBit) {
  v1::Statement s = statement("SELECT * FROM cars", 0x8006);
  ASSERT_TRUE(s.convert_and_prepare(kSyncSubscriptionFlag).has_value());
  // Comparing the whole word proves that nothing was added for the preview bit in i.
  EXPECT_EQ(g_last_flags, kSyncSubscriptionFlag);

  s.mt = OnUnknownType::LatestVariant;
  ASSERT_TRUE(s.convert_and_prepare(kSyncSubscriptionFlag).has_value());
  EXPECT_EQ(g_last_flags, kSyncSubscriptionFlag | kLatestVariantFlag);

  // The receiver's own preview setting passes through.
  ASSERT_TRUE(statement("SELECT 1").convert_and_prepare(kPreviewModeFlag).has_value());
  // The exact match also shows that the subscription flag comes from the caller and is not added
  // by convert_and_prepare.
  EXPECT_EQ(g_last_flags, kPreviewModeFlag);
}

TEST_F(Dto, FailedPreparationCarriesTheNewerVersionWarning) {
  // Minor version 6 equals the local one, so the parser's error stands alone. With 7 below, the
  // same failure is wrapped and the warning follows on a new line.
  auto old_peer = statement("BAD").convert_and_prepare(0);
  ASSERT_FALSE(old_peer.has_value());
  EXPECT_EQ(old_peer.error().message(), "Invalid from term");

  auto newer_peer = statement("BAD", 7).convert_and_prepare(0);
  ASSERT_FALSE(newer_peer.has_value());
  const auto* minor = newer_peer.error().get_if<errors::PeerUnsupportedQueryError::PrepareMinorBehindError>();
  ASSERT_NE(minor, nullptr);
  ASSERT_TRUE(minor->minor_message.has_value());
  EXPECT_TRUE(newer_peer.error().message().starts_with("Invalid from term\nSending peer has new version"));
}

TEST_F(Dto, LegacyConversion) {
  v1::Statement s = statement("SELECT * FROM cars WHERE a = 'x'", 0x8006);
  s.mt = OnUnknownType::LatestVariant;
  auto converted = s.try_convert_to_select_dto_v0();
  ASSERT_TRUE(converted.has_value());
  // The conversion chooses this flag itself. Neither the preview bit nor the LatestVariant rule of
  // the statement reaches the parser here.
  EXPECT_EQ(g_last_flags, kSyncSubscriptionFlag);
  EXPECT_EQ(converted->first, "cars");
  EXPECT_EQ(converted->second, R"(zql('SELECT * FROM cars WHERE a = \'x\'', ''))");
  EXPECT_EQ(s.try_convert_to_legacy_expr_str(), converted->second);

  // The text would convert to a string well enough; it is refused because the parsed statement is
  // not a SELECT.
  auto mutation = statement("INSERT INTO cars DOCUMENTS ({})").try_convert_to_legacy_expr_str();
  ASSERT_FALSE(mutation.has_value());
  EXPECT_EQ(mutation.error().message(), "Expected SELECT statement, found mutation");
}

TEST_F(Dto, V0TextEscapesQuotesAndBackslashesAndCarriesBase64Arguments) {
  EXPECT_EQ(v0::serialize_select_into_jmespath("SELECT * FROM c WHERE a = 'x'", {}),
            R"(zql('SELECT * FROM c WHERE a = \'x\'', ''))");
  // A backslash of the statement survives the older language's literal reading.
  EXPECT_EQ(v0::serialize_select_into_jmespath(R"(SELECT * FROM c WHERE a LIKE 'x\%' ESCAPE '\')", {}),
            R"(zql('SELECT * FROM c WHERE a LIKE \'x\\%\' ESCAPE \'\\\'', ''))");

  Parameters args{{"n", types::Value(std::uint64_t{5})}, {"s", types::Value("x")}};
  // The keys are spelled in sorted order because the arguments are written in key order.
  const std::string expected_args = test_support::run_python(
      "import base64, cbor2\nprint(base64.b64encode(cbor2.dumps({'n': 5, 's': 'x'})).decode(), end='')");
  EXPECT_EQ(v0::serialize_select_into_jmespath("S", args), "zql('S', '" + expected_args + "')");

  auto back = v0::deserialize_parameters(expected_args);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->values, args);
}

TEST_F(Dto, ParameterTextsThatAreNotBase64OrNotAMapAreRefused) {
  EXPECT_TRUE(v0::deserialize_parameters("").value().empty());
  const std::string not_a_map = test_support::run_python(
      "import base64, cbor2\nprint(base64.b64encode(cbor2.dumps([1])).decode(), end='')");
  // In turn: characters outside the alphabet, a length that is no multiple of four, padding before
  // data, data after padding, and valid base64 whose CBOR is an array. The list needs one element
  // type, hence c_str() on the last; its string outlives the loop.
  for (const std::string text : {"***", "abc", "ab=c", "AB==x", not_a_map.c_str()}) {
    auto r = v0::deserialize_parameters(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().get_if<errors::PrepareError::DeserializeError>(), nullptr) << text;
  }
  // Every padding form of the outside encoder reads back.
  for (const std::string bytes : {"a", "ab", "abc", "abcd"}) {
    // Lengths 1, 2, 3 and 4 give two, one, none and again two padding signs. The bytes travel as a
    // program argument, so they need no quoting in the source.
    const std::string encoded = test_support::run_python(
        "import base64, sys\nprint(base64.b64encode(sys.argv[1].encode()).decode(), end='')", bytes);
    auto decoded = v0::base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
    EXPECT_EQ(v0::base64_encode(*decoded), encoded);
  }
}

TEST_F(Dto, OrderEqualityAndDisplay) {
  v1::Statement a = statement("SELECT * FROM cars");
  v1::Statement b = a;
  b.c["x"] = "2";
  v1::Statement c = a;
  c.c["x"] = "10";
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  // Context values compare as text, so "10" comes before "2".
  EXPECT_LT(c, b);
  EXPECT_EQ(a.to_string(), "SELECT * FROM cars;");
  b.c["a"] = "first";
  // Context values are printed in key order, "a" before "x", without their keys and ahead of the
  // statement text.
  EXPECT_EQ(b.to_string(), "first;2;SELECT * FROM cars;");

  // Arguments compare by the query collation: 1 and 1.0 are the same value.
  v1::Statement int_arg = a, float_arg = a;
  int_arg.a.values["p"] = types::Value(std::uint64_t{1});
  float_arg.a.values["p"] = types::Value(1.0);
  EXPECT_EQ(int_arg, float_arg);
  // A text that is a prefix of another orders before it.
  EXPECT_LT(statement("SELECT"), statement("SELECT *"));
  v1::Statement latest = a;
  latest.mt = OnUnknownType::LatestVariant;
  EXPECT_LT(a, latest);
}

TEST_F(Dto, FromResolvedSelect) {
  // Without a rule the SELECT has no FROM source at all, which differs from a collection that has
  // the Register rule.
  auto select_from = [](std::optional<OnUnknownType> collection_rule) {
    resolver::select::Select s;
    if (collection_rule) {
      resolver::collection::Collection c;
      c.on_unknown_field_type = *collection_rule;
      s.from.push_back({resolver::select::Source{std::move(c)}, std::nullopt, false});
    }
    s.raw = ZqlStmt{"SELECT 1", {{"p", types::Value(true)}}};
    return s;
  };
  v1::Statement plain = v1::Statement::from_resolved_select(select_from(OnUnknownType::Register), 0);
  EXPECT_EQ(plain.v, 1);
  EXPECT_EQ(plain.i, 6);
  EXPECT_EQ(plain.e, "SELECT 1");
  EXPECT_EQ(plain.a.values.at("p"), types::Value(true));
  EXPECT_TRUE(plain.c.empty());
  EXPECT_EQ(plain.mt, OnUnknownType::Register);

  // The flag word's preview bit moves into the top bit of i: 0x8000 + 6 = 0x8006.
  EXPECT_EQ(v1::Statement::from_resolved_select(select_from(OnUnknownType::Register), kPreviewModeFlag).i, 0x8006);
  EXPECT_EQ(v1::Statement::from_resolved_select(select_from(OnUnknownType::Register), kLatestVariantFlag).mt,
            OnUnknownType::LatestVariant);
  EXPECT_EQ(v1::Statement::from_resolved_select(select_from(OnUnknownType::LatestVariant), 0).mt,
            OnUnknownType::LatestVariant);
  // With no collection to supply a rule the result is LatestVariant. Register comes out only when
  // the collection says so and the flag is not set.
  EXPECT_EQ(v1::Statement::from_resolved_select(select_from(std::nullopt), 0).mt, OnUnknownType::LatestVariant);
}

TEST_F(Dto, LegacyEnvelopeOrdersBeforeStatements) {
  // "zzz" would sort after "a" as text, so the comparison passes only if the kind of entry decides
  // first.
  RawQuery<std::string> legacy(RawQuery<std::string>::Legacy{"zzz"});
  RawQuery<std::string> zql(statement("a"));
  EXPECT_LT(legacy, zql);
  auto bytes = to_cbor_bytes(legacy);
  EXPECT_EQ(hex(bytes), python_hex("{'0': 'zzz'}"));
  auto back = raw_query_from_bytes<std::string>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, legacy);
}

}  // namespace
}  // namespace zelto::zql::dto

namespace zelto::zql::dto {
namespace {

// Without a stand-in, a received statement is prepared by the statement resolver itself.
TEST(DtoPrepare, TheResolverPreparesReceivedStatements) {
  // Fixture tests leave fake_parse installed when they end; without this reset the outcome would
  // depend on which tests ran before.
  set_statement_parser(nullptr);
  v1::Statement s;
  s.i = 6;
  s.e = "SELECT * FROM cars WHERE a = 1";
  auto prepared = s.convert_and_prepare(kSyncSubscriptionFlag);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  ASSERT_NE(prepared->as_select(), nullptr);
  EXPECT_EQ(prepared->as_select()->raw.statement, "SELECT * FROM cars WHERE a = 1");

  // fake_parse would accept this text, as it holds no "BAD", so the failure also shows that the
  // resolver itself was asked.
  s.e = "SELECT * FROM";
  EXPECT_FALSE(s.convert_and_prepare(kSyncSubscriptionFlag).has_value());
}

}  // namespace
}  // namespace zelto::zql::dto
