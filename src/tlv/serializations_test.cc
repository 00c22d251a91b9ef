// Typed payloads (JSON, CBOR, archives) and record streams.
#include "tlv/packagers/serializations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "archive/archive.h"
#include "arkv_interned_str/interner.h"
#include "cbor/cbor.h"
#include "snappy_frame/frame.h"
#include "tlv/read_adapter.h"
#include "tlv/test_util.h"

namespace zelto::tlv {
namespace {

using testing::Bytes;
using packagers::PackagingError;
using packagers::SerializationError;
using packagers::SerializationFormat;
namespace ser = packagers::serializations;

// Defaulted equality lets the tests compare whole vectors of records. The field order matters too:
// the helpers below write name before n, and the tests check that order in the encoded text.
struct Rec {
  std::string name;
  std::uint64_t n = 0;
  bool operator==(const Rec&) const = default;
};

// The std::type_identity parameter carries only the type, so no Rec has to exist to describe it.
// The strings given here become the map keys in the encoded bytes.
constexpr auto cbor_record(std::type_identity<Rec>) {
  return cbor::record("Rec", cbor::field("name", &Rec::name), cbor::field("n", &Rec::n));
}

// Boost.JSON turns a braced list of pairs that each start with a string into an object, and keeps
// the pairs in the order written.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Rec& r) {
  jv = {{"name", r.name}, {"n", r.n}};
}

// The non-throwing conversion hook of Boost.JSON: bad input comes back as an error code. Both
// fields are checked for presence and kind before either is read, so the pointers are never null
// when used.
boost::json::result<Rec> tag_invoke(boost::json::try_value_to_tag<Rec>, const boost::json::value& jv) {
  const auto* o = jv.if_object();
  if (!o) return make_error_code(boost::json::error::not_object);
  const auto* name = o->if_contains("name");
  const auto* n = o->if_contains("n");
  if (!name || !n || !name->is_string() || !n->is_number()) return make_error_code(boost::json::error::not_string);
  boost::system::error_code ec;
  // With an error code argument, a number that does not fit exactly is reported and not thrown: -1
  // or 1.5 sets ec here.
  auto nv = n->to_number<std::uint64_t>(ec);
  if (ec) return ec;
  return Rec{std::string(name->get_string()), nv};
}

// A record whose text borrows from the input.
struct Borrowed {
  // A view, so it is valid only while the bytes it was read from stay alive.
  std::string_view name;
  std::uint64_t n = 0;
};
// Uses the same keys as Rec, so bytes written from a Rec can be read as a Borrowed.
constexpr auto cbor_record(std::type_identity<Borrowed>) {
  return cbor::record("Borrowed", cbor::field("name", &Borrowed::name), cbor::field("n", &Borrowed::n));
}

// Holds a pointer because the frame writer is handed the sink by value; every copy still appends
// to the caller's vector, which must outlive the writer.
struct VecSink {
  Bytes* out;
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> b) {
    out->insert(out->end(), b.begin(), b.end());
    return {};
  }
};

// Callers assert that the pointer is not null before they follow it.
const PackagingError* packaging_cause(const Error& e) { return e.cause_as<PackagingError>(); }

// An error without a cause gives an empty string, so a missing cause shows as a failed text
// comparison and not as a null dereference.
std::string cause_text(const Error& e) { return e.cause() ? e.cause()->message() : std::string(); }

// ---- Writers and free reader --------------------------------------------

TEST(Serialization, CborAndJsonRoundTrip) {
  Rec r{"abc", 7};
  auto c = ser::serialize(r, TypeTag::CBOR);
  ASSERT_TRUE(c);
  // One tag, because serialize adds only the format; compression is the separate package() step,
  // which adds a tag of its own.
  EXPECT_EQ(c->type_tags.size(), 1u);
  EXPECT_FALSE(c->semantic_tag);
  // The move gives the TLV away, so this has to be the last use of c.
  EXPECT_EQ(ser::deserialize<Rec>(std::move(*c)), r);

  auto j = ser::_serialize(r, TypeTag::JSON);
  ASSERT_TRUE(j);
  // Compares exact text, which pins the key order and the absence of spaces.
  EXPECT_EQ(std::string(j->begin(), j->end()), R"({"name":"abc","n":7})");
  EXPECT_EQ(ser::deserialize<Rec>(*j, TypeTag::JSON), r);

  // Document-id CBOR writes the same bytes under another tag.
  auto d = ser::serialize(r, TypeTag::ZeltoDocumentIdCBORV1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value.size(), ser::_serialize(r, TypeTag::CBOR)->size());
  EXPECT_TRUE(std::ranges::equal(d->value.bytes(), *ser::_serialize(r, TypeTag::CBOR)));
  EXPECT_EQ(ser::deserialize_ref<Rec>(*d), r);

  // Archives are refused by the general writer; they are written by serialize_arkv_with.
  auto a = ser::serialize(r, TypeTag::ARKV);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), SerializationError::unsupported(SerializationFormat::ARKV));
}

