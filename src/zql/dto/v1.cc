/*
 * Builds, checks, re-parses and serialises the versioned statement record. A resolved SELECT is
 * packed into it with its text, parameters and flags; the receiver decodes it from CBOR, checks
 * the version, and parses the text again to get a resolved statement or the older v0 call.
 * Decoding runs from the map or array reader through read_field to one reader per value type, and
 * fills a local statement that replaces the caller's only on success. The field table ties
 * together names, integer keys and array positions.
 */
#include "zql/dto/v1.h"

#include <array>
#include <ostream>

#include <fmt/format.h>

#include "text_utils/utf8.h"
#include "types/value/value_cbor.h"
#include "zql/dto/prepare.h"
#include "zql/dto/v0.h"
#include "zql/resolver/records/debug_text.h"

namespace zelto::zql::dto::v1 {
namespace {

using errors::PeerUnsupportedQueryError;

// The order is part of the wire format: a position here is the integer key, the array index and
// the case number in read_field. The first three fields are the required ones, which read_map and
// read_array both express as the number 3.
constexpr std::array<std::string_view, 6> kFieldNames = {"v", "i", "e", "a", "c", "mt"};

// Here `i` is printed whole, preview bit included: v = 2 with i = 0x8006 reads "2.32774".
std::string version_text(std::uint8_t v, std::uint16_t i) { return fmt::format("{}.{}", v, i); }

cbor::Result read_text_field(cbor::Reader& r, std::string& out) {
  auto item = r.next();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type == cbor::Type::Text) {
    out = item->text();
    return {};
  }
  if (item->type == cbor::Type::Bytes) {
    std::string bytes;
    item->append_to(bytes);
    // A byte string is accepted as text only when it is UTF-8.
    if (!text_utils::is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
      return std::unexpected(cbor::invalid_value("byte array", "a string"));
    }
    out = std::move(bytes);
    return {};
  }
  // End in place of a value means the enclosing container closed too early, so there is nothing to
  // skip.
  if (item->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*item));
  // The rest of a wrongly typed item is consumed before the type error is returned. If that
  // skipping fails, the read error is reported instead.
  cbor::Result skipped = r.skip_rest(*item);
  if (!skipped) return skipped;
  return std::unexpected(cbor::invalid_type(cbor::describe(*item), "a string"));
}

// The type of `out` sets the permitted range, and `expected` names it in errors; the two must be
// changed together.
template <class N>
cbor::Result read_unsigned_field(cbor::Reader& r, N& out, std::string_view expected) {
  auto item = r.next();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*item));
  if (item->type == cbor::Type::Unsigned) {
    // Checked before the cast, which would otherwise wrap: 300 for the u8 field "v" would silently
    // become 44.
    if (item->arg > std::numeric_limits<N>::max()) {
      return std::unexpected(cbor::invalid_value(cbor::describe(*item), expected));
    }
    out = static_cast<N>(item->arg);
    return {};
  }
  cbor::Result skipped = r.skip_rest(*item);
  if (!skipped) return skipped;
  return std::unexpected(cbor::invalid_type(cbor::describe(*item), expected));
}

// Collects into a local map, so `out` keeps its old content when any pair fails to read.
cbor::Result read_context(cbor::Reader& r, std::map<std::string, std::string>& out) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  if (head->type != cbor::Type::Map) {
    cbor::Result skipped = r.skip_rest(*head);
    if (!skipped) return skipped;
    return std::unexpected(cbor::invalid_type(cbor::describe(*head), "a map"));
  }
  std::map<std::string, std::string> values;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    if (key->type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "a string"));
    auto value = r.read_text_owned();
    if (!value) return std::unexpected(std::move(value.error()));
    // A repeated key keeps the last value, unlike a repeated field of the statement itself, which
    // read_map rejects.
    values.insert_or_assign(key->text(), std::move(*value));
  }
  out = std::move(values);
  return {};
}

// Reads the value of field `index` (the position in the field table).
cbor::Result read_field(cbor::Reader& r, std::size_t index, Statement& out) {
  switch (index) {
    case 0: return read_unsigned_field(r, out.v, "u8");
    case 1: return read_unsigned_field(r, out.i, "u16");
    case 2: return read_text_field(r, out.e);
    case 3: return cbor::decode(r, out.a);
    case 4: return read_context(r, out.c);
    case 5: return cbor::decode(r, out.mt);
  }
  return std::unexpected(cbor::custom("field out of range"));
}

