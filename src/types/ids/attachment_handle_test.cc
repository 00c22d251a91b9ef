/*
 * These tests pin how an attachment handle is built, checked and carried between its forms: typed
 * and untyped object values, a borrowed ref, a CBOR record and JSON text. A handle is mostly made
 * through create, turned into one form, then read back and compared for equality. Tables of
 * malformed input fix which error kind or exact message comes out, so rewording a message breaks a
 * test. No state is shared between the tests, which build their handles from the same small
 * helpers. JSON output is also compared with what the external jq program prints.
 */
#include "types/ids/attachment_handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bev64/bev64.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::types {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = attachment_handle::Error::Kind;

// Builds a 34-byte id that create accepts: a tag, a length and 32 payload bytes. Small bev64
// values take one byte holding twice the value plus one, so tag 34 becomes 69 and length 32
// becomes 65. The CborRecord test relies on that leading 69.
Bytes blake3_id() {
  Bytes v;
  bev64::encode_append(17 * 2, v);
  bev64::encode_append(32, v);
  v.insert(v.end(), 32, 0x5a);
  return v;
}

Value obj(std::initializer_list<std::pair<const std::string, Value>> members) { return Value(Value::Object(members)); }

TEST(AttachmentHandle, Create) {
  auto ok = AttachmentHandle::create(blake3_id(), 5, obj({{"k", Value("v")}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->metadata->at("k"), "v");
  // An empty id skips the id check, so a handle with neither id nor metadata is valid.
  EXPECT_TRUE(AttachmentHandle::create({}, 0, std::nullopt).has_value());

  // The same layout by hand: tag 18 is written as 37, length 1 as 3, then one payload byte. It is
  // well formed but its tag is not a hash, so the refusal comes from the tag and not from a
  // parsing failure.
  Bytes cbor_tagged{9 * 2 * 2 + 1, 3, 0x01};
  auto bad_id = AttachmentHandle::create(cbor_tagged, 1, std::nullopt);
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().kind, K::InvalidId);
  EXPECT_EQ(bad_id.error().to_string(), "invalid attachment id: TLV is not a hash: CBOR");
  auto bad_meta = AttachmentHandle::create(blake3_id(), 1, obj({{"k", Value(1)}}));
  ASSERT_FALSE(bad_meta.has_value());
  EXPECT_EQ(bad_meta.error().to_string(), "attachment property `metadata` is invalid");
  // Metadata that is not an Object at all gives the same kind as an Object with a member that is
  // not a String.
  EXPECT_EQ(AttachmentHandle::create(blake3_id(), 1, Value("x")).error().kind, K::InvalidSchemaField);
}

TEST(AttachmentHandle, TypedAndUntypedForms) {
  auto h = *AttachmentHandle::create(blake3_id(), 7, obj({{"a", Value("b")}}));
  auto typed = h.to_typed_value();
  EXPECT_EQ(*AttachmentHandle::try_from_typed_value(typed.object_ref()), h);
  auto untyped = *h.to_untyped_value();
  EXPECT_EQ(untyped.get_field("id")->string_ref(), AttachmentId::from_bytes(blake3_id())->to_string());
  EXPECT_EQ(*AttachmentHandle::try_from_untyped_value(untyped.object_ref()), h);
  EXPECT_TRUE(is_untyped_attachment_object(untyped.object_ref()));

  auto bare = *AttachmentHandle::create({}, 3, std::nullopt);
  EXPECT_EQ(bare.to_typed_value().get_field("_meta"), nullptr);
  // Absent metadata differs by form. The typed value leaves "_meta" out, while the untyped value
  // carries an empty Object, because the untyped reader refuses an object without "metadata", as
  // the end of this test shows.
  EXPECT_EQ(*bare.to_untyped_value()->get_field("metadata"), Value(Value::Object{}));
  EXPECT_EQ(bare.to_untyped_value()->get_field("id")->string_ref(), "");

  struct Case {
    Value typed;
    std::optional<K> error;
  };
  // Makes a typed object with a chosen id, length and type marker, so that a row can spoil one
  // part and keep the others good.
  auto base = [](Value id, Value len, Value marker) {
    return obj({{"_id", std::move(id)}, {"_len", std::move(len)}, {std::string(kAttachmentTypeKey), std::move(marker)}});
  };
  // Numbers are judged by value, not by representation: 2.0 counts as byte 2 and 12.0 as length
  // 12, while 1.5, 12.5, 256, -1 and NaN are refused. The first row therefore gets through byte
  // collection and fails later, as InvalidId, since 1, 2, 255 is no attachment id. Markers 3 and 7
  // fail differently: 3 is a known type other than the attachment's 2, and 7 is no known type. The
  // last two rows show that "_type" can replace the marker, but that one of the two must be
  // present.
  const Case cases[] = {
      {base(Value(Value::Array{Value(1), Value(2.0), Value(255)}), Value(1), Value(2)), K::InvalidId},
      {base(Value(Value::Array{Value(256)}), Value(1), Value(2)), K::InvalidSchema},
      {base(Value(Value::Array{Value(-1)}), Value(1), Value(2)), K::InvalidSchema},
      {base(Value(Value::Array{Value(1.5)}), Value(1), Value(2)), K::InvalidSchema},
      {base(Value(Value::Array{}), Value(12.0), Value(2)), std::nullopt},
      {base(Value(Value::Binary{}), Value(12.5), Value(2)), K::InvalidSchema},
      {base(Value(Value::Binary{}), Value(-1), Value(2)), K::InvalidSchema},
      {base(Value(Value::Binary{}), Value(std::nan("")), Value(2)), K::InvalidSchema},
      {base(Value(Value::Binary{}), Value(1), Value(3)), K::TypedObjectValueMismatch},
      {base(Value(Value::Binary{}), Value(1), Value(7)), K::InvalidCrdtType},
      {base(Value(Value::Binary{}), Value(1), Value("2")), K::InvalidTypedObjectType},
      {obj({{"_id", Value(Value::Binary{})}, {"_len", Value(1)}, {"_type", Value("zelto_attachment")}}), std::nullopt},
      {obj({{"_id", Value(Value::Binary{})}, {"_len", Value(1)}}), K::InvalidSchema},
  };
  for (const auto& c : cases) {
    auto r = AttachmentHandle::try_from_typed_value(c.typed.object_ref());
    ASSERT_EQ(r.has_value(), !c.error.has_value()) << c.typed;
    if (c.error) {
      EXPECT_EQ(r.error().kind, *c.error) << c.typed;
    }
  }
  auto mismatch = AttachmentHandle::try_from_typed_value(base(Value(Value::Binary{}), Value(1), Value(3)).object_ref()).error();
  EXPECT_EQ(mismatch.to_string(), "typed object value mismatch (expected: U64(2), found: U64(3))");
  EXPECT_EQ(AttachmentHandle::try_from_typed_value(base(Value(Value::Binary{}), Value(1), Value(7)).object_ref()).error().to_string(),
            "Invalid CRDT type: 7");
  EXPECT_FALSE(*is_typed_attachment_object(Value::Object{}));
  EXPECT_EQ(AttachmentHandle::try_from_typed_value(Value::Object{}).error().to_string(), "invalid attachment");

  // A copy, so the extra member does not reach untyped, which is copied again below. The untyped
  // form takes no additional members: one unknown key makes the whole object invalid.
  auto four = untyped.object_ref();
  four.emplace("x", Value(1));
  EXPECT_EQ(AttachmentHandle::try_from_untyped_value(four).error().to_string(), "invalid attachment");
  auto no_meta = untyped.object_ref();
  no_meta.erase("metadata");
  EXPECT_EQ(AttachmentHandle::try_from_untyped_value(no_meta).error().to_string(), "attachment property `metadata` is missing");
}

// A ref reads the parts where they lie in the object; the owned handle it makes is the one the
// typed readers give.
TEST(AttachmentHandle, RefsBorrowFromTheObject) {
  // The ref points into this value, so it has to outlive r and stay unchanged while r is in use.
  const Value typed = AttachmentHandle::create(blake3_id(), 9, obj({{"k", Value("v")}}))->to_typed_value();
  const auto& o = typed.object_ref();
  auto r = handle_ref_from_map(o);
  ASSERT_TRUE(r.has_value());
  const auto* borrowed = std::get_if<std::span<const std::uint8_t>>(&r->id);
  ASSERT_NE(borrowed, nullptr);
  // Equal addresses, not just equal bytes, prove that nothing was copied. The metadata pointer is
  // compared in the same way.
  EXPECT_EQ(borrowed->data(), o.at("_id").binary_ref().data());
  EXPECT_EQ(r->metadata, o.at("_meta").if_object());
  EXPECT_EQ(r->len, 9u);
  // into_handle can be called on an rvalue only, hence the move. It comes last because r is given
  // up here.
  EXPECT_EQ(*std::move(*r).into_handle(), *AttachmentHandle::try_from_typed_value(o));

  // An id given as numbers is collected into bytes of the ref's own.
  Value::Array numbers;
  for (auto b : blake3_id()) numbers.push_back(Value::u64(b));
  // The length is a whole double, 3.0, and has to arrive as the integer 3.
  const Value legacy = obj({{"_id", Value(numbers)}, {"_len", Value(3.0)}, {"_type", Value("zelto_attachment")}});
  auto owned = handle_ref_from_typed_object(legacy.object_ref());
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(owned->id), blake3_id());
  EXPECT_EQ(owned->metadata, nullptr);
  auto h = std::move(*owned).into_handle();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->id, blake3_id());
  EXPECT_EQ(h->len, 3u);
  EXPECT_FALSE(h->metadata.has_value());

  // The type key decides for the map form only; the typed-object form does not look at it.
  const Value no_key = obj({{"_id", Value(Value::Binary{})}, {"_len", Value(1)}});
  EXPECT_EQ(handle_ref_from_map(no_key.object_ref()).error().kind, K::InvalidSchema);
  EXPECT_TRUE(handle_ref_from_typed_object(no_key.object_ref()).has_value());
  // The marker 3 is an error for the map form, which passes it on unchanged instead of turning it
  // into InvalidSchema.
  const Value wrong = obj({{"_id", Value(Value::Binary{})}, {"_len", Value(1)}, {std::string(kAttachmentTypeKey), Value(3)}});
  EXPECT_EQ(handle_ref_from_map(wrong.object_ref()).error().kind, K::TypedObjectValueMismatch);
  // Text under "_id" is refused here even though a ref can hold a text id, because this reader
  // takes bytes or an array of numbers.
  EXPECT_EQ(handle_ref_from_typed_object(obj({{"_id", Value("x")}, {"_len", Value(1)}}).object_ref()).error().kind,
            K::InvalidSchema);

  // A text id is the untyped form's; a bad one, or bad metadata, fails as the handle's makers do.
  const Value::Object meta{{"n", Value(1)}};
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ((AttachmentHandleRef{std::string_view("a=="), 1, nullptr}.into_handle().error().id_error->kind()),
            AttachmentIdConversionError::Kind::Base64);
  // The empty text id passes, as empty bytes do in create, so the failure comes from the metadata
  // number.
  EXPECT_EQ((AttachmentHandleRef{std::string_view(""), 1, &meta}.into_handle().error().to_string()),
            "attachment property `metadata` is invalid");
  EXPECT_EQ(*(AttachmentHandleRef{std::string_view(""), 4, nullptr}.into_handle()), *AttachmentHandle::create({}, 4, std::nullopt));
}