TEST(Serialization, CborBytesCheckedByPythonCbor2) {
  // The é takes two bytes in UTF-8, so the name has 5 characters but 6 bytes, which catches a
  // length counted in characters. 300 does not fit in one byte, so a wider integer is covered too.
  auto c = ser::_serialize(Rec{"héllo", 300}, TypeTag::CBOR);
  ASSERT_TRUE(c);
  // Hex digits need no shell quoting. The interpreter at this path must have the cbor2 module, or
  // the test fails.
  auto out = testing::run("/usr/bin/python3 -c \"import cbor2,sys; print(cbor2.loads(bytes.fromhex(sys.argv[1])))\" " +
                          testing::hex(*c));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{'name': 'héllo', 'n': 300}\n");
}

TEST(Serialization, TrailingDataAndDepth) {
  auto ws = std::string(R"({"name":"x","n":1}   )");
  EXPECT_TRUE(ser::deserialize<Rec>(Bytes(ws.begin(), ws.end()), TypeTag::JSON));
  auto two = std::string(R"({"name":"x","n":1} {"name":"y","n":2})");
  auto e = ser::deserialize<Rec>(Bytes(two.begin(), two.end()), TypeTag::JSON);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), SerializationError::Kind::JSONError);

  auto c = ser::_serialize(Rec{"x", 1}, TypeTag::CBOR).value();
  // 0x00 is itself a complete CBOR item, the integer 0, so the refusal is about data after the
  // value, not about a malformed byte.
  c.push_back(0x00);
  auto ce = ser::deserialize<Rec>(c, TypeTag::CBOR);
  ASSERT_FALSE(ce);
  EXPECT_EQ(ce.error().kind(), SerializationError::Kind::CBORError);

  // 127 levels read, 128 are refused, alike in both formats.
  for (std::size_t depth : {127u, 128u}) {
    std::string json(depth, '[');
    json += std::string(depth, ']');
    auto jr = ser::deserialize<boost::json::value>(Bytes(json.begin(), json.end()), TypeTag::JSON);
    EXPECT_EQ(jr.has_value(), depth == 127) << depth;
    // 0x81 opens an array of one element and 0x80 is an empty array. With the last byte replaced,
    // depth bytes make depth nested arrays, the same shape as the JSON text above: a depth of 2
    // would give 81 80 and [[]].
    Bytes cb(depth, 0x81);
    cb.back() = 0x80;
    auto cr = ser::deserialize<cbor::Raw>(cb, TypeTag::CBOR);
    EXPECT_EQ(cr.has_value(), depth == 127) << depth;
  }
}

// ---- Envelope readers ---------------------------------------------------

TEST(Serialization, SnappyPackagedCborReadsInPlaceButNotBorrowing) {
  // Kept uncompressed for the comparison after the mutable read, hence the clone passed to
  // package().
  TLV plain = ser::serialize(Rec{"compressed", 1}, TypeTag::CBOR).value();
  TLV packed = package(plain.clone()).value();

  TLV ref_copy = packed.clone();
  EXPECT_EQ(ser::deserialize_ref<Rec>(ref_copy), (Rec{"compressed", 1}));
  EXPECT_EQ(ref_copy, packed);  // unchanged, still compressed

  TLV mut = packed.clone();
  EXPECT_EQ(ser::deserialize_mut<Rec>(mut), (Rec{"compressed", 1}));
  // The mutable reader leaves the TLV unpacked: the Snappy tag is gone and the value is the
  // original CBOR.
  EXPECT_EQ(mut, plain);

  TLV borrowing = packed.clone();
  // The text would have to point into the decompressed buffer, which belongs to the TLV and not to
  // the caller's input, so the borrowing reader refuses.
  auto b = ser::deserialize_borrowing<Borrowed>(borrowing);
  ASSERT_FALSE(b);
  EXPECT_EQ(cause_text(b.error()), "TLV data is owned, not referenced");
}

