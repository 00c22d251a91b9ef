#include "types/ids/document_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "test_support/sanitized.h"

// The sanitizers' allocator hooks count allocations without replacing the allocator.
#if ZELTO_TEST_SANITIZED && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define ZELTO_TEST_COUNTS_ALLOCATIONS 1
#endif

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "tlv/envelope.h"
#include "types/ids/oid.h"
#include "types/value/value_cbor.h"

namespace zelto::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes value_of(const DocumentId& id) {
  auto v = id.view().value_bytes();
  return Bytes(v.begin(), v.end());
}

TEST(DocumentId, FromStrings) {
  auto abc = *DocumentId::try_from_untrusted_str("abc");
  EXPECT_EQ(value_of(abc), (Bytes{0x63, 'a', 'b', 'c'}));
  EXPECT_EQ(abc.view().tag(), tlv::TypeTag::ZeltoDocumentIdCBORV1);
  EXPECT_EQ(value_of(DocumentId::from_trusted_str(std::string(23, 'x')))[0], 0x77);
  auto v24 = value_of(DocumentId::from_trusted_str(std::string(24, 'x')));
  EXPECT_EQ(v24[0], 0x78);
  EXPECT_EQ(v24[1], 0x18);

  auto ok = DocumentId::try_from_untrusted_str(std::string(254, 's'));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(value_of(*ok).size(), 256u);
  auto over = DocumentId::try_from_untrusted_str(std::string(255, 's'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, document_id::Error::Kind::SerializedFormOverLimit);
  EXPECT_EQ(over.error().provided_len, 257u);
  EXPECT_EQ(over.error().to_string(),
            "Serialized document ID is too large. Limit is 256 bytes, provided document ID when serialized is 257 bytes.");
  EXPECT_EQ(document_id::Error::over_limit(256, 300).to_string(),
            "Serialized document ID is too large. Limit is 256 bytes, provided document ID when serialized is 300 bytes.");
  // The trusted and the validating paths give the same bytes.
  EXPECT_EQ(*DocumentId::try_from_value(Value("abc")), abc);
}

// Text that is not UTF-8 cannot become an id: the id would hold a CBOR text string that its
// own validating reader refuses. The refusal is the one that reader gives for those bytes.
// The envelope's length takes one byte below 128 and more from there: ids on both sides of that
// border, and past it, are the type tag, the length and the CBOR, as the envelope's own encoder
// writes them, and read back through the validating view.
TEST(DocumentId, EnvelopeAcrossItsLengthBorder) {
  for (std::size_t n : {0u, 1u, 23u, 24u, 125u, 126u, 127u, 128u, 200u, 254u}) {
    const std::string text(n, 'k');
    const Bytes cbor = to_cbor_bytes(Value(text));
    Bytes expected;
    tlv::encode_to_writer(tlv::Header(std::nullopt, {tlv::TypeTag::ZeltoDocumentIdCBORV1}, cbor.size()), expected);
    expected.insert(expected.end(), cbor.begin(), cbor.end());
    for (const DocumentId& id : {*DocumentId::try_from_value(Value(text)), DocumentId::from_trusted_str(text)}) {
      EXPECT_EQ(Bytes(id.bytes().begin(), id.bytes().end()), expected) << n;
      auto view = DocumentIdView::from_bytes(id.bytes());
      ASSERT_TRUE(view.has_value()) << n;
      EXPECT_EQ(view->to_value(), Value(text));
    }
  }
  // A value that is not a string, longer than the room guessed for it.
  Value::Array items;
  for (int i = 0; i < 60; ++i) items.push_back(Value(std::string(3, static_cast<char>('a' + i % 26))));
  const Value array(std::move(items));
  const Bytes cbor = to_cbor_bytes(array);
  ASSERT_GT(cbor.size(), 128u);
  auto id = DocumentId::try_from_value(array);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(value_of(*id), cbor);
  EXPECT_EQ(DocumentIdView::from_bytes(id->bytes())->to_value(), array);
}

// A text id becomes its text without the general reader, which stays the judge: each id's value
// is what that reader makes of its CBOR, whatever head spells the length and whatever follows.
TEST(DocumentId, ValueOfTextIdsAsTheReaderMakesIt) {
  auto text_item = [](Bytes head, std::string_view text) {
    head.insert(head.end(), text.begin(), text.end());
    return head;
  };
  const std::string k300(300, 'k');
  const Bytes cases[] = {
      text_item({0x60}, ""),
      text_item({0x63}, "abc"),
      text_item({0x77}, std::string(23, 'x')),
      text_item({0x78, 0x18}, std::string(24, 'x')),
      text_item({0x78, 0xff}, std::string(255, 'y')),
      text_item({0x79, 0x01, 0x2c}, k300),
      text_item({0x78, 0x03}, "abc"),                  // a longer head than needed
      text_item({0x79, 0x00, 0x03}, "abc"),
      text_item({0x7a, 0x00, 0x00, 0x00, 0x03}, "abc"),  // a head the short road leaves to the reader
      text_item({0x65}, "\xc3\xa9t\xc3\xa9"),
      text_item({0x64}, "\xf0\x9f\x98\x80"),
      Bytes{0x7f, 0x62, 'a', 'b', 0xff},  // indefinite length
      Bytes{0x82, 0x61, 'a', 0x01},
      Bytes{0x18, 0x2a},
  };
  for (const Bytes& cbor : cases) {
    Bytes tlv;
    tlv::encode_to_writer(tlv::Header(std::nullopt, {tlv::TypeTag::ZeltoDocumentIdCBORV1}, cbor.size()), tlv);
    tlv.insert(tlv.end(), cbor.begin(), cbor.end());
    const DocumentId id = DocumentId::from_tlv_unchecked(tlv);
    auto expected = Value::from_cbor_bytes(cbor);
    ASSERT_TRUE(expected.has_value()) << cbor.size();
    EXPECT_EQ(id.to_value(), *expected) << expected->debug_string();
  }
}

TEST(DocumentId, RefusesTextThatIsNotUtf8) {
  const std::string bad[] = {
      "\xff",
      "\xc0\x80",          // overlong NUL
      "\xed\xa0\x80",      // surrogate U+D800
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "abc\xe2\x82",       // cut short
      std::string(300, 'x') + "\xc0\xaf",
  };
  for (const std::string& text : bad) {
    auto id = DocumentId::try_from_untrusted_str(text);
    ASSERT_FALSE(id.has_value()) << "accepted";
    EXPECT_EQ(id.error().kind, document_id::Error::Kind::CBORDeserializationError);
    EXPECT_TRUE(id.error().to_string().starts_with("invalid UTF-8 in text string at offset ")) << id.error().to_string();
    Bytes cbor;
    cbor::append_head(cbor, cbor::Major::Text, text.size());
    cbor.insert(cbor.end(), text.begin(), text.end());
    auto from_cbor = DocumentId::try_from_untrusted_cbor(cbor);
    ASSERT_FALSE(from_cbor.has_value());
    EXPECT_EQ(id.error().to_string(), from_cbor.error().to_string());
  }
  // Well-formed text of every length class still makes an id that shows itself.
  for (std::string text : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf"}) {
    auto id = DocumentId::try_from_untrusted_str(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->view().to_value(), Value(text));
  }
}

TEST(DocumentId, FromValuesAndCbor) {
  auto five = DocumentId::try_from_value(Value(5));
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(value_of(*five), (Bytes{0x05}));
  auto obj = DocumentId::try_from_value(Value(Value::Object{{"b", Value(1)}, {"a", Value(2)}}));
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(value_of(*obj), (Bytes{0xa2, 0x61, 'a', 0x02, 0x61, 'b', 0x01}));
  auto flt = DocumentId::try_from_value(Value(Value::Object{{"a", Value(1.5)}}));
  ASSERT_FALSE(flt.has_value());
  EXPECT_EQ(flt.error().to_string(), "Invalid value in document ID. Floats are not supported in document IDs.");

  struct Case {
    Bytes cbor;
    std::optional<Bytes> same_as;  // nothing: refused
  };
  const Case cases[] = {
      {{0xc1, 0x05}, Bytes{0x05}},
      {{0xf7}, Bytes{0xf6}},
      {{0x18, 0x05}, Bytes{0x05}},
      {{0xf9, 0x3c, 0x00}, std::nullopt},
      {{0x05, 0x05}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = DocumentId::try_from_untrusted_cbor(c.cbor);
    ASSERT_EQ(id.has_value(), c.same_as.has_value());
    if (c.same_as) {
      EXPECT_EQ(value_of(*id), *c.same_as);
    }
  }
  EXPECT_EQ(DocumentId::try_from_untrusted_cbor(Bytes{0xf9, 0x3c, 0x00}).error().to_string(),
            "Invalid value in document ID. Floats are not supported in document IDs.");
  EXPECT_EQ(DocumentId::try_from_untrusted_cbor(Bytes{0x05, 0x05}).error().kind,
            document_id::Error::Kind::CBORDeserializationError);
}

TEST(DocumentId, CanonicalWalkRefusals) {
  const std::pair<Bytes, std::string_view> cases[] = {
      {{0x5f, 0xff}, "Indefinite byte strings are not valid in canonical CBOR."},
      {{0x7f, 0xff}, "Indefinite text strings are not valid in canonical CBOR."},
      {{0x9f, 0xff}, "Indefinite arrays are not valid in canonical CBOR."},
      {{0xbf, 0xff}, "Indefinite maps are not valid in canonical CBOR."},
      {{0xc1, 0x00}, "Tags are not supported in document IDs."},
      {{0xfb, 0, 0, 0, 0, 0, 0, 0, 0}, "Floats are not supported in document IDs."},
      {{0xf7}, "An undefined value is not supported in document IDs."},
      {{0xff}, "CBOR stop codes should not appear in document IDs."},
      {{0x79, 0x01, 0x00}, "Invalid CBOR. This will exceed the document ID limit."},
      {{0x1c}, "Invalid CBOR"},
  };
  for (const auto& [cbor, text] : cases) {
    auto r = document_id::canonical_refusal(cbor);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, text);
  }
  EXPECT_FALSE(document_id::canonical_refusal(Bytes{0x82, 0x01, 0x78, 0x01, 'a'}).has_value());
}

TEST(DocumentId, ViewConversionValidatesEverything) {
  auto envelope = [](std::uint8_t tag, const Bytes& value) {
    tlv::Header h(std::nullopt, {static_cast<tlv::TypeTag>(tag)}, value.size());
    Bytes out;
    tlv::encode_to_writer(h, out);
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  struct Case {
    Bytes bytes;
    bool ok;
    std::string message;
  };
  Bytes legacy_ok{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0xf4};
  Bytes legacy_bad{0, 0, 0, 0, 0, 0, 0, 1, 0x3b, 0x9a, 0xca, 0x00};  // 1e9 ns
  const Case cases[] = {
      {envelope(35, {0x63, 'a', 'b', 'c'}), true, ""},
      {envelope(36, legacy_ok), true, ""},
      {envelope(34, {0x01}), false, "DocumentId was not TLV wrapped CBOR"},
      {{}, false, ""},
      // Passed the header-only check before and then ended the process when converted.
      {envelope(35, {0x63, 'a'}), false, ""},
      {envelope(35, {0x62, 0xff, 0xfe}), false, ""},
      {envelope(35, {0xf9, 0x3c, 0x00}), false, ""},
      {envelope(35, {0x18, 0x05}), false, "DocumentId CBOR is not canonical"},
      {envelope(35, {0xa2, 0x61, 'b', 0x01, 0x61, 'a', 0x02}), false, "DocumentId CBOR is not canonical"},
      {envelope(36, legacy_bad), false, ""},
      {envelope(36, {1, 2, 3}), false, ""},
      // Envelopes beside the common form of two one-byte numbers: a length in a padded form, a
      // length that does not match, no content at all.
      {{0x8d, 0x02, 0x01, 0x01}, false, "DocumentId envelope is not canonical"},
      {{0x8d, 0x05, 0x01}, false, "DocumentId length does not match its envelope"},
      {{0x8d, 0x01}, false, ""},
  };
  for (const auto& c : cases) {
    auto v = DocumentIdView::from_bytes(c.bytes);
    ASSERT_EQ(v.has_value(), c.ok) << c.bytes.size();
    if (!c.ok && !c.message.empty()) {
      EXPECT_EQ(v.error().message, c.message);
    }
    if (c.ok) (void)v->to_value();
  }
  // Trailing bytes after the announced value are refused too.
  auto trailing = envelope(35, {0x01});
  trailing.push_back(0x02);
  EXPECT_FALSE(DocumentIdView::from_bytes(trailing).has_value());
}

// Ids are checked from their bytes where they can be; whatever the bytes, the check accepts
// exactly the ids that read as a value whose canonical encoding they are. Random items near the
// edges (wide heads, integer limits, bad UTF-8, nesting, maps, floats, cut or trailing bytes).
TEST(DocumentId, CheckFromTheBytesAcceptsWhatTheValueRoundTripAccepts) {
  std::mt19937 rng(53);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto head = [&](Bytes& out, std::uint8_t major, std::uint64_t arg) {
    // Mostly the shortest head, sometimes one wider than needed.
    cbor::Writer w(out);
    if (pick(6) != 0 || arg > 0xffff) {
      w.head(static_cast<cbor::Major>(major), arg);
    } else if (arg <= 0xff) {
      out.insert(out.end(), {static_cast<std::uint8_t>(major << 5 | 25), 0, static_cast<std::uint8_t>(arg)});
    } else {
      out.insert(out.end(), {static_cast<std::uint8_t>(major << 5 | 26), 0, 0, static_cast<std::uint8_t>(arg >> 8),
                             static_cast<std::uint8_t>(arg)});
    }
  };
  const std::uint64_t ints[] = {0, 23, 24, 255, 256, 65535, 65536, (1ull << 63) - 1, 1ull << 63, ~0ull};
  const Bytes texts[] = {{'a'}, {}, {0xc3, 0xa9}, {0xff}, {0xc0, 0x80}, {0xed, 0xa0, 0x80}, Bytes(30, 'x')};
  std::function<void(Bytes&, int)> item = [&](Bytes& out, int depth) {
    switch (pick(depth > 3 ? 6 : 9)) {
      case 0: head(out, 0, ints[pick(10)]); break;
      case 1: head(out, 1, ints[pick(10)]); break;
      case 2:
      case 3: {
        const Bytes& t = texts[pick(7)];
        head(out, pick(4) == 0 ? 2 : 3, t.size());
        out.insert(out.end(), t.begin(), t.end());
        break;
      }
      case 4: out.push_back(static_cast<std::uint8_t>(0xf4 + pick(4))); break;
      case 5: out.insert(out.end(), {0xf9, 0x3c, 0x00}); break;
      case 6:
      case 7: {
        const int n = pick(4);
        head(out, 4, static_cast<std::uint64_t>(n + (pick(10) == 0 ? 1 : 0)));
        for (int i = 0; i < n; ++i) item(out, depth + 1);
        break;
      }
      default: {
        const int n = 1 + pick(2);
        head(out, 5, static_cast<std::uint64_t>(n));
        for (int i = 0; i < n; ++i) {
          head(out, 3, 1);
          out.push_back(static_cast<std::uint8_t>(pick(2) ? 'a' : 'b'));
          item(out, depth + 1);
        }
        break;
      }
    }
  };
  auto full_check = [](const Bytes& c) {
    if (c.size() > document_id::kCborLimit || document_id::canonical_refusal(c)) return false;
    auto v = Value::from_cbor_bytes(c);
    return v.has_value() && to_cbor_bytes(*v) == c;
  };
  std::vector<Bytes> cases = {Bytes(100, 0x81), Bytes(200, 0x81)};
  cases[0].push_back(0x01);
  cases[1].push_back(0x01);
  for (int n = 0; n < 20000; ++n) {
    Bytes c;
    item(c, 0);
    if (pick(10) == 0) c.push_back(0x01);
    if (pick(10) == 0 && !c.empty()) c.pop_back();
    cases.push_back(std::move(c));
  }
  int accepted = 0;
  for (const auto& c : cases) {
    tlv::Header h(std::nullopt, {tlv::TypeTag::ZeltoDocumentIdCBORV1}, c.size());
    Bytes envelope;
    tlv::encode_to_writer(h, envelope);
    envelope.insert(envelope.end(), c.begin(), c.end());
    const bool ok = DocumentIdView::from_bytes(envelope).has_value();
    ASSERT_EQ(ok, full_check(c)) << testing::PrintToString(c);
    accepted += ok ? 1 : 0;
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 18000);
}

TEST(DocumentId, ValuesAndTexts) {
  auto legacy = DocumentId::from_label_and_nanos(1, 500);
  EXPECT_EQ(legacy.to_value(), Value(Value::Array{Value(1), Value(500)}));
  EXPECT_EQ(legacy.to_query_compatible(true), "[1, 500]");
  auto abc = DocumentId::from_trusted_str("abc");
  EXPECT_EQ(abc.to_query_compatible(true), "abc");
  EXPECT_EQ(abc.to_query_compatible(false), "\"abc\"");
  EXPECT_EQ(abc.to_string(), "\"abc\"");
  EXPECT_EQ(abc.debug(), "DocumentId(\"abc\")");
  EXPECT_EQ(abc.view().debug(), "DocumentIdView(\"abc\")");
  auto obj = *DocumentId::try_from_value(Value(Value::Object{{"b", Value("x")}, {"a", Value(1)}}));
  EXPECT_EQ(obj.to_query_compatible(true), R"({"a":1,"b":"x"})");

  // Read from a CBOR sequence of byte values, validated.
  auto bytes = abc.bytes();
  cbor::Writer w;
  w.array(bytes.size());
  for (auto b : bytes) w.u64(b);
  Bytes arr = w.take();
  cbor::Reader r{std::span<const std::uint8_t>(arr)};
  auto back = DocumentId::read_cbor(r);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, abc);
  Bytes bad{0x83, 0x18, 34 * 4 + 1, 0x03, 0x01};
  cbor::Reader r2{std::span<const std::uint8_t>(bad)};
  EXPECT_EQ(DocumentId::read_cbor(r2).error().message, "DocumentId was not TLV wrapped CBOR");
}

// Ids of every storage form: held in place (short, and exactly filling the room), and in a shared
// block (one byte past the room, the longest CBOR, a length that needs a longer envelope header).
struct IdCase {
  const char* name;
  DocumentId id;
};

std::vector<IdCase> id_forms() {
  constexpr std::size_t room = DocumentId::kInlineCapacity;
  // A text of n > 23 characters is a 2-byte CBOR head and a 2-byte envelope header around it.
  const std::size_t at_room = room - 4;
  return {
      {"integer", *DocumentId::try_from_value(Value(7))},
      {"negative", *DocumentId::try_from_value(Value(std::int64_t{-300}))},
      {"legacy", DocumentId::from_label_and_nanos(0x0102030405060708ull, 999999999u)},
      {"generated", DocumentId()},
      {"at room", DocumentId::from_trusted_str(std::string(at_room, 'r'))},
      {"past room", DocumentId::from_trusted_str(std::string(at_room + 1, 'p'))},
      {"long header", DocumentId::from_trusted_str(std::string(130, 'h'))},
      {"longest", *DocumentId::try_from_untrusted_str(std::string(254, 'z'))},
  };
}

TEST(DocumentId, StorageFormsKeepBytesThroughCopiesAndMoves) {
  auto forms = id_forms();
  ASSERT_EQ(forms[4].id.bytes().size(), DocumentId::kInlineCapacity);
  ASSERT_EQ(forms[5].id.bytes().size(), DocumentId::kInlineCapacity + 1);
  ASSERT_EQ(forms[3].id.bytes().size(), 28u);  // what the room is chosen for
  ASSERT_EQ(forms[7].id.view().value_bytes().size(), document_id::kCborLimit);
  for (const auto& [name, id] : forms) {
    SCOPED_TRACE(name);
    const Bytes want(id.bytes().begin(), id.bytes().end());
    const Value value = id.to_value();
    ASSERT_TRUE(DocumentIdView::from_bytes(want).has_value());

    // A copy outlives its original, and the original's view survives the copy.
    auto original = std::make_unique<DocumentId>(id);
    const DocumentIdView before = original->view();
    DocumentId copy = *original;
    EXPECT_EQ(Bytes(before.bytes().begin(), before.bytes().end()), want);
    original.reset();
    EXPECT_EQ(Bytes(copy.bytes().begin(), copy.bytes().end()), want);
    EXPECT_EQ(copy.to_value(), value);
    EXPECT_EQ(copy.to_string(), id.to_string());

    // Moves carry the bytes and leave the source empty; assignment over each storage form.
    DocumentId moved = std::move(copy);
    EXPECT_TRUE(copy.bytes().empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(copy.to_string(), "<empty>");
    EXPECT_EQ(moved, id);
    for (const auto& [other_name, other] : forms) {
      DocumentId target = other;
      target = moved;
      EXPECT_EQ(target, id) << other_name;
      DocumentId source = other;
      target = std::move(source);
      EXPECT_EQ(target, other) << other_name;
      EXPECT_TRUE(source.bytes().empty());  // NOLINT(bugprone-use-after-move)
    }
    DocumentId& alias = moved;
    moved = alias;
    EXPECT_EQ(moved, id);
    moved = std::move(alias);
    EXPECT_EQ(moved, id);
    EXPECT_EQ(moved.to_value(), value);
  }
}

TEST(DocumentId, OrderAndHashFollowTheBytes) {
  auto forms = id_forms();
  // Neighbours that differ only in a late byte or in length, across the storage forms.
  for (std::size_t n : {DocumentId::kInlineCapacity - 5, DocumentId::kInlineCapacity - 4, DocumentId::kInlineCapacity - 3}) {
    forms.push_back({"a", DocumentId::from_trusted_str(std::string(n, 'q'))});
    forms.push_back({"b", DocumentId::from_trusted_str(std::string(n - 1, 'q') + "r")});
  }
  std::vector<DocumentId> ids;
  for (const auto& f : forms) ids.push_back(f.id);
  std::vector<Bytes> bytes;
  for (const auto& id : ids) bytes.emplace_back(id.bytes().begin(), id.bytes().end());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = 0; j < ids.size(); ++j) {
      EXPECT_EQ(ids[i] <=> ids[j], bytes[i] <=> bytes[j]) << i << " " << j;
      EXPECT_EQ(ids[i] == ids[j], bytes[i] == bytes[j]) << i << " " << j;
    }
  }
  // Sorting moves ids about; each still holds its own bytes.
  std::ranges::sort(ids);
  std::ranges::sort(bytes);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Bytes(ids[i].bytes().begin(), ids[i].bytes().end()), bytes[i]);
  std::set<DocumentId> ordered(ids.begin(), ids.end());
  EXPECT_EQ(ordered.size(), std::set<Bytes>(bytes.begin(), bytes.end()).size());
}