TEST(AttachmentHandle, IntoMeta) {
  EXPECT_EQ(*into_meta(Value::Object{{"a", Value("x")}, {"b", Value("y")}}), (AttachmentMetadata{{"a", "x"}, {"b", "y"}}));
  EXPECT_EQ(*into_meta(obj({{"a", Value("x")}})), (AttachmentMetadata{{"a", "x"}}));
  EXPECT_TRUE(into_meta(Value::Object{})->empty());
  // Covers both levels of the check: the first two values are not Objects, and the last two are
  // Objects whose member is a number or a nested Object.
  for (const Value& bad : {Value("x"), Value(), obj({{"a", Value(1)}}), obj({{"a", Value::object()}})}) {
    auto m = into_meta(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error().kind, K::InvalidSchemaField);
    EXPECT_EQ(m.error().property, "metadata");
  }
}

TEST(AttachmentHandle, Paths) {
  // Segments after "id" are ignored, so id, x still addresses the id, whereas "metadata" takes at
  // most one key and a third segment is an error.
  std::vector<std::string> id_x{"id", "x"}, m_a_b{"metadata", "a", "b"}, m_a{"metadata", "a"}, none{};
  EXPECT_EQ(parse_attachment_path(id_x)->value().kind, AttachmentInnerPathKind::Id);
  EXPECT_FALSE(parse_attachment_path(m_a_b).has_value());
  // The arrow looks at the inner optional: an empty path succeeds and addresses nothing. The line
  // above tests the outer result, which is an error.
  EXPECT_FALSE(parse_attachment_path(none)->has_value());
  auto p = **parse_attachment_path(m_a);
  EXPECT_EQ(p.stringify(), m_a);
  auto h = *AttachmentHandle::create({}, 3, obj({{"a", Value("b")}}));
  auto u = *h.to_untyped_value();
  EXPECT_EQ(**get_path_from_attachment_schema(p, u), Value("b"));
  // A key that is absent from the metadata is a success holding nothing, while a value of the
  // wrong shape, as in the next check, is an error.
  EXPECT_FALSE(get_path_from_attachment_schema({AttachmentInnerPathKind::MetadataKey, "zz"}, u)->has_value());
  EXPECT_FALSE(get_path_from_attachment_schema(p, Value(1)).has_value());
}