TEST(Serialization, BorrowingReadPointsIntoTheInput) {
  // Declared first because tlv and the name in b point into it; it must outlive both and must not
  // be resized.
  Bytes wire = into_vec(ser::serialize(Rec{"borrowed name", 5}, TypeTag::CBOR).value());
  auto tlv = decode_strict(wire);
  ASSERT_TRUE(tlv);
  auto b = ser::deserialize_borrowing<Borrowed>(*tlv);
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(b->name, "borrowed name");
  // Equal text alone would also hold for a copy. The address lying within wire shows that nothing
  // was copied.
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(b->name.data()), wire.data());
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(b->name.data()), wire.data() + wire.size());

  // The same bytes again, but handed over as a temporary, so this TLV owns its value and the
  // borrowing read is refused although the content is fine.
  auto owned = decode_from<SemanticTag, TypeTag>(Bytes(wire));
  ASSERT_TRUE(owned);
  auto refused = ser::deserialize_borrowing<Borrowed>(*owned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(cause_text(refused.error()), "TLV data is owned, not referenced");
}

TEST(Serialization, ReadersRefuseWrongFormatsWithTheirCauses) {
  struct Case {
    std::vector<TypeTag> tags;
    std::string cause;
  };
  // The content format comes first in each tag list and containers follow it, so P256 is judged as
  // a container and reported by its number, 65.
  const Case cases[] = {
      {{TypeTag::ARKV}, "The provided serialization format ARKV can't be used for this TLV or input"},
      {{TypeTag::UTF8}, "Not a serialization format"},
      {{TypeTag::CBOR, TypeTag::P256},
       "The Zelto TLV contained a type tag which is not valid for use as a container (65)"},
  };
  for (const auto& c : cases) {
    // 0xA0 is a complete, empty CBOR map; the expected causes all concern the tags and not this
    // byte.
    TLV t(std::nullopt, std::span<const TypeTag>(c.tags), Bytes{0xA0});
    SCOPED_TRACE(t.debug());
    // The mutable reader works on a clone, so the read by reference below starts from the
    // untouched TLV.
    TLV m = t.clone();
    auto a = ser::deserialize_mut<Rec>(m);
    ASSERT_FALSE(a);
    // The outer message is the same for all the cases; only the cause tells them apart.
    EXPECT_EQ(a.error().message(), "Failed to deserialize TLV into requested type");
    EXPECT_EQ(cause_text(a.error()), c.cause);
    auto r = ser::deserialize_ref<Rec>(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(cause_text(r.error()), c.cause);
  }
  // A malformed CBOR value.
  TLV bad(std::nullopt, {TypeTag::CBOR}, Bytes{0xA1});
  // 0xA1 announces a map with one pair, but the input ends there.
  auto e = ser::deserialize_ref<Rec>(bad);
  ASSERT_FALSE(e);
  ASSERT_TRUE(packaging_cause(e.error()));
  // The errors are nested: the TLV error has a PackagingError as its cause, which in turn holds
  // the SerializationError.
  EXPECT_EQ(packaging_cause(e.error())->serialization()->kind(), SerializationError::Kind::CBORError);
}

// ---- Archives -----------------------------------------------------------

using Strings = std::vector<std::string>;

TEST(Archive, WriteAccessInPlaceAndConvert) {
  // Mixes an empty text, a short one and two longer than eight bytes.
  Strings v = {"short", "a text well beyond eight bytes", "", "another long enough text"};
  auto tlv = ser::serialize_arkv_with(v);
  ASSERT_TRUE(tlv);
  EXPECT_EQ(tlv->type_tags.size(), 1u);
  EXPECT_EQ(tlv->primary(), TypeTag::ARKV);

  // The callback gets a view of the archive and its return value comes back in the result, so the
  // count is read without building the vector of strings.
  auto n = ser::with_arkv_access<Strings>(*tlv, [](auto view) { return view.size(); });
  ASSERT_TRUE(n) << n.error().debug();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(ser::deserialize_arkv_ref_unchecked<Strings>(*tlv), v);

  // Through a Snappy layer as well.
  TLV packed = package(tlv->clone()).value();
  EXPECT_EQ(ser::deserialize_arkv_ref_unchecked<Strings>(packed), v);
  // Still two tags, ARKV and Snappy: reading by reference decompressed aside and did not change
  // packed.
  EXPECT_EQ(packed.type_tags.size(), 2u);

  // Archives are not read by the JSON/CBOR readers, nor JSON by the archive readers.
  TLV m = tlv->clone();
  // The cause names the format, so the refusal comes from the tag, before it matters that the
  // archive holds no Rec.
  auto mut = ser::deserialize_mut<Rec>(m);
  ASSERT_FALSE(mut);
  EXPECT_EQ(cause_text(mut.error()), "The provided serialization format ARKV can't be used for this TLV or input");
  TLV json(std::nullopt, {TypeTag::JSON}, Bytes{'[', ']'});
  auto j = ser::with_arkv_access<Strings>(json, [](auto) { return 0; });
  ASSERT_FALSE(j);
  EXPECT_EQ(cause_text(j.error()), "The provided serialization format JSON can't be used for this TLV or input");
}

// Each search resumes one byte after the last match, so overlapping matches count as well: "aa" is
// found twice in "aaa".
std::size_t occurrences(std::span<const std::uint8_t> hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto it = hay.begin();; ++it) {
    it = std::search(it, hay.end(), needle.begin(), needle.end());
    if (it == hay.end()) return n;
    ++n;
  }
}

