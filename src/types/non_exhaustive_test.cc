/*
 * Checks that the JSON side of NonExhaustive tells a malformed item, which is an error, from a
 * well-formed one of an unexpected shape, which becomes Unknown. read_rec plays the typed reader
 * that is handed each buffered item, and its errors never reach the caller. The last test covers
 * the buffered item itself: member order, number kinds, descriptions and parse limits.
 */
#include "types/non_exhaustive.h"

#include <gtest/gtest.h>

#include "types/ids/attachment_handle.h"
#include "types/value/json_item.h"

namespace zelto::types {
namespace {

// A stand-in for an update-file record: externally tagged, variants "a" (a number) and "b"
// (a text); later versions may add others.
struct Rec {
  char kind;
  std::uint64_t n = 0;
  std::string s;
  friend bool operator==(const Rec&, const Rec&) = default;
};

// Accepts an object with exactly one member, whose key picks the variant and whose value is the
// payload. Every refusal here turns into Unknown in read_non_exhaustive_json.
std::expected<Rec, cbor::Error> read_rec(const JsonItem& j) {
  const auto* o = j.if_object();
  if (!o || o->size() != 1) return std::unexpected(cbor::invalid_type(j.describe(), "enum Rec"));
  const auto& [k, v] = o->front();
  if (k == "a") {
    auto n = json_u64(v);
    if (!n) return std::unexpected(n.error());
    return Rec{'a', *n, {}};
  }
  if (k == "b") {
    if (!v.if_string()) return std::unexpected(cbor::invalid_type(v.describe(), "a string"));
    return Rec{'b', 0, *v.if_string()};
  }
  const std::string_view known[] = {"a", "b"};
  return std::unexpected(cbor::unknown_variant(k, known));
}

TEST(NonExhaustiveJson, SkipsWhatItCannotReadAndGoesOn) {
  std::string_view in = R"( {"a":1} {"f":{"x":[1,2]}} {"a":"text"} {"a":-1} [] {"b":"x"}
  {"a":3})";
  std::vector<NonExhaustive<Rec>> got;
  // Each read also drops the whitespace after its item, so the view is empty right after the last
  // one and the loop needs no trimming.
  while (!in.empty()) {
    auto r = read_non_exhaustive_json<Rec>(in, read_rec);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    got.push_back(std::move(*r));
  }
  // The four unknowns are, in order, a variant that read_rec does not list, a text where a number
  // is due, a negative number that json_u64 refuses, and an array instead of an object. The known
  // record after them shows that a skipped item leaves the input at the start of the next.
  const std::vector<NonExhaustive<Rec>> want = {
      NonExhaustive<Rec>::known({'a', 1, {}}), NonExhaustive<Rec>::unknown(), NonExhaustive<Rec>::unknown(),
      NonExhaustive<Rec>::unknown(),           NonExhaustive<Rec>::unknown(), NonExhaustive<Rec>::known({'b', 0, "x"}),
      NonExhaustive<Rec>::known({'a', 3, {}}),
  };
  EXPECT_EQ(got, want);
}

TEST(NonExhaustiveJson, MalformedItemIsAnError) {
  for (std::string_view bad : {R"({"a":1)", R"({"a":})", R"([1,2,)", "nul", "}"}) {
    // The reader advances the view it is given, so it works on a copy and `bad` stays whole for
    // the failure messages.
    std::string_view in = bad;
    auto r = read_non_exhaustive_json<Rec>(in, read_rec);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().is_syntax()) << bad;
    }
  }
  // A well-formed item that is not a handle is Unknown; the buffered form serves as well.
  auto item = parse_json_item(R"({"i":[1],"l":"five"})");
  ASSERT_TRUE(item.has_value());
  // The two handles differ only in `l`: a text there makes read_json fail, a number lets it
  // succeed.
  EXPECT_FALSE(read_non_exhaustive_json<AttachmentHandle>(*item, AttachmentHandle::read_json).is_known());
  auto ok = parse_json_item(R"({"i":[1],"l":5})");
  EXPECT_TRUE(read_non_exhaustive_json<AttachmentHandle>(*ok, AttachmentHandle::read_json).is_known());
}

TEST(JsonItem, KeepsOrderRepeatsAndNumberKinds) {
  auto j = parse_json_item(R"({"b":1,"a":-2,"b":1.5,"c":18446744073709551615,"d":null,"e":[true,"x"]})");
  ASSERT_TRUE(j.has_value());
  const auto& o = *j->if_object();
  ASSERT_EQ(o.size(), 6u);
  EXPECT_TRUE((o[0] == JsonMember{"b", JsonItem{std::uint64_t{1}}}));
  // The second "b" is kept as a member of its own instead of replacing the first, and 1.5 stays a
  // double.
  EXPECT_TRUE((o[2] == JsonMember{"b", JsonItem{1.5}}));
  EXPECT_TRUE(o[1].value == JsonItem{std::int64_t{-2}});
  // The largest 64-bit value must come back exact, which a detour through double would not give.
  EXPECT_TRUE(o[3].value == JsonItem{std::numeric_limits<std::uint64_t>::max()});
  EXPECT_TRUE(o[4].value.is_null());
  EXPECT_EQ(o[5].value.if_array()->size(), 2u);

  struct Describe {
    const char* json;
    const char* want;
  };
  for (const auto& c : std::vector<Describe>{{"5", "integer `5`"},
                                             {"-5", "integer `-5`"},
                                             {"1.0", "floating point `1.0`"},
                                             {"1e300", "floating point `1e+300`"},
                                             {"\"hi\"", "string \"hi\""},
                                             {"false", "boolean `false`"},
                                             {"null", "null"},
                                             {"[]", "sequence"},
                                             {"{}", "map"}}) {
    EXPECT_EQ(parse_json_item(c.json)->describe(), c.want) << c.json;
  }

  EXPECT_EQ(parse_json_item("1 2").error().kind, cbor::ErrorKind::TrailingData);
  // All 200 brackets are unclosed, yet the depth error must win over the end of input. The 127
  // closed levels below must still parse.
  EXPECT_EQ(parse_json_item(std::string(200, '[')).error().kind, cbor::ErrorKind::RecursionLimitExceeded);
  EXPECT_EQ(parse_json_item("[1,").error().kind, cbor::ErrorKind::EndOfInput);
  EXPECT_TRUE(parse_json_item(std::string(127, '[') + std::string(127, ']')).has_value());
}

}  // namespace
}  // namespace zelto::types