// Fields missing from the map keep the defaults of the fresh local statement, which is how an
// omitted "a", "c" or "mt" is read back. Keys may come in any order.
cbor::Result read_map(cbor::Reader& r, Statement& out) {
  std::array<bool, 6> seen{};
  Statement s;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    std::optional<std::size_t> index;
    if (key->type == cbor::Type::Text) {
      std::string name = key->text();
      for (std::size_t f = 0; f < kFieldNames.size(); ++f) {
        if (name == kFieldNames[f]) index = f;
      }
    } else if (key->type == cbor::Type::Unsigned) {
      // Key 2 means "e", while key 6 is past the table and is treated like an unknown name.
      if (key->arg < kFieldNames.size()) index = static_cast<std::size_t>(key->arg);
    } else {
      return std::unexpected(cbor::invalid_type(cbor::describe(*key), "field identifier"));
    }
    if (!index) {
      // The key is already consumed, so its value must go too, or the next round would take that
      // value for a key.
      if (auto skipped = r.skip(); !skipped) return skipped;
      continue;
    }
    // Text and integer keys share one index, so "e" followed by 2 counts as a duplicate as well.
    if (seen[*index]) return std::unexpected(cbor::duplicate_field(kFieldNames[*index]));
    seen[*index] = true;
    if (auto read = read_field(r, *index, s); !read) return read;
  }
  for (std::size_t f = 0; f < 3; ++f) {
    if (!seen[f]) return std::unexpected(cbor::missing_field(kFieldNames[f]));
  }
  out = std::move(s);
  return {};
}

// The position alone selects the field. A definite array of four elements sets v, i, e and a, and
// leaves c and mt at their defaults.
cbor::Result read_array(cbor::Reader& r, const cbor::Item& head, Statement& out) {
  constexpr std::string_view kExpected = "struct Statement with 6 elements";
  Statement s;
  std::size_t count = 0;
  for (;; ++count) {
    if (!head.indefinite && count == head.arg) break;
    if (count == kFieldNames.size()) {
      // Too long: report the whole length.
      std::uint64_t total = count;
      for (;; ++total) {
        if (!head.indefinite && total == head.arg) break;
        auto item = r.next();
        if (!item) return std::unexpected(std::move(item.error()));
        if (item->type == cbor::Type::End) break;
        if (auto skipped = r.skip_rest(*item); !skipped) return skipped;
      }
      return std::unexpected(cbor::invalid_length(total, "fewer elements in array"));
    }
    if (head.indefinite) {
      // Peek for the break by reading the element through its own reader call.
      std::size_t before = r.position();
      // 0xFF is the CBOR break byte. It is looked at in the raw input because next() would consume
      // an item that read_field has to take itself.
      if (before < r.input().size() && r.input()[before] == 0xFF) {
        auto end = r.next();
        if (!end) return std::unexpected(std::move(end.error()));
        break;
      }
    }
    if (auto read = read_field(r, count, s); !read) return read;
  }
  if (!head.indefinite) {
    // Takes the End item that closes the array, the same one on which read_map ends its loop, so
    // that the reader stands behind the array afterwards.
    auto end = r.next();
    if (!end) return std::unexpected(std::move(end.error()));
  }
  // Two elements would leave "e" unset, so they are refused with the length 2.
  if (count < 3) return std::unexpected(cbor::invalid_length(count, kExpected));
  out = std::move(s);
  return {};
}

}  // namespace

// Takes the SELECT by value and moves its raw text and parameters out. The FROM clause is examined
// before that, and "c" stays empty.
Statement Statement::from_resolved_select(resolver::select::Select select, std::uint64_t options) {
  const resolver::collection::Collection* first =
      select.from.empty() ? nullptr : select.from.front().from.collection();
  // A SELECT whose first FROM is absent or is not a collection also gets LatestVariant, as if the
  // caller had set the flag.
  if (first == nullptr || first->on_unknown_field_type == zql_shared::OnUnknownType::LatestVariant) {
    options |= kLatestVariantFlag;
  }
  Statement s;
  s.v = kFormatVersion;
  // In preview mode the version 6 is stored as 0x8000 | 6 = 0x8006.
  s.i = (options & kPreviewModeFlag) ? static_cast<std::uint16_t>(kPreviewBit | kInternalZqlVersion)
                                     : kInternalZqlVersion;
  s.e = std::move(select.raw.statement);
  s.a = ParametersDto{std::move(select.raw.parameters)};
  s.mt = (options & kLatestVariantFlag) ? zql_shared::OnUnknownType::LatestVariant
                                        : zql_shared::OnUnknownType::Register;
  return s;
}

std::expected<std::optional<std::string>, errors::ActualVersionMismatchError> Statement::verify_version() const {
  if (v != kFormatVersion) return std::unexpected(errors::ActualVersionMismatchError{version_text(v, i), e});
  // The preview bit must go before the comparison: 0x8006 gives 6 and no warning, whereas unmasked
  // it would look far newer than any local version. A stored 7 gives a warning that names 1.7.
  const unsigned minor = i & ~kPreviewBit;
  if (minor > kInternalZqlVersion) {
    return fmt::format(
        "Sending peer has new version of ZQL, so serialized statement might use unsupported features on this peer. "
        "\n Debug info: internal ZQL version of serialized statement is {}.{}, while the actual local ZQL version is "
        "{}",
        kFormatVersion, minor, errors::local_zql_version_text());
  }
  return std::nullopt;
}