TEST(Archive, WritesThroughACallersInterningOrReusedWriter) {
  using Maps = std::vector<std::map<std::string, std::uint8_t>>;
  // The key stands once in each map and v holds the map twice, so counting its bytes tells the
  // writers apart: 1 if the text is shared, 2 if it is written each time.
  const std::string key = "eleven-key!";
  std::map<std::string, std::uint8_t> m{{key, 1}, {"k2", 2}};
  Maps v{m, m};

  // The interning writer is used as itself, not as a copy of its base: the
  // repeated key is written once.
  arkv_interned_str::InterningWriter w;
  auto interned = ser::serialize_arkv_with(v, w);
  ASSERT_TRUE(interned);
  EXPECT_EQ(occurrences(interned->value.bytes(), key), 1u);
  // Sharing a key must not show to a reader: both maps still come back complete.
  EXPECT_EQ(ser::deserialize_arkv_ref_unchecked<Maps>(*interned), v);
  auto first = ser::with_arkv_access<Maps>(*interned, [](auto view) { return view.size(); });
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(*first, 2u);

  // A plain writer, fresh or over a reused buffer, writes the key each time.
  auto plain = ser::serialize_arkv_with(v);
  ASSERT_TRUE(plain);
  EXPECT_EQ(occurrences(plain->value.bytes(), key), 2u);
  // Filled with a non-zero byte and sized 4096 so that a leftover length or leftover content, for
  // instance in padding, would make the result differ from the fresh writer's.
  Bytes reused(4096, 0xAB);
  auto again = ser::serialize_arkv_with(v, archive::Writer(std::move(reused)));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::ranges::equal(again->value.bytes(), plain->value.bytes()));
  EXPECT_EQ(ser::deserialize_arkv_ref_unchecked<Maps>(*again), v);
}

