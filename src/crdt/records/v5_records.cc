/*
 * Turns documents and document diffs into CBOR and JSON and back, in a slim form and in a large
 * form with its own entry, tombstone and map records. Each record read goes through one generic
 * loop that matches keys against a table and hands the field's index to a callback, which fills a
 * local value that is returned only when the whole record has been read. The writers append to a
 * writer or string given by the caller and stop at the first error. Large entries, embedded values
 * and maps call one another, so nested maps are handled by recursion. Slim bytes are first offered
 * to a direct decoder and are read item by item when it declines them.
 */
#include "crdt/records/v5_records.h"

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/records/map_records.h"
#include "crdt/records/record_io.h"
#include "crdt/records/slim_direct.h"
#include "types/value/json_item.h"

namespace zelto::crdt::v5 {

namespace {

using CborResult = std::expected<void, cbor::Error>;

// The order within each key table is part of the format: an unsigned CBOR key n names the nth
// entry, and the readers' callbacks branch on the same index. Here the integer key 1 means "v",
// while in the diff tables it means "r".
constexpr std::array<std::string_view, 3> kSlimDocumentKeys = {"a", "v", "r"};
// Used for the JSON array form alone. It has to stay the first three entries of kSlimDiffKeys,
// because one callback serves both tables and takes index 2 as "d" in either.
constexpr std::array<std::string_view, 3> kDiffKeys = {"v", "r", "d"};
// The slim and the large diff also say which type a root without a value keeps ("t"), which the
// entry record cannot say on its own.
constexpr std::array<std::string_view, 4> kSlimDiffKeys = {"v", "r", "d", "t"};
// Holds actor, summary and root in the same order as the slim table, so positions 0, 1 and 2 mean
// the same in both document forms although the names differ.
constexpr std::array<std::string_view, 3> kLargeDocumentKeys = {"actor_id", "summary", "root"};
constexpr std::array<std::string_view, 3> kLargeEntryKeys = {"d", "t", "v"};
constexpr std::array<std::string_view, 2> kLargeTombstoneKeys = {"add_wins", "remove_wins"};
constexpr std::array<std::string_view, 2> kLargeAddWinsKeys = {"dots", "tombstone"};
constexpr std::array<std::string_view, 1> kLargeMapKeys = {"values"};
constexpr std::array<std::string_view, 2> kLargeMapKeyKeys = {"name", "kind"};
// The large typed value's kind names, in kind order.
constexpr std::array<std::string_view, 6> kEmbeddedNames = {"Map", "Counter", "Register", "Attachment", "StCounter",
                                                            "Set"};
// The large map key's kind names, in CrdtType order.
constexpr std::array<std::string_view, 6> kCrdtTypeNames = {"AWRWMap", "Register", "Counter", "Attachment",
                                                            "StCounter", "Set"};

using record_io::assign;
using record_io::is_null;
using record_io::next_value;

// Words a number for error texts: 7 becomes "integer `7`".
std::string integer_text(std::uint64_t n) { return fmt::format("integer `{}`", n); }

// One record map: fields by text key or by position, unknown keys skipped, keys of any other
// type refused. `read_field(i)` reads field i's value with the reader.
template <class F>
CborResult read_record(cbor::Reader& r, const cbor::Item& head, std::string_view name,
                       std::span<const std::string_view> keys, std::uint32_t required, F&& read_field) {
  // The caller has already taken `head` from the reader, so the next item is the first key or the
  // end of the map. The type must be checked before the loop, which would otherwise take the items
  // after a plain value for keys.
  if (head.type != cbor::Type::Map)
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct " + std::string(name)));
  // Bit i stands for keys[i], the same layout as `required`, so a table can have at most 32 keys.
  // A mask of 0b001 requires the first field alone.
  std::uint32_t seen = 0;
  // No entry count is kept: the reader gives an End item after the last entry of a map of known
  // length as well as of an indefinite one, so one loop serves both.
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    // The table size, which is no valid index, stands for a key the table does not have.
    std::size_t index = keys.size();
    if (key->type == cbor::Type::Text) {
      // Declared outside the branch below because `text` may point into it. A text that cannot be
      // viewed in place is copied here, and the copy has to live until the comparison is done.
      std::string owned;
      std::string_view text;
      if (auto v = key->text_view()) {
        text = *v;
      } else {
        owned = key->text();
        text = owned;
      }
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == text) index = i;
      }
    } else if (key->type == cbor::Type::Unsigned) {
      // Compared at full 64-bit width before the narrowing cast. A position beyond the table
      // counts as unknown: with three keys, the integer key 3 is skipped just like an unfamiliar
      // name.
      if (key->arg < keys.size()) index = static_cast<std::size_t>(key->arg);
    } else {
      return std::unexpected(cbor::invalid_type(cbor::describe(*key), "field identifier"));
    }
    if (index == keys.size()) {
      // The value must be passed over too, or its head would be read as the next key. Unknown keys
      // never reach the duplicate check, so they may repeat.
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    // The bit belongs to the field and not to its spelling, so a document record that has both "v"
    // and the integer key 1 is refused as a duplicate. The test comes before the second value is
    // read, so the first is not overwritten.
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) return std::unexpected(cbor::duplicate_field(keys[index]));
    seen |= bit;
    // The callback must consume exactly one whole value. If it left items behind, the next turn of
    // the loop would take them for a key.
    if (auto f = read_field(index); !f) return f;
  }
  // Fields may come in any order, so absence is known only after the last entry. The first gap in
  // table order is the one reported: with 0b111 required and only "v" and "a" seen, `seen` is
  // 0b011 and the error names keys[2], "r".
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((required & (std::uint32_t{1} << i)) && !(seen & (std::uint32_t{1} << i)))
      return std::unexpected(cbor::missing_field(keys[i]));
  }
  return {};
}