TEST(AttachmentHandle, CborRecord) {
  auto h = *AttachmentHandle::create(blake3_id(), 5, std::nullopt);
  cbor::Writer w;
  h.write_cbor(w);
  auto bytes = w.take();
  // 0xa2 is the CBOR header of a map with two entries. With metadata present the header becomes
  // 0xa3, so the count has to be settled before the first entry is written.
  EXPECT_EQ(bytes[0], 0xa2);
  cbor::Reader r{std::span<const std::uint8_t>(bytes)};
  EXPECT_EQ(*AttachmentHandle::read_cbor(r), h);

  auto hm = *AttachmentHandle::create(blake3_id(), 5, obj({{"k", Value("v")}}));
  cbor::Writer w2;
  hm.write_cbor(w2);
  auto bytes2 = w2.take();
  EXPECT_EQ(bytes2[0], 0xa3);
  cbor::Reader r2{std::span<const std::uint8_t>(bytes2)};
  EXPECT_EQ(*AttachmentHandle::read_cbor(r2), hm);

  // A one-entry map: 0x61 starts a one-character text key and 0x40 is an empty byte string. The
  // next input adds "l" twice with the same value, and the repeat is refused although the values
  // agree.
  Bytes missing{0xa1, 0x61, 'i', 0x40};
  cbor::Reader r3{std::span<const std::uint8_t>(missing)};
  EXPECT_EQ(AttachmentHandle::read_cbor(r3).error().message, "missing field `l`");
  Bytes dup{0xa3, 0x61, 'i', 0x40, 0x61, 'l', 0x01, 0x61, 'l', 0x01};
  cbor::Reader r4{std::span<const std::uint8_t>(dup)};
  EXPECT_EQ(AttachmentHandle::read_cbor(r4).error().message, "duplicate field `l`");
  EXPECT_EQ(h.debug().substr(0, 26), "AttachmentHandle { id: [69");
}