TEST(Archive, ForeignOrDamagedArchivesAreRefusedNotRead) {
  Strings v = {"a text well beyond eight bytes", "another long enough text"};
  // The first value() unwraps the result, .value is the TLV's payload, and take() yields its
  // bytes.
  Bytes good = ser::serialize_arkv_with(v).value().value.take();
  // Set by the callback through its reference capture, so it must be cleared before a check that
  // relies on it.
  bool reached = false;
  auto reader = [&](auto view) {
    reached = true;
    return view.size();
  };

  // Truncated: shorter than the root, and cut in the middle.
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, good.size() / 2, good.size() - 1}) {
    TLV t(std::nullopt, {TypeTag::ARKV}, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    // The root moves with the cut, so a cut archive either fails or reads a
    // different, still in-bounds, root; it never reads outside the value.
    auto r = ser::with_arkv_access<Strings>(t, reader);
    // Success is accepted as well; only the kind of a failure is fixed here.
    if (!r) {
      ASSERT_TRUE(packaging_cause(r.error())) << cut;
      EXPECT_EQ(packaging_cause(r.error())->serialization()->kind(), SerializationError::Kind::ARKVError);
    }
  }
  // The root's offset pointed far outside the buffer; its count made huge.
  for (std::size_t at : {good.size() - 8, good.size() - 4}) {
    Bytes bad = good;
    // Changes the highest byte of a little-endian 32-bit field: a count of 2 becomes 0x7F000002.
    bad[at + 3] = 0x7F;
    TLV t(std::nullopt, {TypeTag::ARKV}, bad);
    // The truncation loop may have left this true.
    reached = false;
    auto r = ser::with_arkv_access<Strings>(t, reader);
    ASSERT_FALSE(r) << at;
    // The callback must not run at all, which shows that the archive is checked before a view is
    // handed out.
    EXPECT_FALSE(reached);
    // Despite its name, this reader also reports the damage as an error.
    auto o = ser::deserialize_arkv_ref_unchecked<Strings>(t);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind(), Error::Kind::DeserializationError);
  }
}

// ---- Record streams -----------------------------------------------------

std::vector<Rec> some_records(std::size_t n) {
  std::vector<Rec> out;
  // Multiplying by 977 makes the numbers cross integer widths: record 0 holds 0, record 1 holds
  // 977, and from record 68 on (66436) they no longer fit in 16 bits.
  for (std::size_t i = 0; i < n; ++i) out.push_back(Rec{"record number " + std::to_string(i), i * 977});
  return out;
}