// Copies are shared across threads: the count of a long id's block is atomic.
TEST(DocumentId, LongIdCopiedAcrossThreads) {
  const DocumentId id = DocumentId::from_trusted_str(std::string(100, 't'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([id] {
      for (int i = 0; i < 2000; ++i) {
        DocumentId copy = id;
        DocumentId other = std::move(copy);
        ASSERT_EQ(other.bytes().size(), id.bytes().size());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(id.view().to_value(), Value(std::string(100, 't')));
}

#if ZELTO_TEST_COUNTS_ALLOCATIONS
thread_local std::size_t t_allocations = 0;
thread_local bool t_counting = false;
void count_malloc(const volatile void*, std::size_t) {
  if (t_counting) ++t_allocations;
}
void ignore_free(const volatile void*) {}

template <class F>
std::size_t allocations_of(F&& f) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free) != 0;
  if (!installed) return SIZE_MAX;
  t_allocations = 0;
  t_counting = true;
  f();
  t_counting = false;
  return t_allocations;
}

TEST(DocumentId, AllocationsOfEachForm) {
  const std::vector<std::uint8_t> generated_bytes = [] {
    DocumentId id;
    return Bytes(id.bytes().begin(), id.bytes().end());
  }();
  const std::string hex(24, 'a');
  struct Case {
    const char* name;
    std::function<void()> make;
    std::size_t most;
  };
  const DocumentId long_id = DocumentId::from_trusted_str(std::string(200, 'l'));
  const Value long_text(std::string(200, 'v'));
  const std::vector<Case> cases = {
      {"trusted text", [&] { DocumentId::from_trusted_str(hex); }, 0},
      {"untrusted text", [&] { (void)DocumentId::try_from_untrusted_str(hex); }, 0},
      {"integer value", [] { (void)DocumentId::try_from_value(Value(12345)); }, 0},
      {"validated envelope", [&] { (void)DocumentId::from_untrusted_tlv(generated_bytes); }, 0},
      {"legacy", [] { DocumentId::from_label_and_nanos(5, 6); }, 0},
      {"copy and move of a short id", [&] {
         DocumentId a = DocumentId::from_trusted_str(hex);
         DocumentId b = a;
         DocumentId c = std::move(b);
         a = c;
       }, 0},
      {"long text", [&] { (void)DocumentId::try_from_value(long_text); }, 1},
      {"copy and move of a long id", [&] {
         DocumentId b = long_id;
         DocumentId c = std::move(b);
         b = c;
       }, 0},
  };
  for (const auto& c : cases) {
    const std::size_t n = allocations_of(c.make);
    if (n == SIZE_MAX) GTEST_SKIP() << "allocation hooks unavailable";
    EXPECT_LE(n, c.most) << c.name;
  }
}
#endif

TEST(ObjectId, FreshIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string hex = DocumentId().to_query_compatible(true);
    ASSERT_EQ(hex.size(), 24u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hex.substr(8, 2), "00");
    EXPECT_EQ(hex.substr(16, 2), "00");
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 50u);
  auto a = ObjectId::new_id(), b = ObjectId::new_id();
  auto counter = [](const ObjectId& o) { return (std::uint32_t{o.bytes[9]} << 16) | (std::uint32_t{o.bytes[10]} << 8) | o.bytes[11]; };
  EXPECT_EQ((counter(a) + 1) % 0xFFFFFF, counter(b));
  // The counter wraps modulo 0xFFFFFF, not 2^24.
  EXPECT_EQ(counter(ObjectId::from_parts(0, 0, 0xFFFFFF)), 0u);
  EXPECT_EQ(ObjectId::from_parts(0x01020304, 0x00ABCDEF, 5).to_hex(), "0102030400abcdef00000005");
}

}  // namespace
}  // namespace zelto::types
