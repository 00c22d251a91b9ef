/*
 * Carries a document id beside a copy-on-write CRDT state and turns calls on the pair into CRDT
 * reads, writes and row encodings. Reads by path first ask classify_id_path whether the path means
 * `_id`; such paths are answered from the id, the others go to the CRDT readers, and typed reads
 * then pass through get_with_type. Writes go through as_crdt_mut, which separates this holder from
 * its clones, and write_result turns CRDT refusals into store errors. Rows enter through
 * decode_raw_data or update_from_raw_data, which skips a row whose container hash shows that
 * nothing changed.
 */
#include "store/document.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "crdt/diff/versioned_diff.h"
#include "crdt/read/cursor.h"
#include "crdt/read/doc_read.h"
#include "crdt/read/materialise.h"
#include "crdt/read/path_visitor.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "tlv/envelope.h"
#include "types/value/value_json.h"
#include "xxh3/xxh3.h"

namespace zelto::store::document {

using types::Value;

namespace {

// Log readers filter on this text, and the tests compare it literally.
constexpr std::string_view kLogTarget = "zelto_store::document";

// 2^64 and -2^63 as doubles (both exact).
constexpr double kTwoPow64 = 18446744073709551616.0;
// Both bounds are powers of two, so the range checks below compare against exact values and not
// rounded ones.
constexpr double kMinusTwoPow63 = -9223372036854775808.0;

// Converting 2^64 itself to a 64-bit integer is undefined in C++, so that value and larger ones
// are caught first and give the maximum. The largest double below 2^64 is 2^64 - 2048, which
// converts exactly. Callers must already have ruled out NaN and negative numbers.
std::uint64_t saturating_u64(double x) noexcept {
  return x >= kTwoPow64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(x);
}

// The id's value with the rest of a path that began with "_id" walked into it; nothing when the
// path is an ordinary field that merely starts with those letters.
enum class IdPath { NotId, Whole, Sub };
// `rest` is set only for Sub. "_id.a" gives "a", "_id[0]" gives "[0]", "_id" is Whole, and "_idx"
// is NotId and is looked up in the document like other fields.
IdPath classify_id_path(std::string_view path, std::string_view& rest) {
  if (!path.starts_with("_id")) return IdPath::NotId;
  if (path.size() == 3) return IdPath::Whole;
  // Reading the fourth character is in range here, because a path of exactly three was answered
  // above.
  if (path[3] == '.') {
    rest = path.substr(4);
    return IdPath::Sub;
  }
  // The bracket stays in `rest`, unlike the full stop, because it is part of the index or quoted
  // key that the cursor has to parse.
  if (path[3] == '[') {
    rest = path.substr(3);
    return IdPath::Sub;
  }
  return IdPath::NotId;
}

// Only InvalidIdUpdate is reworded: it becomes an InvalidPointer that names `_id`, whatever path
// the caller gave, with the reason of the calling operation. Other CRDT errors are passed on
// whole, so that their kind and source survive.
std::expected<void, Error> write_result(std::expected<void, crdt::Error> r, std::string_view reason) {
  if (r) return {};
  if (r.error().kind() == crdt::ErrorKind::InvalidIdUpdate) {
    return std::unexpected(Error::invalid_pointer("_id", std::string(reason)));
  }
  return std::unexpected(Error::crdt_error(std::move(r.error())));
}

// Only ASCII is accepted, so a key with other UTF-8 characters is written in brackets, as are an
// empty key and "9lives". The check for an empty key has to come first, since the next steps read
// the front character and start from the second.
bool unescaped_key_capable(std::string_view key) noexcept {
  if (key.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(key.front())) return false;
  return std::all_of(key.begin() + 1, key.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Collects the paths a diff touches, each once.
class KeyDecomposer final : public crdt::DocumentVisitor {
 public:
  void on_value_leaf(const Value&) override { record(); }
  // For a removed key the visitor's current path still ends at the parent, so the key is appended
  // to a copy of it. Removing "c" from the root thus records the path {"c"}.
  void on_tombstone(std::string_view key, types::CrdtType) override {
    std::vector<std::string> p = current_path();
    p.emplace_back(key);
    paths_.insert(std::move(p));
  }
  void on_pn_counter(const std::function<Value(bool)>&) override { record(); }
  // The value inside the register is walked with this same visitor, so what gets recorded are the
  // paths of its leaves.
  void on_register_value(const Value& value) override { crdt::visit_value(value, true, *this); }
  // An attachment has no leaf callback of its own here; it is first turned into its typed value
  // and then walked like a register's value.
  void on_attachment(const types::AttachmentHandle& handle) override {
    crdt::visit_value(handle.to_typed_value(), true, *this);
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    out.reserve(paths_.size());
    for (const auto& p : paths_) out.push_back(render_key_path(p));
    // The set is ordered by key lists, which is not the order of the texts, so they are sorted
    // again. {"a", "b"} comes before {"a b"} in the set, but as text ["a b"] comes before a.b,
    // because '[' sorts below the lower-case letters.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void record() { paths_.insert(current_path()); }
  // Paths are kept as key lists and not as text, so a key that contains a full stop cannot be
  // mistaken for two nested keys.
  std::set<std::vector<std::string>> paths_;
};

// Whether `tlv` is the intact container this document was read from and has not changed since.
bool holds_row(const CrdtDocument& doc, const tlv::RawTLV& tlv) {
  // The hash the state was read with. The answer is false whenever anything is missing or
  // doubtful, and the caller then decodes the row in full, so a false costs time while a wrong
  // true would leave a stale state in place.
  const auto& mine = doc.orig_container_hash();
  if (!doc.stored_member() || !mine) return false;
  if (!tlv.semantic_tag || tlv.semantic_tag->number() != 73 || !tlv.semantic_tag->is_validated()) return false;
  auto parts = CrdtDocument::extract_tlv_container(tlv);
  if (!parts) return false;
  // The stored hashes are compared first because that is cheap and settles the case of a changed
  // row without hashing its body.
  auto theirs = parts->hash_member.value.bytes();
  if (!std::ranges::equal(theirs, *mine)) return false;
  // Equal stored hashes show only what the row claims about itself. The digest is computed again
  // over the covered bytes, so that a row whose body was damaged while its hash stayed intact is
  // not taken for unchanged.
  auto computed = crdt::document::container_digest(parts->hash_member.primary(),
                                                   tlv.value.bytes().first(parts->covered_len));
  return computed && std::ranges::equal(*computed, theirs);
}

}  // namespace

std::optional<PathType> path_type_from_u8(std::uint8_t code) noexcept {
  // This relies on the codes running without a gap from 0 to Map, the highest. A type added after
  // Map has to replace it here, or its code would be refused.
  if (code > static_cast<std::uint8_t>(PathType::Map)) return std::nullopt;
  return static_cast<PathType>(code);
}

// The class is checked first, since NaN fails every comparison and would slip past the range
// checks. The sign then picks the representation: 3.0 becomes an unsigned 3, -3.0 a signed -3.
std::optional<Value> try_float_to_integer(double x) noexcept {
  switch (std::fpclassify(x)) {
    case FP_NAN:
    case FP_INFINITE:
    case FP_SUBNORMAL: return std::nullopt;
    // Negative zero is in this class too, so both zeros come out as unsigned 0.
    case FP_ZERO: return Value::u64(0);
    default: break;
  }
  if (std::trunc(x) != x) return std::nullopt;
  if (x < 0) {
    // Exactly -2^63 passes and becomes the smallest signed integer; the next double below it is
    // refused.
    if (x < kMinusTwoPow63) return std::nullopt;
    return Value::i64(static_cast<std::int64_t>(x));
  }
  // The comparison is strict on purpose of the saturation: 2^64 gets through and becomes the
  // largest unsigned integer, while the next double above it gives nothing.
  if (x > kTwoPow64) return std::nullopt;
  return Value::u64(saturating_u64(x));
}

std::optional<std::uint64_t> try_float_to_unsigned_integer(double x) noexcept {
  switch (std::fpclassify(x)) {
    case FP_NAN:
    case FP_INFINITE:
    case FP_SUBNORMAL: return std::nullopt;
    case FP_ZERO: return 0;
    default: break;
  }
  // Zeros have returned by now, so the first test refuses only negative numbers.
  if (x <= 0 || std::trunc(x) != x || x > kTwoPow64) return std::nullopt;
  return saturating_u64(x);
}

// The number types may convert the value; the other types return it untouched or refuse it.
// Counter, Register, Attachment and Map look at `kind` alone, so a 4.0 read from a register is
// refused as a Counter although the number would fit.
std::optional<Value> get_with_type(Value value, NodeKind kind, PathType path_type) {
  using types::CrdtType;
  // Moves `value` out when it succeeds, so it may run at most once in a call; each case returns
  // straight away with its result.
  auto keep_if = [&](bool ok) -> std::optional<Value> {
    if (ok) return std::move(value);
    return std::nullopt;
  };
  switch (path_type) {
    case PathType::String: return keep_if(value.is_string());
    case PathType::Number: return keep_if(value.is_number());
    case PathType::Int:
      // A float either converts or is refused here: 2.0 gives 2, 3.5 gives nothing. Values that
      // are integers already keep their signedness, and an unsigned one above the signed range is
      // accepted too.
      if (const double* f = value.if_f64()) return try_float_to_integer(*f);
      return keep_if(value.is_u64() || value.is_i64());
    case PathType::UInt:
      if (value.is_u64()) return value;
      if (const std::int64_t* i = value.if_i64()) {
        // This check has to come before the cast, which would wrap -1 round to the largest
        // unsigned integer.
        if (*i < 0) return std::nullopt;
        return Value::u64(static_cast<std::uint64_t>(*i));
      }
      if (const double* f = value.if_f64()) {
        if (auto u = try_float_to_unsigned_integer(*f)) return Value::u64(*u);
      }
      return std::nullopt;
    case PathType::Float:
    case PathType::Double:
      if (value.is_f64()) return value;
      // Integers beyond 2^53 may be rounded: the largest unsigned 64-bit integer comes back as
      // 2^64.
      if (const std::uint64_t* u = value.if_u64()) return Value::f64(static_cast<double>(*u));
      if (const std::int64_t* i = value.if_i64()) return Value::f64(static_cast<double>(*i));
      return std::nullopt;
    case PathType::Bool: return keep_if(value.is_bool());
    case PathType::Null: return keep_if(value.is_null());
    case PathType::Object: return keep_if(value.is_object());
    case PathType::Array: return keep_if(value.is_array());
    case PathType::Any: return value;
    // A plain value, such as one read from `_id`, matches none of these four node types.
    case PathType::Counter: return keep_if(kind.is_crdt(CrdtType::Counter));
    case PathType::Register: return keep_if(kind.is_crdt(CrdtType::Register));
    case PathType::Attachment: return keep_if(kind.is_crdt(CrdtType::Attachment));
    case PathType::Map: return keep_if(kind.is_crdt(CrdtType::Map));
  }
  // Reached only by a `path_type` outside the enumerators, for example one cast from an unchecked
  // number.
  return std::nullopt;
}

// The full stop is written only before a plain key, since brackets separate themselves. {"a", "b
// c", "d"} gives a["b c"].d, and {"b c", "d"} gives ["b c"].d. An empty list gives an empty text.
std::string render_key_path(std::span<const std::string> keys) {
  std::string out;
  bool first = true;
  for (const std::string& key : keys) {
    if (unescaped_key_capable(key)) {
      if (!first) out.push_back('.');
      out += key;
    } else {
      out.push_back('[');
      // Writing the key as a JSON string escapes quotes inside it, so the closing quote and
      // bracket stay unambiguous.
      types::append_json_string(out, key);
      out.push_back(']');
    }
    first = false;
  }
  return out;
}

// ---- Document -----------------------------------------------------------------------------------

std::expected<Document, crdt::Error> Document::new_with(types::DocumentId id, const crdt::ActorId& actor,
                                                        const Value& value) {
  // The value reaches only the CRDT state; the id is stored beside it and is not written into the
  // content.
  auto crdt = CrdtDocument::from_actor_and_value(actor, value);
  if (!crdt) return std::unexpected(std::move(crdt.error()));
  return Document(std::move(id), std::move(*crdt));
}

std::expected<Document, crdt::Error> Document::new_with_default_data(types::DocumentId id,
                                                                     const crdt::ActorId& actor,
                                                                     const Value& value) {
  auto crdt = CrdtDocument::new_with_default_data(actor, value);
  if (!crdt) return std::unexpected(std::move(crdt.error()));
  return Document(std::move(id), std::move(*crdt));
}

namespace {

// Shared body of the two from_raw_data forms. The row is decoded, then migrated if asked, and only
// then joined with the id, so no half-built document can leave. `id` is moved into either the
// error or the document, and must not be used after that.
std::expected<Document, Error> decode_raw_data(types::DocumentId id, std::span<const std::uint8_t> bytes,
                                               std::optional<crdt::CRDTVersion> target_version, bool logged) {
  logging::Span span(logging::Level::Debug, "from_raw_data");
  auto entered = span.enter();
  // The lambda folds both failures, bytes that are no TLV and a TLV that is no document, into one
  // CRDT error, so that logging and reporting are written once below.
  std::expected<CrdtDocument, crdt::Error> crdt = [&]() -> std::expected<CrdtDocument, crdt::Error> {
    auto tlv = tlv::decode_lenient(bytes);
    if (!tlv) return std::unexpected(crdt::Error::deserialization_error(std::move(tlv.error())));
    return CrdtDocument::from_tlv(std::move(*tlv));
  }();
  if (!crdt) {
    if (!logged) return std::unexpected(Error::serialization_error(std::move(id), std::move(crdt.error())));
    // The row may hold user data (or the decrypted data of an encrypted store): its bytes are
    // withheld and known by their length and fingerprint.
    ZLOG_ERROR(kLogTarget, "Deserialization of document from raw data failed",
               logging::field("error", crdt::error_kind_name(crdt.error().kind())), logging::redacted("document_id", id),
               logging::redacted("raw_data", bytes), logging::field("raw_data_len", bytes.size()),
               logging::field("raw_data_xxh3", fmt::format("{:016x}", xxh3::hash64(bytes))));
    return std::unexpected(Error::serialization_error(std::move(id), std::move(crdt.error())));
  }
  // The row has decoded by this point, so a refused migration is reported as a CRDT error and is
  // not logged, even by the logging form.
  if (target_version) {
    if (auto r = crdt->migrate(*target_version); !r) return std::unexpected(Error::crdt_error(std::move(r.error())));
  }
  return Document(std::move(id), std::move(*crdt));
}

}  // namespace

std::expected<Document, Error> Document::from_raw_data(types::DocumentId id, std::span<const std::uint8_t> bytes,
                                                       std::optional<crdt::CRDTVersion> target_version) {
  return decode_raw_data(std::move(id), bytes, target_version, /*logged=*/true);
}

std::expected<Document, Error> Document::from_raw_data_unlogged(types::DocumentId id,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::optional<crdt::CRDTVersion> target_version) {
  return decode_raw_data(std::move(id), bytes, target_version, /*logged=*/false);
}

// The return value says whether the state may have changed. The row takes one of three ways:
// recognised as unchanged, read into the state in place, or decoded afresh for a holder that
// shares its state.
std::expected<bool, Error> Document::update_from_raw_data(std::span<const std::uint8_t> bytes) {
  auto tlv = tlv::decode_lenient(bytes);
  if (!tlv) return std::unexpected(Error::crdt_error(crdt::Error::deserialization_error(std::move(tlv.error()))));
  // An unchanged row is the common case (the document cache refreshes on every read): it is
  // recognised by its container hash, without decoding and without copying a shared state.
  if (holds_row(crdt(), *tlv)) return false;
  // With no other holder, make_mut has nothing to copy and the state itself can take the row and
  // tell whether it changed.
  if (crdt_.is_unique()) {
    auto changed = crdt_.make_mut().update_from_tlv(std::move(*tlv));
    if (!changed) return std::unexpected(Error::crdt_error(std::move(changed.error())));
    return *changed;
  }
  // Shared: the new state replaces this holder's share; copying the old one first would be wasted.
  auto fresh = CrdtDocument::from_tlv(std::move(*tlv));
  // The current share is given up only after the new state has decoded, so a bad row leaves both
  // this holder and its clones as they were.
  if (!fresh) return std::unexpected(Error::crdt_error(std::move(fresh.error())));
  crdt_ = detail::SharedCrdt(std::move(*fresh));
  // The two states are not compared on this way: a row that was not recognised by its hash counts
  // as a change.
  return true;
}

// Failures are folded into an empty result, so a caller that must tell a failed walk into `_id`
// from a missing field needs get_with_path_type.
std::optional<Value> Document::get_value(std::string_view path) const {
  std::string_view rest;
  switch (classify_id_path(path, rest)) {
    case IdPath::Whole: return id_.to_value();
    case IdPath::Sub: {
      Value id_value = id_.to_value();
      auto cursor = crdt::cursor::Cursor::new_if_match(id_value, rest);
      if (!cursor) return std::nullopt;
      return cursor->value();
    }
    case IdPath::NotId: break;
  }
  return crdt::document::get(crdt(), path);
}

// `Transient` selects which CRDT reader is used and whether the decoded document is kept; the
// handling of `_id`, the root and the type conversion is common to both, so the two public forms
// agree.
template <bool Transient>
std::expected<std::optional<Value>, crdt::Error> Document::read_with_path_type(std::string_view path,
                                                                               PathType path_type) const {
  std::string_view rest;
  switch (classify_id_path(path, rest)) {
    // The id is no CRDT node, so it is typed as a plain value: an id "abc" is found as String or
    // Any, but not as Register.
    case IdPath::Whole: return get_with_type(id_.to_value(), NodeKind::plain_value(), path_type);
    case IdPath::Sub: {
      Value id_value = id_.to_value();
      auto cursor = crdt::cursor::Cursor::new_if_match(id_value, rest);
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      return get_with_type(cursor->value(), NodeKind::plain_value(), path_type);
    }
    case IdPath::NotId: break;
  }
  if (path.empty()) {
    // The root object with the id in place of any stored "_id".
    Value root;
    if constexpr (Transient) {
      root = crdt::document::untyped_value_transient(crdt());
    } else {
      auto inner = crdt().inner();
      // A state that cannot be decoded reads as no value here and not as an error.
      if (!inner) return std::optional<Value>();
      const crdt::EmbeddedCrdt* r = (*inner)->root.value_ptr();
      if (r) root = crdt::untyped_value(*r);
    }
    Value::Object* object = root.if_object();
    // Also covers a missing root, where `root` is still the default null value.
    if (!object) return std::optional<Value>();
    object->insert_or_assign(std::string("_id"), id_.to_value());
    // The root is presented as a map node, so an empty path can be read as Map, Object or Any, but
    // gives nothing for Register.
    return get_with_type(std::move(root), NodeKind::crdt(types::CrdtType::Map), path_type);
  }
  std::optional<crdt::document::ValueWithHint> hint = Transient
                                                          ? crdt::document::get_value_with_hint_transient(crdt(), path)
                                                          : crdt::document::get_value_with_hint(crdt(), path);
  if (!hint) return std::optional<Value>();
  // A find without a CRDT type lies inside some other node, so it must not pass for a node itself.
  NodeKind kind = hint->crdt_type ? NodeKind::crdt(*hint->crdt_type) : NodeKind::plain_value();
  return get_with_type(std::move(hint->value), kind, path_type);
}

std::expected<std::optional<Value>, crdt::Error> Document::get_with_path_type(std::string_view path,
                                                                              PathType path_type) const {
  return read_with_path_type<false>(path, path_type);
}

std::expected<std::optional<Value>, crdt::Error> Document::get_with_path_type_transient(std::string_view path,
                                                                                        PathType path_type) const {
  return read_with_path_type<true>(path, path_type);
}

// The id is not added here, unlike in to_untyped_value_with_id_transient.
boost::json::value Document::to_untyped_json_value() const { return crdt::document::to_untyped_json_value(crdt()); }

Value Document::to_untyped_value_with_id_transient() const {
  Value root = crdt::document::untyped_value_transient(crdt());
  Value::Object* object = root.if_object();
  if (!object) return Value::null();
  object->insert_or_assign(std::string("_id"), id_.to_value());
  return root;
}

// The id is handed over separately because the CRDT state does not hold it.
crdt::indexes::IndexExtraction Document::extract_indexes(std::vector<zql_shared::IndexPath> definitions) const {
  return crdt().extract_indexes(id_.to_value(), std::move(definitions));
}

// The comparison has a direction: the diff holds what this state has beyond the other's summary,
// so changes made only in `other` do not show up. To see those, swap the two documents.
std::expected<std::vector<std::string>, crdt::Error> Document::updated_keys_between_docs(const Document& other) const {
  auto their_summary = other.crdt().summary();
  if (!their_summary) return std::unexpected(std::move(their_summary.error()));
  auto diff = crdt().diff(*their_summary);
  if (!diff) return std::unexpected(std::move(diff.error()));
  KeyDecomposer keys;
  if (auto r = crdt::document::visit_diff_paths(*diff, keys); !r) return std::unexpected(std::move(r.error()));
  return keys.texts();
}

std::expected<void, Error> Document::update_at(std::string_view path, Value value) {
  return write_result(as_crdt_mut().update_at(path, std::move(value)), kUpdateIdReason);
}

std::expected<void, Error> Document::remove(std::string_view path) {
  auto r = as_crdt_mut().remove(path);
  // The success value of the CRDT call is dropped, which brings the result to the form
  // write_result takes.
  return write_result(r ? std::expected<void, crdt::Error>() : std::unexpected(std::move(r.error())),
                      kRemoveIdReason);
}

std::expected<void, Error> Document::increment_pn_counter(std::string_view path, double amount) {
  return write_result(as_crdt_mut().increment_pn_counter(path, amount), kIncrementIdReason);
}

// Only the CRDT states are merged. The ids are not compared and this document keeps its own, so
// pairing the right documents is up to the caller.
std::expected<bool, crdt::Error> Document::merge(const Document& other) {
  return as_crdt_mut().merge(other.crdt());
}

std::expected<std::vector<std::uint8_t>, Error> Document::serialize_latest_version_state(bool archive_format) const {
  auto bytes = crdt().to_container_bytes(archive_format);
  if (!bytes) return std::unexpected(Error::serialization_error(id_, std::move(bytes.error())));
  return std::move(*bytes);
}

std::string Document::debug() const { return "Document { id: " + id_.debug() + ", crdt: " + crdt().debug() + " }"; }

}  // namespace zelto::store::document