// Items are joined with no separator or count; a CBOR item shows its own end, which is how the
// reader finds the next one.
Bytes cbor_stream(const std::vector<Rec>& recs) {
  Bytes out;
  for (const auto& r : recs) {
    auto b = cbor::to_bytes(r);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Collects records until the stream ends or fails. It stops at the first error and returns the
// records read before it. Without err, a failure looks like a short list, so such callers compare
// the whole vector.
template <class T>
std::vector<T> drain(read_adapter::RecordIter<T>& it, std::optional<Error>* err = nullptr) {
  std::vector<T> out;
  // Two layers: an empty optional means the end of the stream, while a present item holds either a
  // record or an error.
  while (auto item = it.next()) {
    if (!*item) {
      if (err) *err = item->error();
      break;
    }
    out.push_back(std::move(**item));
  }
  return out;
}

TEST(RecordStream, CborUncompressedToTheEndOfTheStream) {
  auto recs = some_records(5000);  // larger than one read chunk
  Bytes body = cbor_stream(recs);
  // A length of 0 sets no bound here, so records are read until the input ends.
  Header h(SemanticTag::ZeltoDocSyncRecordsV5, {TypeTag::CBOR, TypeTag::BinaryLiteral}, 0);
  auto it = read_adapter::adapt_reader<Rec>(h, std::make_unique<io::VecRead>(body));
  ASSERT_TRUE(it);
  EXPECT_EQ(drain(**it), recs);
}

TEST(RecordStream, LengthBoundsTheStream) {
  auto recs = some_records(3);
  Bytes body = cbor_stream(recs);
  // The bound falls exactly between the second and third records, so the third must stay unread
  // although its bytes are available.
  std::size_t first_two = cbor::to_bytes(recs[0]).size() + cbor::to_bytes(recs[1]).size();
  Header h(std::nullopt, {TypeTag::CBOR}, first_two);
  auto it = read_adapter::adapt_reader<Rec>(h, std::make_unique<io::VecRead>(body));
  ASSERT_TRUE(it);
  EXPECT_EQ(drain(**it), std::vector<Rec>(recs.begin(), recs.begin() + 2));
}

TEST(RecordStream, SnappyFramedBothWaysWithPythonSnappy) {
  // Each name has at least 15 characters, so the names alone take 120,000 bytes or more, which is
  // over the 65,536 that one frame chunk may hold. Several chunks are therefore needed.
  auto recs = some_records(8000);
  Bytes body = cbor_stream(recs);
  testing::TempDir dir;
  testing::write_file(dir.file("plain"), body);

  // python3-snappy's framing, with a checked CRC-32C of its own (its C helper
  // is unusable on this interpreter).
  const std::string py =
      "import sys, snappy.snappy as s\n"
      "def crc(d):\n"
      "  c = 0xFFFFFFFF\n"
      "  for b in d:\n"
      "    c ^= b\n"
      "    for _ in range(8): c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)\n"
      "  return c ^ 0xFFFFFFFF\n"
      "assert crc(b'123456789') == 0xE3069283\n"
      "s._crc32c = crc\n"
      "src = open(sys.argv[2], 'rb').read()\n"
      "if sys.argv[1] == 'c':\n"
      "  x = s.StreamCompressor(); open(sys.argv[3], 'wb').write(x.add_chunk(src))\n"
      "else:\n"
      "  open(sys.argv[3], 'wb').write(s.StreamDecompressor().decompress(src))\n";
  // Run from a file, so the script's quotes need no shell escaping. If its checksum assertion
  // fails, Python exits with an error before writing output.
  testing::write_file(dir.file("framing.py"), Bytes(py.begin(), py.end()));
  // Mode c compresses and any other mode decompresses; in and out are names inside the temporary
  // directory.
  auto python = [&](const char* mode, const char* in, const char* out) {
    return testing::run("/usr/bin/python3 " + dir.file("framing.py").string() + " " + mode + " " +
                        dir.file(in).string() + " " + dir.file(out).string());
  };

  // Theirs into ours.
  ASSERT_TRUE(python("c", "plain", "theirs"));
  Header h(SemanticTag::ZeltoDocSyncRecordsV5, {TypeTag::CBOR, TypeTag::Snappy}, 0);
  auto it = read_adapter::adapt_reader<Rec>(h, std::make_unique<io::VecRead>(testing::read_file(dir.file("theirs"))));
  ASSERT_TRUE(it);
  EXPECT_EQ(drain(**it), recs);

  // Ours into theirs, written in uneven pieces.
  Bytes framed;
  snappy_frame::Writer<VecSink> enc(VecSink{&framed});
  for (std::size_t pos = 0; pos < body.size();) {
    // The sizes start at 1 and double (1, 2, 4, up to 65536), then drop to 31072 at position
    // 131071, so pieces fall both inside and across chunks. The size is at least 1, so the loop
    // advances, and min() keeps the last piece inside body.
    std::size_t n = std::min<std::size_t>(body.size() - pos, 1 + (pos % 100000));
    ASSERT_TRUE(enc.write_all(std::span<const std::uint8_t>(body).subspan(pos, n)));
    pos += n;
  }
  // Must come before framed is read, since the writer may still hold a tail shorter than a chunk.
  ASSERT_TRUE(enc.finish());
  testing::write_file(dir.file("ours"), framed);
  ASSERT_TRUE(python("d", "ours", "back"));
  EXPECT_EQ(testing::read_file(dir.file("back")), body);

  // And ours into ours, incompressible data included.
  Bytes noise = testing::random_bytes(150000, 9);
  Bytes framed_noise;
  snappy_frame::Writer<VecSink> enc2(VecSink{&framed_noise});
  ASSERT_TRUE(enc2.write_all(noise));
  ASSERT_TRUE(enc2.finish());
  auto dec = packagers::compression::decompression_adapter(std::make_unique<io::VecRead>(framed_noise));
  // The ten spare bytes let surplus output show: after the resize to the count read, either too
  // few or too many bytes fail the comparison.
  Bytes back(noise.size() + 10);
  auto got = io::read_full(*dec, back);
  ASSERT_TRUE(got);
  back.resize(*got);
  EXPECT_EQ(back, noise);
}

TEST(RecordStream, DamagedFramesAreErrors) {
  Bytes body = cbor_stream(some_records(100));
  Bytes framed = snappy_frame::compress(body);

  Header h(std::nullopt, {TypeTag::CBOR, TypeTag::Snappy}, 0);
  // The header is valid for every input, so set-up is expected to work and damage to appear while
  // draining. An empty result means the whole stream was read without error.
  auto read_all = [&](Bytes bytes) {
    std::optional<Error> err;
    auto it = read_adapter::adapt_reader<Rec>(h, std::make_unique<io::VecRead>(std::move(bytes)));
    drain(**it, &err);
    return err;
  };
  // The control: the same frames undamaged give no error.
  EXPECT_FALSE(read_all(framed));
  Bytes flipped = framed;
  // Flips a single bit in the middle of the stream.
  flipped[flipped.size() / 2] ^= 0x40;
  EXPECT_TRUE(read_all(flipped));
  EXPECT_TRUE(read_all(Bytes(framed.begin(), framed.end() - 3)));
  // The first ten bytes are the stream identifier: a four-byte chunk header and the six bytes
  // sNaPpY.
  Bytes no_id(framed.begin() + 10, framed.end());
  EXPECT_TRUE(read_all(no_id));
  // A chunk announcing more than the largest compressed chunk.
  Bytes huge = {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y', 0x00, 0xFF, 0xFF, 0xFF};
  // The length bytes 0xFF 0xFF 0xFF announce 16,777,215 bytes, and none follow.
  EXPECT_TRUE(read_all(huge));
}

TEST(RecordStream, JsonRecords) {
  // Records are separated by a newline or several spaces, and the text ends in a newline that must
  // not be taken for the start of a fourth record.
  std::string text = R"({"name":"a","n":1}
{"name":"b","n":2}   {"name":"c","n":3}
)";
  Header h(std::nullopt, {TypeTag::JSON}, 0);
  auto it = read_adapter::adapt_reader<Rec>(h, std::make_unique<io::VecRead>(Bytes(text.begin(), text.end())));
  ASSERT_TRUE(it);
  EXPECT_EQ(drain(**it), (std::vector<Rec>{{"a", 1}, {"b", 2}, {"c", 3}}));

  std::string cut = R"({"name":"a","n":1} {"name":)";
  auto it2 = read_adapter::adapt_reader<Rec>(h, std::make_unique<io::VecRead>(Bytes(cut.begin(), cut.end())));
  std::optional<Error> err;
  // The complete first record is still delivered; the error comes with the item that is cut off.
  EXPECT_EQ(drain(**it2, &err).size(), 1u);
  EXPECT_TRUE(err);
}

TEST(RecordStream, TruncatedCborItemIsAnError) {
  Bytes body = cbor_stream(some_records(2));
  // The number is the last field written, so this removes the final byte of the second record's
  // 977 and leaves the first record whole.
  body.pop_back();
  Header h(std::nullopt, {TypeTag::CBOR}, 0);
  auto it = read_adapter::adapt_reader<Rec>(h, std::make_unique<io::VecRead>(body));
  std::optional<Error> err;
  EXPECT_EQ(drain(**it, &err).size(), 1u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), Error::Kind::DeserializationError);
}

TEST(RecordStream, RefusedSetUps) {
  // The input is empty, so a refusal can come only from the tags.
  auto make = [](std::vector<TypeTag> tags) {
    Header h(std::nullopt, std::span<const TypeTag>(tags), 0);
    return read_adapter::adapt_reader<Rec>(h, std::make_unique<io::VecRead>(Bytes{}));
  };
  auto b64 = make({TypeTag::CBOR, TypeTag::Base64});
  ASSERT_FALSE(b64);
  EXPECT_EQ(b64.error(), PackagingError::invalid_container(64));
  auto arkv = make({TypeTag::ARKV});
  ASSERT_FALSE(arkv);
  // The format error is compared inside a PackagingError, the error type that adapt_reader
  // returns.
  EXPECT_EQ(arkv.error(), PackagingError(SerializationError::unsupported(SerializationFormat::ARKV)));
  auto utf8 = make({TypeTag::UTF8});
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error(), PackagingError(SerializationError::not_a_serialization_format()));
  auto docid = make({TypeTag::ZeltoDocumentIdCBORV1});
  ASSERT_TRUE(docid);
  // Empty input is a stream with no records: next() gives nothing, not an error.
  EXPECT_FALSE((*docid)->next());
}

}  // namespace
}  // namespace zelto::tlv