// A newer minor version does not stop the conversion. The text is parsed anyway, and the warning
// surfaces only as part of a parse error; on success it is dropped.
std::expected<resolver::Statement, PeerUnsupportedQueryError> Statement::convert_and_prepare(
    std::uint64_t options) const {
  auto warning = verify_version();
  if (!warning) return std::unexpected(PeerUnsupportedQueryError::DtoError{std::move(warning.error())});
  // The flag can only be added here: a statement with Register leaves the caller's own setting as
  // it is.
  if (mt == zql_shared::OnUnknownType::LatestVariant) options |= kLatestVariantFlag;
  auto prepared = parse_statement(e, a.values, options);
  if (!prepared) {
    return std::unexpected(
        PeerUnsupportedQueryError::PrepareMinorBehindError{std::move(prepared.error()), std::move(*warning)});
  }
  return std::move(*prepared);
}

std::expected<std::pair<std::string, std::string>, PeerUnsupportedQueryError> Statement::try_convert_to_select_dto_v0()
    const {
  auto warning = verify_version();
  if (!warning) return std::unexpected(PeerUnsupportedQueryError::DtoError{std::move(warning.error())});
  // The statement is resolved to learn its kind and its collection; the text that goes into the v0
  // call is again the raw one.
  auto prepared = parse_statement(e, a.values, kSyncSubscriptionFlag);
  if (!prepared) {
    return std::unexpected(
        PeerUnsupportedQueryError::PrepareMinorBehindError{std::move(prepared.error()), std::move(*warning)});
  }
  const auto* select = prepared->as_select();
  if (select == nullptr) {
    // Other kinds of statement have no v0 form, so the error carries the kind's name.
    return std::unexpected(
        PeerUnsupportedQueryError::UnsupportedStatement{std::string(resolver::statement_kind_name(*prepared))});
  }
  std::string collection;
  if (!select->from.empty()) {
    if (const auto* c = select->from.front().from.collection()) collection = c->name;
  }
  return std::pair{std::move(collection),
                   v0::serialize_select_into_jmespath(select->raw.statement, select->raw.parameters)};
}

std::expected<std::string, PeerUnsupportedQueryError> Statement::try_convert_to_legacy_expr_str() const {
  auto converted = try_convert_to_select_dto_v0();
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::move(converted->second);
}

// The keys of "c" are left out: c = {"k": "x"} with the text SELECT 1 gives "x;SELECT 1;". Values
// come in key order.
std::string Statement::to_string() const {
  std::string out;
  for (const auto& [key, value] : c) {
    out += value;
    out += ';';
  }
  out += e;
  out += ';';
  return out;
}

std::string Statement::debug() const {
  using resolver::debug_text::of;
  return resolver::debug_text::StructWriter("Statement")
      .field("v", std::to_string(v))
      .field("i", std::to_string(i))
      .field("e", of(e))
      .field("a", a.debug())
      .field("c", of(c))
      .field("mt", of(mt))
      .finish();
}

// operator== is defined through this function, so a field left out here would also be ignored by
// equality.
std::strong_ordering operator<=>(const Statement& a, const Statement& b) noexcept {
  if (auto o = a.v <=> b.v; o != 0) return o;
  if (auto o = a.i <=> b.i; o != 0) return o;
  if (auto o = a.e.compare(b.e) <=> 0; o != 0) return o;
  if (auto o = a.a <=> b.a; o != 0) return o;
  if (auto o = a.c <=> b.c; o != 0) return o;
  return a.mt <=> b.mt;
}

void cbor_encode(cbor::Writer& w, const Statement& s) {
  const bool has_a = !s.a.empty();
  const bool has_c = !s.c.empty();
  const bool has_mt = s.mt != zql_shared::OnUnknownType::Register;
  // The announced size must equal the number of pairs written below. With "a" and "mt" set and "c"
  // empty it is 3 + 1 + 0 + 1 = 5.
  w.map(3 + has_a + has_c + has_mt);
  w.text("v");
  w.u64(s.v);
  w.text("i");
  w.u64(s.i);
  w.text("e");
  w.text(s.e);
  if (has_a) {
    w.text("a");
    cbor_encode(w, s.a);
  }
  if (has_c) {
    w.text("c");
    w.map(s.c.size());
    for (const auto& [key, value] : s.c) {
      w.text(key);
      w.text(value);
    }
  }
  if (has_mt) {
    w.text("mt");
    zql_shared::cbor_encode(w, s.mt);
  }
}

// The caller has already read `head`, so read_map starts at the first key.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Statement& out) {
  if (head.type != cbor::Type::Map) {
    if (auto skipped = r.skip_rest(head); !skipped) return skipped;
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct Statement"));
  }
  return read_map(r, out);
}

// Only the array form is handled separately; everything else, wrong types included, takes the path
// of cbor_decode.
cbor::Result cbor_decode_buffered(cbor::Reader& r, const cbor::Item& head, Statement& out) {
  if (head.type == cbor::Type::Array) return read_array(r, head, out);
  return cbor_decode(r, head, out);
}

std::ostream& operator<<(std::ostream& os, const Statement& s) { return os << s.to_string(); }

}  // namespace zelto::zql::dto::v1