// Runs `jq -c .` over `json` (an outside parser that keeps key order).
std::string jq_compact(const std::string& json) {
  test_support::TempDir dir("zelto-handle-jq");
  test_support::write_file(dir.file("in.json"), json);
  std::string out = test_support::run_checked("jq -c . " + dir.file("in.json").string());
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(AttachmentHandle, JsonWriting) {
  struct Case {
    AttachmentHandle h;
    std::string want;
  };
  // The second row keeps empty metadata apart from absent metadata: it is written as an empty
  // object and must read back as such. The third uses a length of 2^32, which 32 bits cannot hold,
  // and gives its keys as b, a to show that they come out sorted. The quote, backslash and control
  // characters are escaped, while the two UTF-8 bytes of é pass through as they are.
  const std::vector<Case> cases = {
      {{{16, 32, 1, 2}, 5, std::nullopt}, R"({"i":[16,32,1,2],"l":5})"},
      {{{}, 0, AttachmentMetadata{}}, R"({"i":[],"l":0,"m":{}})"},
      {{{255}, 4294967296u, AttachmentMetadata{{"b", "2"}, {"a", "q\"\\\n\x01\xc3\xa9"}}},
       R"({"i":[255],"l":4294967296,"m":{"a":"q\"\\\n\u0001é","b":"2"}})"},
  };
  for (const auto& c : cases) {
    const std::string got = c.h.to_json_string();
    EXPECT_EQ(got, c.want);
    // Unchanged jq output means the text was already compact and valid JSON, with its keys in the
    // order jq read them.
    EXPECT_EQ(jq_compact(got), got);
    auto back = AttachmentHandle::from_json_str(got);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.h);
  }
}