// The JSON counterpart of read_record, with the same tables and masks. The callback also gets the
// value itself, since JSON arrives as a parsed tree and there is no reader to advance.
template <class F>
CborResult read_json(const types::JsonItem& j, std::string_view name, std::span<const std::string_view> keys,
                     std::uint32_t required, F&& read_field) {
  return record_detail::read_json_record(j, name, keys, required, std::forward<F>(read_field));
}

// A kind named by its text or, in CBOR, its position.
std::expected<std::size_t, cbor::Error> variant_index(const cbor::Item& key, std::span<const std::string_view> names) {
  // With kEmbeddedNames the text "Counter" and the integer 1 both give index 1. A name outside the
  // table is an unknown variant, while the integer 6 is an invalid value that quotes the range 0
  // <= i < 6. Callers index tables and cast to enums with the result, so it must stay below the
  // table size.
  if (key.type == cbor::Type::Text) {
    const std::string text = key.text();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return std::unexpected(cbor::unknown_variant(text, names));
  }
  if (key.type == cbor::Type::Unsigned) {
    if (key.arg < names.size()) return static_cast<std::size_t>(key.arg);
    return std::unexpected(cbor::invalid_value(integer_text(key.arg),
                                               fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(key), "variant identifier"));
}

// A JSON member name is text, so positions have no meaning here: the name "1" is looked up as a
// name and fails as an unknown variant.
std::expected<std::size_t, cbor::Error> variant_index_json(std::string_view name,
                                                           std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(cbor::unknown_variant(name, names));
}

// The End item that closes a one-entry map.
CborResult expect_single_entry_end(cbor::Reader& r) {
  // This read does two jobs. It consumes the End of the inner map, which the enclosing loop would
  // otherwise take for its own, and it catches a second key in an indefinite map, whose head gives
  // no count. The error says length 2 however many entries follow.
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if (end->type != cbor::Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  return {};
}


// `first` belongs to one object and must start as true. The key is copied without escaping, so it
// has to be plain text such as the one-letter names passed here.
void json_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

// ==== Slim records ================================================================================

namespace document {

// Leaves the record open on purpose: the map is announced with three entries, but the third stops
// after its key "r". The caller must write exactly one value next, the root entry, or the bytes do
// not form a complete map.
std::expected<void, cbor::Error> write_head(cbor::Writer& w, const ActorId& actor, const Summary& summary) {
  w.map(3);
  w.text("a");
  if (auto r = crdt::write_cbor(w, actor); !r) return r;
  w.text("v");
  if (auto r = crdt::write_cbor(w, summary); !r) return r;
  w.text("r");
  return {};
}

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Document& d) {
  if (auto r = write_head(w, d.actor_id, d.summary); !r) return r;
  return crdt::write_cbor(w, d.root);
}

// The members follow the order of write_head. On an error the text appended so far stays in `out`,
// so a caller must not use the string after a failure.
std::expected<void, cbor::Error> append_json(std::string& out, const Document& d) {
  out += "{\"a\":";
  if (auto r = crdt::append_json(out, d.actor_id); !r) return r;
  out += ",\"v\":";
  if (auto r = crdt::append_json(out, d.summary); !r) return r;
  out += ",\"r\":";
  if (auto r = crdt::append_json(out, d.root); !r) return r;
  out += '}';
  return {};
}

// All three fields are required, in any order. The record names no type for its root, so the entry
// reader is told to take it as a map. A failure in any field drops the partly filled document.
std::expected<Document, cbor::Error> read_document(cbor::Reader& r, const cbor::Item& head) {
  Document d;
  auto res = read_record(r, head, "Document", kSlimDocumentKeys, 0b111, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    if (i == 0) return assign(read_actor_id(r, *item), d.actor_id);
    if (i == 1) return assign(read_summary(r, *item), d.summary);
    return assign(read_map_entry(r, *item, CrdtType::Map), d.root);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

// Uses the indices and the mask of read_document, so a change to the key table has to be carried
// into both callbacks.
std::expected<Document, cbor::Error> read_document_json(const types::JsonItem& j) {
  Document d;
  auto res = read_json(j, "Document", kSlimDocumentKeys, 0b111,
                       [&](std::size_t i, const types::JsonItem& item) -> CborResult {
                         if (i == 0) return assign(read_actor_id_json(item), d.actor_id);
                         if (i == 1) return assign(read_summary_json(item), d.summary);
                         return assign(read_map_entry_json(item, CrdtType::Map), d.root);
                       });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

namespace {

// The 5 in this text is the code of CrdtType::Set, the bound that root_type_code tests. A new type
// at the end of the enum means changing the text, the test and kCrdtTypeNames together.
constexpr std::string_view kRootTypeExpected = "a CRDT type code 0 <= n <= 5";

// The type a diff's root keeps without a value, when it is not the map that readers assume.
std::optional<CrdtType> kept_root_type(const DocumentDiff& d) {
  // Nothing is kept in three cases: the diff has no root, the root has a value that shows its own
  // type, or the type is the map. A "t" is therefore written just for a root that lost its value
  // and was, say, a counter. The large diff takes its kept type from here too.
  if (!d.diff || d.diff->has_value() || d.diff->crdt_type() == CrdtType::Map) return std::nullopt;
  return d.diff->crdt_type();
}

// The bound is tested before the cast, so no CrdtType outside the enum arises: 5 gives Set and 6
// is refused. `described` serves only the error text, which lets the CBOR and JSON readers word
// the same failure in their own terms.
std::expected<CrdtType, cbor::Error> root_type_code(std::uint64_t code, std::string_view described) {
  if (code > static_cast<std::uint64_t>(CrdtType::Set)) return std::unexpected(cbor::invalid_value(described, kRootTypeExpected));
  return static_cast<CrdtType>(code);
}

// A root read without a value takes the kept type the record names.
void keep_root_type(DocumentDiff& d, std::optional<CrdtType> t) {
  // The type is applied only to a root that is present and has no value. A "t" beside a real
  // value, or in a record without a root, passes the range check and is then ignored, so it cannot
  // replace content.
  if (t && d.diff && !d.diff->has_value()) d.diff->value = *t;
}

}  // namespace

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const DocumentDiff& d) {
  // An empty reference version is left out rather than written as an empty summary. The reader
  // does not require "r" and leaves the field at its default.
  const bool with_ref = !d.reference_version.empty();
  const std::optional<CrdtType> root_type = kept_root_type(d);
  // A CBOR map states its size first, so every optional member must be decided before anything is
  // written, and each term here must match one branch below. A diff with a reference version and a
  // root that has a value counts 1 + 1 + 1 + 0 = 3.
  w.map(1 + static_cast<std::uint64_t>(with_ref) + static_cast<std::uint64_t>(d.diff.has_value()) +
        static_cast<std::uint64_t>(root_type.has_value()));
  w.text("v");
  if (auto r = crdt::write_cbor(w, d.version); !r) return r;
  if (with_ref) {
    w.text("r");
    if (auto r = crdt::write_cbor(w, d.reference_version); !r) return r;
  }
  if (d.diff) {
    w.text("d");
    if (auto r = crdt::write_cbor(w, *d.diff); !r) return r;
  }
  // kept_root_type gives a type only when there is a diff entry, so "t" never appears without "d".
  if (root_type) {
    w.text("t");
    w.u64(static_cast<std::uint64_t>(*root_type));
  }
  return {};
}

// "v" is always present and comes first, so each optional member can begin with its own comma.
std::expected<void, cbor::Error> append_json(std::string& out, const DocumentDiff& d) {
  out += "{\"v\":";
  if (auto r = crdt::append_json(out, d.version); !r) return r;
  if (!d.reference_version.empty()) {
    out += ",\"r\":";
    if (auto r = crdt::append_json(out, d.reference_version); !r) return r;
  }
  if (d.diff) {
    out += ",\"d\":";
    if (auto r = crdt::append_json(out, *d.diff); !r) return r;
  }
  if (const std::optional<CrdtType> root_type = kept_root_type(d)) {
    out += ",\"t\":";
    out += std::to_string(static_cast<unsigned>(*root_type));
  }
  out += '}';
  return {};
}

// Only "v" is required. The type code is held apart from `d` while the fields are read, because
// "t" may arrive before the root it describes.
std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r, const cbor::Item& head) {
  DocumentDiff d;
  std::optional<CrdtType> root_type;
  auto res = read_record(r, head, "DocumentDiff", kSlimDiffKeys, 0b001, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    if (i == 0) return assign(read_summary(r, *item), d.version);
    if (i == 1) return assign(read_summary(r, *item), d.reference_version);
    if (i == 3) {
      // The decoder is given the full unsigned 64-bit range, and root_type_code then applies the
      // real limit. A code such as 6 thus fails there as an invalid value described from the item
      // itself.
      auto code = cbor::decode_integer(*item, 0, std::numeric_limits<std::uint64_t>::max(), kRootTypeExpected);
      if (!code) return std::unexpected(std::move(code.error()));
      return assign(root_type_code(static_cast<std::uint64_t>(*code), cbor::describe(*item)), root_type);
    }
    // A null root counts as an absent one. Only index 2 gets this far, so a null under "v" or "r"
    // goes to the summary reader instead.
    if (is_null(*item)) return {};
    return assign(read_map_entry(r, *item, CrdtType::Map), d.diff);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  // Has to wait for the end of the record: reading "d" assigns the whole entry, so a type stored
  // in it earlier would be lost when "t" comes first.
  keep_root_type(d, root_type);
  return d;
}

std::expected<DocumentDiff, cbor::Error> read_document_diff_json(const types::JsonItem& j) {
  DocumentDiff d;
  std::optional<CrdtType> root_type;
  // The array form stays the three members in order; the kept type is named only in objects.
  const bool array = std::holds_alternative<types::JsonItem::Array>(j.v);
  const std::span<const std::string_view> keys = array ? std::span<const std::string_view>(kDiffKeys)
                                                       : std::span<const std::string_view>(kSlimDiffKeys);
  auto res = read_json(j, "DocumentDiff", keys, 0b001,
                       [&](std::size_t i, const types::JsonItem& item) -> CborResult {
                         if (i == 0) return assign(read_summary_json(item), d.version);
                         if (i == 1) return assign(read_summary_json(item), d.reference_version);
                         if (i == 3) {
                           // Only a number held as an unsigned 64-bit integer passes. Anything
                           // else is an invalid type, while a whole number above 5 gets as far as
                           // root_type_code and is an invalid value.
                           const auto* code = std::get_if<std::uint64_t>(&item.v);
                           if (!code) return std::unexpected(cbor::invalid_type(item.describe(), kRootTypeExpected));
                           return assign(root_type_code(*code, item.describe()), root_type);
                         }
                         if (item.is_null()) return {};
                         return assign(read_map_entry_json(item, CrdtType::Map), d.diff);
                       });
  if (!res) return std::unexpected(std::move(res.error()));
  keep_root_type(d, root_type);
  return d;
}


std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const Document& d) { return record_io::cbor_bytes(d); }
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const DocumentDiff& d) { return record_io::cbor_bytes(d); }
std::expected<std::string, cbor::Error> to_json_string(const Document& d) { return record_io::json_text(d); }
std::expected<std::string, cbor::Error> to_json_string(const DocumentDiff& d) { return record_io::json_text(d); }

std::expected<Document, cbor::Error> document_from_cbor(std::span<const std::uint8_t> bytes) {
  // Records as the writers make them are decoded where they lie; any other is read item by item,
  // which gives every error.
  std::expected<Document, cbor::Error> direct(std::in_place);
  // Success returns at once with no second check, so the direct decoder must accept only bytes for
  // which the item-wise reader would give an equal document. When it declines, whatever it had put
  // in `direct` is dropped and the reading starts again from the first byte.
  if (slim_direct::read_document(bytes, *direct)) return direct;
  return record_io::whole_cbor<Document>(bytes, [](cbor::Reader& r, const cbor::Item& h) { return read_document(r, h); });
}

std::expected<Document, cbor::Error> document_from_json(std::string_view text) {
  return record_io::whole_json<Document>(text, [](const types::JsonItem& j) { return read_document_json(j); });
}

std::expected<DocumentDiff, cbor::Error> document_diff_from_cbor(std::span<const std::uint8_t> bytes) {
  // The same two roads as for documents. The direct one must also give a root without a value its
  // kept type, since keep_root_type runs only in the item-wise reader.
  std::expected<DocumentDiff, cbor::Error> direct(std::in_place);
  if (slim_direct::read_document_diff(bytes, *direct)) return direct;
  return record_io::whole_cbor<DocumentDiff>(bytes,
                                     [](cbor::Reader& r, const cbor::Item& h) { return read_document_diff(r, h); });
}

std::expected<DocumentDiff, cbor::Error> document_diff_from_json(std::string_view text) {
  return record_io::whole_json<DocumentDiff>(text, [](const types::JsonItem& j) { return read_document_diff_json(j); });
}

// Consumes its argument: the summary and the root are moved out. A large entry does not say what
// type it belongs to, so the root is converted as a map. The large record has no version field to
// carry over, hence the empty crdt_version.
Document from_large_document(large_document::Document&& d) {
  Document out;
  out.actor_id = d.actor_id;
  out.summary = std::move(d.summary);
  out.root = crdt::from_large_entry(CrdtType::Map, std::move(d.root));
  out.crdt_version.reset();
  return out;
}

}  // namespace document

// ==== Large map records ===========================================================================

namespace awrwmap {

namespace {

// ---- CBOR writers ----

CborResult write_large_map(cbor::Writer& w, const AWRWMapRef& m);

// Both members are always written, with null for an absent side, so the size is a constant 2. This
// differs from the entry record, which leaves absent members out.
CborResult write_large_tombstone(cbor::Writer& w, const TombstoneRef& t) {
  w.map(2);
  w.text("add_wins");
  if (t.add_wins) {
    w.map(2);
    w.text("dots");
    if (auto r = crdt::write_cbor(w, *t.add_wins->dots); !r) return r;
    w.text("tombstone");
    if (auto r = crdt::write_cbor(w, *t.add_wins->tombstone); !r) return r;
  } else {
    w.null();
  }
  w.text("remove_wins");
  if (t.remove_wins) return crdt::write_cbor(w, *t.remove_wins);
  w.null();
  return {};
}

// The value is a one-entry map from kind name to content, such as {"Counter": ...}. The name is
// picked by the variant's index, so the alternatives of EmbeddedCrdtRef, kEmbeddedNames and the
// cases in read_large_embedded must all keep one order.
CborResult write_large_embedded(cbor::Writer& w, const EmbeddedCrdtRef& v) {
  w.map(1);
  w.text(kEmbeddedNames[v.index()]);
  return std::visit(
      [&](const auto& x) -> CborResult {
        using T = std::decay_t<decltype(x)>;
        // Only a map needs its own writer, because its entries have to be written in the large
        // form at every depth. The other kinds go to the general writers.
        if constexpr (std::is_same_v<T, Box<AWRWMapRef>>) {
          return write_large_map(w, *x);
        } else {
          return crdt::write_cbor(w, *x);
        }
      },
      v);
}

// Each member's key is itself a two-field record, which CBOR allows: a register "x" has the key
// {"name": "x", "kind": "Register"}. The entry written after it may hold another map, which leads
// back here one call level deeper.
CborResult write_large_map(cbor::Writer& w, const AWRWMapRef& m) {
  w.map(1);
  w.text("values");
  w.map(m.values.size());
  for (const auto& [key, entry] : m.values) {
    w.map(2);
    w.text("name");
    w.text(key.name);
    w.text("kind");
    w.text(kCrdtTypeNames[static_cast<std::size_t>(key.kind)]);
    if (auto r = write_large_entry_cbor(w, entry); !r) return r;
  }
  return {};
}

// ---- JSON writers ----

CborResult append_large_map_json(std::string& out, const AWRWMapRef& m) {
  // JSON member names must be strings and a large map key is a record, so only an empty map can be
  // written. One map with members, at any depth, makes the JSON of the whole record fail.
  if (!m.values.empty()) return std::unexpected(cbor::custom("key must be a string"));
  out += "{\"values\":{}}";
  return {};
}

CborResult append_large_tombstone_json(std::string& out, const TombstoneRef& t) {
  out += "{\"add_wins\":";
  if (t.add_wins) {
    out += "{\"dots\":";
    if (auto r = crdt::append_json(out, *t.add_wins->dots); !r) return r;
    out += ",\"tombstone\":";
    if (auto r = crdt::append_json(out, *t.add_wins->tombstone); !r) return r;
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"remove_wins\":";
  if (t.remove_wins) {
    if (auto r = crdt::append_json(out, *t.remove_wins); !r) return r;
  } else {
    out += "null";
  }
  out += '}';
  return {};
}

// The content is written inside an object that is already open, so the closing brace comes only
// after its error check. On failure the text is left unclosed.
CborResult append_large_embedded_json(std::string& out, const EmbeddedCrdtRef& v) {
  out += "{\"";
  out += kEmbeddedNames[v.index()];
  out += "\":";
  auto r = std::visit(
      [&](const auto& x) -> CborResult {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Box<AWRWMapRef>>) {
          return append_large_map_json(out, *x);
        } else {
          return crdt::append_json(out, *x);
        }
      },
      v);
  if (!r) return r;
  out += '}';
  return {};
}

// ---- CBOR readers ----

std::expected<AWRWMap, cbor::Error> read_large_map(cbor::Reader& r, const cbor::Item& head);

std::expected<AddWinsTombstone, cbor::Error> read_large_add_wins(cbor::Reader& r, const cbor::Item& head) {
  AddWinsTombstone t;
  auto res = read_record(r, head, "AddWinsTombstone", kLargeAddWinsKeys, 0b11, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    if (i == 0) return assign(read_dotset(r, *item), t.dots);
    return assign(read_summary(r, *item), t.tombstone);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return t;
}

// No field is required, and null means the same as missing, so {} and a record with two nulls both
// give a tombstone with neither side set. That is still a tombstone, unlike an entry that has
// none.
std::expected<Tombstone, cbor::Error> read_large_tombstone(cbor::Reader& r, const cbor::Item& head) {
  Tombstone t;
  auto res = read_record(r, head, "Tombstone", kLargeTombstoneKeys, 0, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    if (is_null(*item)) return {};
    if (i == 0) return assign(read_large_add_wins(r, *item), t.add_wins);
    return assign(read_dotset(r, *item), t.remove_wins);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return t;
}

// The loop in read_large_map has already taken the key's first item, which comes in as `head`. A
// plain text key is refused by the map check in read_record, with "struct MapKey" as the expected
// type.
std::expected<MapKey, cbor::Error> read_large_map_key(cbor::Reader& r, const cbor::Item& head) {
  MapKey k;
  auto res = read_record(r, head, "MapKey", kLargeMapKeyKeys, 0b11, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    if (i == 0) {
      if (item->type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*item), "a string"));
      k.name = item->text();
      return {};
    }
    return assign(read_large_crdt_type(r, *item), k.kind);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return k;
}

// The table has the single key "values", so the callback ignores its index.
std::expected<AWRWMap, cbor::Error> read_large_map(cbor::Reader& r, const cbor::Item& head) {
  AWRWMap m;
  auto res = read_record(r, head, "AWRWMap", kLargeMapKeys, 0b1, [&](std::size_t) -> CborResult {
    auto values = next_value(r);
    if (!values) return std::unexpected(std::move(values.error()));
    if (values->type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(*values), "a map"));
    for (;;) {
      auto key = r.next();
      if (!key) return std::unexpected(std::move(key.error()));
      // This End closes the inner map of members. Returning success hands the reader back to
      // read_record, which goes on with the outer record and finds that one's own End.
      if (key->type == cbor::Type::End) return {};
      auto k = read_large_map_key(r, *key);
      if (!k) return std::unexpected(std::move(k.error()));
      auto item = next_value(r);
      if (!item) return std::unexpected(std::move(item.error()));
      auto e = read_large_entry(r, *item);
      if (!e) return std::unexpected(std::move(e.error()));
      // Members are appended in the order of the record and are not compared with earlier ones, so
      // a repeated key gives a second element.
      m.values.emplace_back(std::move(*k), std::move(*e));
    }
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return m;
}

// ---- JSON readers ----

std::expected<AddWinsTombstone, cbor::Error> read_large_add_wins_json(const types::JsonItem& j) {
  AddWinsTombstone t;
  auto res = read_json(j, "AddWinsTombstone", kLargeAddWinsKeys, 0b11,
                       [&](std::size_t i, const types::JsonItem& item) -> CborResult {
                         if (i == 0) return assign(read_dotset_json(item), t.dots);
                         return assign(read_summary_json(item), t.tombstone);
                       });
  if (!res) return std::unexpected(std::move(res.error()));
  return t;
}

std::expected<Tombstone, cbor::Error> read_large_tombstone_json(const types::JsonItem& j) {
  Tombstone t;
  auto res = read_json(j, "Tombstone", kLargeTombstoneKeys, 0,
                       [&](std::size_t i, const types::JsonItem& item) -> CborResult {
                         // Tested ahead of the index because null means an absent side for both
                         // fields, as in the CBOR reader.
                         if (item.is_null()) return {};
                         if (i == 0) return assign(read_large_add_wins_json(item), t.add_wins);
                         return assign(read_dotset_json(item), t.remove_wins);
                       });
  if (!res) return std::unexpected(std::move(res.error()));
  return t;
}

std::expected<AWRWMap, cbor::Error> read_large_map_json(const types::JsonItem& j) {
  AWRWMap m;
  auto res = read_json(j, "AWRWMap", kLargeMapKeys, 0b1, [&](std::size_t, const types::JsonItem& item) -> CborResult {
    const auto* members = item.if_object();
    if (!members) return std::unexpected(cbor::invalid_type(item.describe(), "a map"));
    // A JSON member name is a text, never the record a large map key is.
    if (!members->empty()) {
      // The name is wrapped in a JSON item so that describe() words it like any other unexpected
      // value. The first member is enough, since no member name could be a map key. The one
      // content accepted is therefore {"values": {}}, and the map returned is always empty.
      types::JsonItem name;
      name.v = members->front().key;
      return std::unexpected(cbor::invalid_type(name.describe(), "struct MapKey"));
    }
    return {};
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return m;
}

}  // namespace

// A null pointer and an empty dot set are treated alike and leave "d" out. An entry with dots and
// a value but no tombstone is a map of two, and an entry with nothing at all is the empty map,
// which the reader accepts because it requires no field.
CborResult write_large_entry_cbor(cbor::Writer& w, const AWRWMapEntryRef& e) {
  const bool with_dots = e.dots != nullptr && !e.dots->empty();
  w.map(static_cast<std::uint64_t>(with_dots) + static_cast<std::uint64_t>(e.tombstone.has_value()) +
        static_cast<std::uint64_t>(e.value.has_value()));
  if (with_dots) {
    w.text("d");
    if (auto r = crdt::write_cbor(w, *e.dots); !r) return r;
  }
  if (e.tombstone) {
    w.text("t");
    if (auto r = write_large_tombstone(w, *e.tombstone); !r) return r;
  }
  if (e.value) {
    w.text("v");
    return write_large_embedded(w, *e.value);
  }
  return {};
}

CborResult append_large_entry_json(std::string& out, const AWRWMapEntryRef& e) {
  out += '{';
  // Any of the three members may be the first one written, so the comma depends on what came
  // before: an entry with only a tombstone becomes {"t":...}.
  bool first = true;
  if (e.dots != nullptr && !e.dots->empty()) {
    json_key(out, first, "d");
    if (auto r = crdt::append_json(out, *e.dots); !r) return r;
  }
  if (e.tombstone) {
    json_key(out, first, "t");
    if (auto r = append_large_tombstone_json(out, *e.tombstone); !r) return r;
  }
  if (e.value) {
    json_key(out, first, "v");
    if (auto r = append_large_embedded_json(out, *e.value); !r) return r;
  }
  out += '}';
  return {};
}

std::expected<AWRWMapEntry, cbor::Error> read_large_entry(cbor::Reader& r, const cbor::Item& head) {
  AWRWMapEntry e;
  auto res = read_record(r, head, "AWRWMapEntry", kLargeEntryKeys, 0, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    // Handled before the null test on purpose: null stands for an absent tombstone or value, but a
    // null under "d" goes to the dot set reader like any other item.
    if (i == 0) return assign(read_dotset(r, *item), e.dots);
    if (is_null(*item)) return {};
    if (i == 1) return assign(read_large_tombstone(r, *item), e.tombstone);
    return assign(read_large_embedded(r, *item), e.value);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return e;
}

std::expected<AWRWMapEntry, cbor::Error> read_large_entry_json(const types::JsonItem& j) {
  AWRWMapEntry e;
  auto res = read_json(j, "AWRWMapEntry", kLargeEntryKeys, 0,
                       [&](std::size_t i, const types::JsonItem& item) -> CborResult {
                         if (i == 0) return assign(read_dotset_json(item), e.dots);
                         if (item.is_null()) return {};
                         if (i == 1) return assign(read_large_tombstone_json(item), e.tombstone);
                         return assign(read_large_embedded_json(item), e.value);
                       });
  if (!res) return std::unexpected(std::move(res.error()));
  return e;
}

namespace {

template <class T>
std::expected<EmbeddedCrdt, cbor::Error> wrap(std::expected<T, cbor::Error>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // These three kinds are stored in the variant behind a Box and the others directly. The list has
  // to match the alternatives of EmbeddedCrdt, so a kind that becomes boxed there must be added
  // here.
  if constexpr (std::is_same_v<T, AWRWMap> || std::is_same_v<T, AttachmentRegister> || std::is_same_v<T, StCounter>) {
    return EmbeddedCrdt(Box<T>(std::move(*r)));
  } else {
    return EmbeddedCrdt(std::move(*r));
  }
}

}  // namespace

std::expected<EmbeddedCrdt, cbor::Error> read_large_embedded(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Map)
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum EmbeddedCrdt"));
  // A map of known length is judged by its count before anything inside it is read, so both 0 and
  // 2 fail here. An indefinite map has no count; the End test below catches an empty one, and
  // expect_single_entry_end a second key.
  if (!head.indefinite && head.arg != 1) return std::unexpected(cbor::invalid_length(head.arg, "map with a single key"));
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type == cbor::Type::End) return std::unexpected(cbor::invalid_length(0, "map with a single key"));
  auto index = variant_index(*key, kEmbeddedNames);
  if (!index) return std::unexpected(std::move(index.error()));
  auto item = next_value(r);
  if (!item) return std::unexpected(std::move(item.error()));
  // A placeholder so that the variable exists before the switch. Each branch, the default
  // included, replaces it, so this empty error is never returned.
  std::expected<EmbeddedCrdt, cbor::Error> out = std::unexpected(cbor::custom(""));
  // The numbers are positions in kEmbeddedNames. variant_index returns nothing above 5, so the
  // default branch is reached by "Set" alone.
  switch (*index) {
    case 0: out = wrap(read_large_map(r, *item)); break;
    case 1: out = wrap(read_causal_counter<double>(r, *item)); break;
    case 2: out = wrap(read_register<types::Value>(r, *item)); break;
    case 3: out = wrap(read_register<types::AttachmentHandle>(r, *item)); break;
    case 4: out = wrap(read_stcounter(r, *item)); break;
    default: out = wrap(read_awset(r, *item)); break;
  }
  if (!out) return out;
  // Only once the content has been read whole is the next item the one that closes this map. An
  // error in the content is returned first, because the reader may then stand in the middle of a
  // value.
  if (auto e = expect_single_entry_end(r); !e) return std::unexpected(std::move(e.error()));
  return out;
}

std::expected<EmbeddedCrdt, cbor::Error> read_large_embedded_json(const types::JsonItem& j) {
  const auto* members = j.if_object();
  if (!members) return std::unexpected(cbor::invalid_type(j.describe(), "enum EmbeddedCrdt"));
  // A parsed object knows its size, so this single test replaces the separate checks for empty,
  // oversized and indefinite maps in the CBOR reader.
  if (members->size() != 1) return std::unexpected(cbor::invalid_length(members->size(), "map with a single key"));
  const types::JsonMember& m = members->front();
  auto index = variant_index_json(m.key, kEmbeddedNames);
  if (!index) return std::unexpected(std::move(index.error()));
  switch (*index) {
    case 0: return wrap(read_large_map_json(m.value));
    case 1: return wrap(read_causal_counter_json<double>(m.value));
    case 2: return wrap(read_register_json<types::Value>(m.value));
    case 3: return wrap(read_register_json<types::AttachmentHandle>(m.value));
    case 4: return wrap(read_stcounter_json(m.value));
    default: return wrap(read_awset_json(m.value));
  }
}

// Accepts three spellings of a type: the text "Counter", the integer 2 and the one-entry map
// {"Counter": null} give the same result. The index is always below the six names of the table, so
// the cast stays within the enum as long as both keep the same order.
std::expected<CrdtType, cbor::Error> read_large_crdt_type(cbor::Reader& r, const cbor::Item& head) {
  if (head.type == cbor::Type::Text || head.type == cbor::Type::Unsigned) {
    auto index = variant_index(head, kCrdtTypeNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<CrdtType>(*index);
  }
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum CrdtType"));
  if (!head.indefinite && head.arg != 1) return std::unexpected(cbor::invalid_length(head.arg, "map with a single key"));
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type == cbor::Type::End) return std::unexpected(cbor::invalid_length(0, "map with a single key"));
  auto index = variant_index(*key, kCrdtTypeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  auto value = next_value(r);
  if (!value) return std::unexpected(std::move(value.error()));
  // A type name carries no content, so the map form allows null alone as its value.
  if (!is_null(*value)) {
    return std::unexpected(cbor::invalid_type(cbor::describe(*value), "unit variant"));
  }
  if (auto e = expect_single_entry_end(r); !e) return std::unexpected(std::move(e.error()));
  return static_cast<CrdtType>(*index);
}

// Takes the string or the one-member object with null. Unlike in CBOR, a bare number is no type
// here and fails as an invalid type.
std::expected<CrdtType, cbor::Error> read_large_crdt_type_json(const types::JsonItem& j) {
  if (const auto* s = j.if_string()) {
    auto index = variant_index_json(*s, kCrdtTypeNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<CrdtType>(*index);
  }
  const auto* members = j.if_object();
  if (!members) return std::unexpected(cbor::invalid_type(j.describe(), "enum CrdtType"));
  if (members->size() != 1) return std::unexpected(cbor::invalid_length(members->size(), "map with a single key"));
  auto index = variant_index_json(members->front().key, kCrdtTypeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  if (!members->front().value.is_null())
    return std::unexpected(cbor::invalid_type(members->front().value.describe(), "unit variant"));
  return static_cast<CrdtType>(*index);
}

}  // namespace awrwmap

// ==== Large documents and diffs ===================================================================

namespace large_document {

// The result points at the two summaries of `d` instead of copying them, so `d` must outlive it
// and stay where it is while it is written. A temporary diff must not be passed if the view is
// kept beyond that expression.
DocumentDiffRef DocumentDiffRef::from(const v5::document::DocumentDiff& d) {
  DocumentDiffRef out;
  out.version = &d.version;
  out.reference_version = &d.reference_version;
  if (d.diff) out.diff = crdt::large_entry_view(*d.diff);
  out.root_type = document::kept_root_type(d);
  return out;
}

// Has the same keys and the same omissions as the slim diff; only the entry under "d" is written
// in the large form. Both summary pointers are followed without a test, so they must be set, as
// `from` does. The count in the head must again match the branches below.
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const DocumentDiffRef& d) {
  const bool with_ref = !d.reference_version->empty();
  w.map(1 + static_cast<std::uint64_t>(with_ref) + static_cast<std::uint64_t>(d.diff.has_value()) +
        static_cast<std::uint64_t>(d.root_type.has_value()));
  w.text("v");
  if (auto r = crdt::write_cbor(w, *d.version); !r) return r;
  if (with_ref) {
    w.text("r");
    if (auto r = crdt::write_cbor(w, *d.reference_version); !r) return r;
  }
  if (d.diff) {
    w.text("d");
    if (auto r = awrwmap::write_large_entry_cbor(w, *d.diff); !r) return r;
  }
  if (d.root_type) {
    w.text("t");
    w.u64(static_cast<std::uint64_t>(*d.root_type));
  }
  return {};
}

std::expected<void, cbor::Error> append_json(std::string& out, const DocumentDiffRef& d) {
  out += "{\"v\":";
  if (auto r = crdt::append_json(out, *d.version); !r) return r;
  if (!d.reference_version->empty()) {
    out += ",\"r\":";
    if (auto r = crdt::append_json(out, *d.reference_version); !r) return r;
  }
  if (d.diff) {
    out += ",\"d\":";
    if (auto r = awrwmap::append_large_entry_json(out, *d.diff); !r) return r;
  }
  if (d.root_type) {
    out += ",\"t\":";
    out += std::to_string(static_cast<unsigned>(*d.root_type));
  }
  out += '}';
  return {};
}

// The bytes leave the writer only after every part has succeeded, so a caller never sees a
// half-written record.
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const DocumentDiffRef& d) {
  cbor::Writer w;
  if (auto r = write_cbor(w, d); !r) return std::unexpected(std::move(r.error()));
  return w.take();
}

std::expected<std::string, cbor::Error> to_json_string(const DocumentDiffRef& d) {
  std::string out;
  if (auto r = append_json(out, d); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The root entry is read without a type, as the large entry reader takes none. The map type is
// supplied later, when from_large_document converts the entry to the slim form.
std::expected<Document, cbor::Error> read_document(cbor::Reader& r, const cbor::Item& head) {
  Document d;
  auto res = read_record(r, head, "Document", kLargeDocumentKeys, 0b111, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    if (i == 0) return assign(read_actor_id(r, *item), d.actor_id);
    if (i == 1) return assign(read_summary(r, *item), d.summary);
    return assign(awrwmap::read_large_entry(r, *item), d.root);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<Document, cbor::Error> read_document_json(const types::JsonItem& j) {
  Document d;
  auto res = read_json(j, "Document", kLargeDocumentKeys, 0b111,
                       [&](std::size_t i, const types::JsonItem& item) -> CborResult {
                         if (i == 0) return assign(read_actor_id_json(item), d.actor_id);
                         if (i == 1) return assign(read_summary_json(item), d.summary);
                         return assign(awrwmap::read_large_entry_json(item), d.root);
                       });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

// The code under "t" stays in its own field, root_type, and is not put into the entry as the slim
// reader does. It therefore needs no step after the loop, and it is kept even when the record has
// no "d" or the root has a value.
std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r, const cbor::Item& head) {
  DocumentDiff d;
  auto res = read_record(r, head, "DocumentDiff", kSlimDiffKeys, 0b001, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    if (i == 0) return assign(read_summary(r, *item), d.version);
    if (i == 1) return assign(read_summary(r, *item), d.reference_version);
    if (i == 3) {
      auto code = cbor::decode_integer(*item, 0, std::numeric_limits<std::uint64_t>::max(), document::kRootTypeExpected);
      if (!code) return std::unexpected(std::move(code.error()));
      return assign(document::root_type_code(static_cast<std::uint64_t>(*code), cbor::describe(*item)), d.root_type);
    }
    if (is_null(*item)) return {};
    return assign(awrwmap::read_large_entry(r, *item), d.diff);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<DocumentDiff, cbor::Error> read_document_diff_json(const types::JsonItem& j) {
  DocumentDiff d;
  // As in the slim diff, the array form stays the three members in order.
  const bool array = std::holds_alternative<types::JsonItem::Array>(j.v);
  // Both tables outlive the span, which only points at them. The shared first three positions let
  // the callback below serve arrays and objects alike.
  const std::span<const std::string_view> keys = array ? std::span<const std::string_view>(kDiffKeys)
                                                       : std::span<const std::string_view>(kSlimDiffKeys);
  auto res = read_json(j, "DocumentDiff", keys, 0b001,
                       [&](std::size_t i, const types::JsonItem& item) -> CborResult {
                         if (i == 0) return assign(read_summary_json(item), d.version);
                         if (i == 1) return assign(read_summary_json(item), d.reference_version);
                         if (i == 3) {
                           const auto* code = std::get_if<std::uint64_t>(&item.v);
                           if (!code) return std::unexpected(cbor::invalid_type(item.describe(), document::kRootTypeExpected));
                           return assign(document::root_type_code(*code, item.describe()), d.root_type);
                         }
                         if (item.is_null()) return {};
                         return assign(awrwmap::read_large_entry_json(item), d.diff);
                       });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

// Large records have a single road: they are read item by item, with no direct attempt first.
std::expected<Document, cbor::Error> document_from_cbor(std::span<const std::uint8_t> bytes) {
  return record_io::whole_cbor<Document>(bytes, [](cbor::Reader& r, const cbor::Item& h) { return read_document(r, h); });
}

// The JSON text can carry a root with dots, a tombstone or a value of another kind, but a map
// value only when it has no members, because of read_large_map_json.
std::expected<Document, cbor::Error> document_from_json(std::string_view text) {
  return record_io::whole_json<Document>(text, [](const types::JsonItem& j) { return read_document_json(j); });
}

std::expected<DocumentDiff, cbor::Error> document_diff_from_cbor(std::span<const std::uint8_t> bytes) {
  return record_io::whole_cbor<DocumentDiff>(bytes,
                                     [](cbor::Reader& r, const cbor::Item& h) { return read_document_diff(r, h); });
}

std::expected<DocumentDiff, cbor::Error> document_diff_from_json(std::string_view text) {
  return record_io::whole_json<DocumentDiff>(text, [](const types::JsonItem& j) { return read_document_diff_json(j); });
}

}  // namespace large_document

}  // namespace zelto::crdt::v5