TEST(AttachmentHandle, JsonReading) {
  const AttachmentHandle plain{{1, 2}, 7, std::nullopt};
  const AttachmentHandle with_meta{{1, 2}, 7, AttachmentMetadata{{"k", "v"}}};
  struct Case {
    const char* json;
    std::optional<AttachmentHandle> want;
    const char* error = "";
  };
  // JSON numbers are judged more strictly than those in typed objects: 1.0 is no byte here, though
  // 2.0 is one there. The largest length is 2^64 - 1; one more no longer fits an integer, is
  // parsed as floating point and is refused by type. A second "m" is a duplicate even when both
  // are null, so presence has to be tracked apart from the value.
  const std::vector<Case> cases = {
      {R"({"i":[1,2],"l":7})", plain},
      {R"({"l":7,"x":{"y":[]},"i":[1,2]})", plain},
      {R"({"i":[1,2],"l":7,"m":null})", plain},
      {R"({"m":{"k":"v"},"i":[1,2],"l":7})", with_meta},
      {R"({"i":"\u0001\u0002","l":7})", plain},
      {R"([[1,2],7])", plain},
      {R"({"i":[],"l":18446744073709551615})", AttachmentHandle{{}, 18446744073709551615u, std::nullopt}},
      {R"([[1,2],7,null])", plain},
      {R"([[1,2],7,{"k":"v"}])", with_meta},
      {R"([[1,2]])", std::nullopt, "invalid length 1, expected struct AttachmentHandle with 3 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct AttachmentHandle with 3 elements"},
      {R"([[1,2],7,null,1])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"({"i":[1,2]})", std::nullopt, "missing field `l`"},
      {R"({"l":7})", std::nullopt, "missing field `i`"},
      {R"({"i":[1],"l":7,"i":[2]})", std::nullopt, "duplicate field `i`"},
      {R"({"i":[1],"l":7,"m":null,"m":null})", std::nullopt, "duplicate field `m`"},
      {R"({"i":[256],"l":7})", std::nullopt, "invalid value: integer `256`, expected u8"},
      {R"({"i":[-1],"l":7})", std::nullopt, "invalid value: integer `-1`, expected u8"},
      {R"({"i":[1.0],"l":7})", std::nullopt, "invalid type: floating point `1.0`, expected u8"},
      {R"({"i":[1],"l":-7})", std::nullopt, "invalid value: integer `-7`, expected u64"},
      {R"({"i":[1],"l":7.5})", std::nullopt, "invalid type: floating point `7.5`, expected u64"},
      {R"({"i":[1],"l":18446744073709551616})", std::nullopt, "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"i":[1],"l":7,"m":{"k":1}})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"i":[1],"l":7,"m":[]})", std::nullopt, "invalid type: sequence, expected a map"},
      {R"(5)", std::nullopt, "invalid type: integer `5`, expected struct AttachmentHandle"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct AttachmentHandle"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct AttachmentHandle"},
  };
  for (const auto& c : cases) {
    auto got = AttachmentHandle::from_json_str(c.json);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().message, c.error) << c.json;
      // These inputs are well-formed JSON of the wrong shape or range, so they must not be
      // reported as syntax errors. The truncated text below is the opposite case.
      EXPECT_FALSE(got.error().is_syntax()) << c.json;
    }
  }
  auto truncated = AttachmentHandle::from_json_str(R"({"i":[1],"l":)");
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(truncated.error().is_syntax());
}

}  // namespace
}  // namespace zelto::types
