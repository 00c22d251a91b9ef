/*
 * This implements the row that query operators hand to each other: an id together with named
 * parts, each holding a stored document or a materialised value. A row may instead carry finished
 * CBOR and no parts, so conversion, serialization and debug text look at written_ first. A part
 * named kUnnested stands for the whole row, and its members are then read as the row's own. Adding
 * a part through set_scan_item, or calling set_composite_id, derives the id again from the parts,
 * while the other changing methods leave it alone. ItemEvalDocument answers the field reads of
 * expressions from these same parts.
 */
#include "zql/value/item.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <utility>

#include "cbor/writer.h"
#include "crdt/causal/summary.h"
#include "crdt/document/zql_row.h"
#include "crdt/read/doc_read.h"
#include "logging/panic.h"
#include "types/value/value_cbor.h"
#include "types/value/value_hash.h"
#include "xxh3/xxh3.h"

namespace zelto::zql::value {

using types::DocumentId;
using types::Value;
using zql_shared::CrdtMapRef;
using zql_shared::EvalError;

namespace {

// This is the panic text for a part that stands for a whole row but holds a value that is not an
// object.
constexpr std::string_view kNotAnObject = "A ScanItem is only created from a Document or ValueObject";

// A part without a type definition is read with no declared types, which also keeps a null def
// from being dereferenced.
CrdtMapRef map_ref(const TypeDefRef& def) { return def ? CrdtMapRef(*def) : CrdtMapRef::none(); }

// This id has no bytes at all, and id_value reads it as null. A default-constructed DocumentId is
// different: it is a fresh id that tells one row from another.
DocumentId empty_id() { return DocumentId::from_tlv_unchecked({}); }

// Zero bytes encode no value, so that case is answered before to_value is asked to read them.
Value id_value(const DocumentId& id) { return id.bytes().empty() ? Value::null() : id.to_value(); }

// The id a part contributes to the row: a document's id, or the "_id" member of an object.
std::expected<std::optional<DocumentId>, IdError> contributed_id(const ScanItem& item) {
  if (const auto* d = item.if_document()) return std::optional<DocumentId>(d->id);
  // A part that is not a document is materialised, so the pointer is used without a check.
  const Value& v = item.if_materialised()->value;
  const Value* member = v.get_field(kIdField);
  // A value that is not an object, or an object without "_id", contributes nothing, and that is
  // not an error. An "_id" that is present but cannot be made into an id is one, and is returned
  // below.
  if (!v.is_object() || member == nullptr) return std::optional<DocumentId>();
  auto id = to_id(*member);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<DocumentId>(std::move(*id));
}

// The reference points into m, so it must not be used after m is changed or destroyed. Callers use
// this only where the value must be an object, and any other value ends the process.
const Value::Object& whole_row_object(const ScanItem::Materialised& m) {
  const auto* o = m.value.if_object();
  if (o == nullptr) panic(kNotAnObject);
  return *o;
}

// The settings every row-to-document conversion uses: a fixed writer that the store replaces
// when it writes the document.
const crdt::ActorId& row_document_actor() {
  static const crdt::ActorId actor = crdt::ActorId::from_siteid64_epoch64(0, 0);
  return actor;
}

void feed_u64(xxh3::Hasher64& h, std::uint64_t v) { types::detail::stable_u64(h, v); }

// A version vector's stable hash stream: per entry in actor order the actor's 31 stored bytes
// (zero padded), the number 31, the actor's length byte and the counter; then the entry count.
// (The store's query-set hash feeds the same stream; it sits in a layer above this one.)
void feed_summary(xxh3::Hasher64& h, const crdt::Summary& s) {
  for (const auto& [actor, counter] : s) {
    // The buffer is zeroed again for each entry; otherwise the tail of a longer actor would remain
    // behind a shorter one and change its hash.
    std::array<std::uint8_t, crdt::ActorId::kMaxLen> padded{};
    const auto bytes = actor.as_ref();
    std::copy(bytes.begin(), bytes.end(), padded.begin());
    h.update(padded);
    feed_u64(h, crdt::ActorId::kMaxLen);
    // The real length is fed after the padded bytes, so that two actors differing only in trailing
    // zero bytes still hash differently. The narrowing loses nothing, as the length is at most 31.
    const std::uint8_t len = static_cast<std::uint8_t>(actor.size());
    h.update(std::span<const std::uint8_t>(&len, 1));
    feed_u64(h, counter);
  }
  feed_u64(h, s.size());
}

void write_object(cbor::Writer& w, const Value::Object& o) {
  // The header announces the number of pairs, so exactly that many must follow for the bytes to be
  // valid CBOR.
  w.map(o.size());
  for (const auto& [k, v] : o) {
    w.text(k);
    types::write_cbor(w, v);
  }
}

}  // namespace

bool is_auxiliary_name(std::string_view name) noexcept {
  // The shortest name that matches is "$$()$$", three characters at each end with nothing between
  // them. Item::clean_up drops the parts that have such names.
  return name.size() >= 6 && name.starts_with("$$(") && name.ends_with(")$$");
}

std::expected<DocumentId, IdError> to_id(const Value& value) { return DocumentId::try_from_value(value); }

EvalError id_eval_error(const IdError& e) {
  return EvalError::internal_execution_error("cannot make a row id: " + e.to_string());
}

types::Value::Object document_value_object(const ScanItem::Document& d) {
  Value::Object o = crdt::document::to_zql_result_value(d.document, map_ref(d.def), d.rule);
  // The id is written after the contents, so it replaces any "_id" the document's own fields may
  // have produced.
  o.insert_or_assign(std::string(kIdField), d.id.to_value());
  return o;
}

// ---- ScanItem -----------------------------------------------------------------------------

Value ScanItem::id_as_value() const {
  if (const auto* d = if_document()) return d->id.to_value();
  const Value* member = if_materialised()->value.get_field(kIdField);
  // Only an object's "_id" counts, and anything else gives null. The member is returned as it
  // stands, without checking that it could serve as an id, so unlike contributed_id this cannot
  // fail.
  return member != nullptr && if_materialised()->value.is_object() ? *member : Value::null();
}

std::optional<Value::Object> ScanItem::to_value_object() const {
  if (const auto* d = if_document()) return document_value_object(*d);
  // A materialised value that is not an object falls through to an empty result, where
  // whole_row_object would panic.
  if (const auto* o = if_materialised()->value.if_object()) return *o;
  return std::nullopt;
}

std::string ScanItem::debug_string() const {
  if (const auto* d = if_document()) {
    std::string out = "Document { id: " + d->id.debug() + ", document: " + d->document.debug() + ", def: ";
    if (d->def) {
      out += "{";
      bool first = true;
      for (const auto& [field, t] : *d->def) {
        if (!first) out += ", ";
        first = false;
        out += "\"" + field + "\": " + std::string(types::crdt_type_name(t.crdt_type()));
      }
      out += "}";
    } else {
      out += "None";
    }
    out += ", rule: ";
    out += zql_shared::on_unknown_type_name(d->rule);
    out += " }";
    return out;
  }
  return "Materialised(" + if_materialised()->value.debug_string() + ")";
}

// ---- Constructors ---------------------------------------------------------------------------

Item Item::new_eos() { return Item(empty_id(), {}); }

// The default DocumentId is fresh, so two empty rows have different ids, whereas rows from new_eos
// share the id without bytes.
Item Item::new_empty() { return Item(DocumentId(), {}); }

Item Item::new_from_document(DocumentId id, std::string name, crdt::document::Document document, TypeDefRef def,
                             zql_shared::OnUnknownType rule) {
  // The row keeps its own copy of the id, which has to be taken before the original is moved into
  // the part below.
  DocumentId row_id = id;
  std::vector<Part> parts;
  // The part is built in place inside the vector, so no temporary ScanItem has to be moved in
  // afterwards.
  parts.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                     std::forward_as_tuple(std::in_place_type<ScanItem::Document>, std::move(id), std::move(document),
                                           std::move(def), rule));
  return Item(std::move(row_id), std::move(parts));
}

Item Item::new_from_stored_part(std::string name, ScanItem&& stored) {
  const ScanItem::Document* d = stored.if_document();
  if (d == nullptr) panic("internal error: a row made from a stored document part without one");
  // The id is copied now because d points into stored, which is moved from two lines further down.
  DocumentId row_id = d->id;
  std::vector<Part> parts;
  parts.emplace_back(std::move(name), std::move(stored));
  return Item(std::move(row_id), std::move(parts));
}

std::expected<Item, IdError> Item::new_from_scan_item(std::string name, ScanItem item) {
  // A value that is not an object has to be stopped here: contributed_id would merely report no id
  // for it, and the row would go on with a fresh one.
  if (const auto* m = item.if_materialised()) (void)whole_row_object(*m);
  // The id is worked out before the item is moved into the part.
  auto id = contributed_id(item);
  if (!id) return std::unexpected(std::move(id.error()));
  std::vector<Part> parts;
  parts.emplace_back(std::move(name), std::move(item));
  // An object without "_id" has nothing to take an id from.
  return Item(id->has_value() ? std::move(**id) : DocumentId(), std::move(parts));
}

Item Item::new_from_object_with_id(DocumentId id, std::string name, Value::Object object) {
  std::vector<Part> parts;
  // The id passed in becomes the row's id, and any "_id" member in the object is neither compared
  // with it nor changed.
  parts.emplace_back(std::move(name), ScanItem::materialised(Value(std::move(object))));
  return Item(std::move(id), std::move(parts));
}

std::expected<Item, IdError> Item::from_object(Value::Object object) {
  DocumentId id;  // fresh: rows built from objects without "_id" are distinct rows
  if (auto it = object.find(kIdField); it != object.end()) {
    auto made = to_id(it->second);
    if (!made) return std::unexpected(std::move(made.error()));
    id = std::move(*made);
  }
  std::vector<Part> parts;
  parts.reserve(object.size());
  // Each member becomes a part of its own, in the object's order. "_id" stays among them in
  // addition to setting the row's id.
  for (auto& [k, v] : object) parts.emplace_back(k, ScanItem::materialised(std::move(v)));
  return Item(std::move(id), std::move(parts));
}

Item Item::from_object_with_id(DocumentId id, Value::Object object) {
  std::vector<Part> parts;
  parts.reserve(object.size());
  for (auto& [k, v] : object) {
    // An existing "_id" member is overwritten so that it agrees with the given id, but none is
    // added when the object has none. This must come before id is moved into the row below.
    if (k == kIdField) v = id.to_value();
    parts.emplace_back(k, ScanItem::materialised(std::move(v)));
  }
  return Item(std::move(id), std::move(parts));
}

WrittenRow::Ptr WrittenRow::make(std::span<const std::uint8_t> bytes, std::uint32_t open) {
  // operator new guarantees only the default alignment, and the object is placed kHeadRoom bytes
  // into the block. Both conditions are needed for that address to be properly aligned.
  static_assert(alignof(WrittenRow) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && kHeadRoom % alignof(WrittenRow) == 0);
  // One allocation holds the head room, the WrittenRow and then the bytes, in that order.
  auto* block = static_cast<std::byte*>(::operator new(kHeadRoom + sizeof(WrittenRow) + bytes.size()));
  // The object does not start where the block starts, so the memory has to be released from an
  // address kHeadRoom bytes before the row pointer.
  Ptr row(new (block + kHeadRoom) WrittenRow(bytes.size(), open));
  // The address just past the object is where the payload begins. The bytes are copied, so the
  // caller's span need not outlive this call.
  std::memcpy(reinterpret_cast<std::uint8_t*>(row.get() + 1), bytes.data(), bytes.size());
  return row;
}

Item Item::new_written(DocumentId id, std::span<const std::uint8_t> cbor, std::optional<std::size_t> open) {
  if (cbor.empty()) panic("internal error: a written row without its bytes");
  Item row(std::move(id), {});
  // The stored field has 32 bits. A missing value, or one above 4294967295, is stored as 0 instead
  // of being cut down: a plain cast would turn 4294967297 into 1.
  const bool known = open && *open <= std::numeric_limits<std::uint32_t>::max();
  row.written_.row = WrittenRow::make(cbor, known ? static_cast<std::uint32_t>(*open) : 0);
  return row;
}

// ---- Reading --------------------------------------------------------------------------------

Value Item::id_as_value() const { return id_value(id_); }

// This is a linear search that returns the first match. The pointer leads into parts_, so adding,
// removing or moving parts can invalidate it.
const ScanItem* Item::find(std::string_view name) const noexcept {
  for (const auto& [n, item] : parts_) {
    if (n == name) return &item;
  }
  return nullptr;
}

std::optional<ScanItem> Item::field(std::string_view name) const {
  if (const ScanItem* s = find(name)) return *s;
  return std::nullopt;
}

std::optional<Value> Item::field_as_value(std::string_view name) const {
  // A missing part gives no value at all, while a part holding null gives a null value, so callers
  // can tell the two apart.
  const ScanItem* s = find(name);
  if (s == nullptr) return std::nullopt;
  if (const auto* m = s->if_materialised()) return m->value;
  return Value(document_value_object(*s->if_document()));
}

Value Item::id_as_value_for(std::string_view name) const {
  const ScanItem* s = find(name);
  return s != nullptr ? s->id_as_value() : Value::null();
}

// ---- Changing -------------------------------------------------------------------------------

void Item::insert_or_update(std::string name, ScanItem item) {
  // A part with this name is replaced where it stands, so the order of parts, which the hashes
  // depend on, does not change. The row's id is not touched; set_scan_item is the variant that
  // also derives it again.
  for (auto& [n, existing] : parts_) {
    if (n == name) {
      existing = std::move(item);
      return;
    }
  }
  parts_.emplace_back(std::move(name), std::move(item));
}

namespace {

// The composite id of rows whose parts are all stored documents (a join's rows), written from the
// parts' ids as they are: the object of the ids as values, in key order, is their canonical
// CBOR (an id's bytes are its value's canonical CBOR) under the part names. None wherever that
// is not plainly so (other parts, names twice, legacy ids, an id that would be refused): the
// general road then gives the id or the refusal.
std::optional<DocumentId> composite_of_documents(const std::vector<Item::Part>& parts) {
  // The limit allows fixed arrays on the stack. A row with a single part is left to the general
  // road as well, because whether its id gets wrapped depends on an argument this function does
  // not see.
  constexpr std::size_t kMost = 4;
  if (parts.size() < 2 || parts.size() > kMost) return std::nullopt;
  std::array<const Item::Part*, kMost> sorted{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ScanItem::Document* d = parts[i].second.if_document();
    // Only ids stored as CBOR can be copied byte for byte into the composite.
    if (d == nullptr || d->id.view().tag() != tlv::TypeTag::ZeltoDocumentIdCBORV1) return std::nullopt;
    sorted[i] = &parts[i];
  }
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(parts.size());
  // Pointers are sorted, not parts, so the row itself keeps its order.
  std::sort(sorted.begin(), end, [](const Item::Part* a, const Item::Part* b) { return a->first < b->first; });
  // Equal names are adjacent after sorting, so one pass finds them. A CBOR map holding the same
  // key twice would not be canonical.
  if (std::adjacent_find(sorted.begin(), end, [](const Item::Part* a, const Item::Part* b) {
        return a->first == b->first;
      }) != end) {
    return std::nullopt;
  }
  // The buffer has some room beyond the limit, so a slightly oversized composite may still be
  // written out and is then turned down by the length check at the end. Running out of buffer
  // leads to the same result, none.
  std::array<std::uint8_t, types::document_id::kCborLimit + 64> buffer;
  std::size_t used = 0;
  auto put = [&](std::span<const std::uint8_t> bytes) {
    // used never exceeds the buffer's size, so this subtraction cannot wrap around.
    if (buffer.size() - used < bytes.size()) return false;
    std::ranges::copy(bytes, buffer.begin() + static_cast<std::ptrdiff_t>(used));
    used += bytes.size();
    return true;
  };
  auto put_head = [&](cbor::Major major, std::uint64_t arg) {
    std::uint8_t head[cbor::kMaxHeadLen];
    return put(std::span<const std::uint8_t>(head, cbor::encode_head(head, major, arg)));
  };
  // For parts "b" and "a" the bytes are A2 (a map of two), 61 61 (the text "a"), the id of a, 61
  // 62 (the text "b") and the id of b.
  if (!put_head(cbor::Major::Map, parts.size())) return std::nullopt;
  for (auto it = sorted.begin(); it != end; ++it) {
    const std::string& name = (*it)->first;
    if (!put_head(cbor::Major::Text, name.size()) ||
        !put(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) ||
        !put((*it)->second.if_document()->id.view().as_cbor_bytes())) {
      return std::nullopt;
    }
  }
  const std::span<const std::uint8_t> written(buffer.data(), used);
  // from_trusted_cbor is reached only with bytes that are within the limit and that
  // canonical_refusal has not refused. Otherwise the general road builds the id again and reports
  // any error.
  if (used > types::document_id::kCborLimit || types::document_id::canonical_refusal(written)) return std::nullopt;
  return DocumentId::from_trusted_cbor(written);
}

}  // namespace

std::expected<std::optional<DocumentId>, IdError> Item::recompute_id(bool composite_for_one) const {
  // The shortcut applies only to two or more parts, so composite_for_one makes no difference to
  // its result.
  if (auto quick = composite_of_documents(parts_)) return std::optional<DocumentId>(std::move(*quick));
  Value::Object composite;
  std::optional<DocumentId> single;
  std::size_t contributors = 0;
  for (const auto& [name, item] : parts_) {
    auto id = contributed_id(item);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!id->has_value()) continue;
    ++contributors;
    // The value is taken from the id before the next line moves the id away.
    composite.insert_or_assign(name, (*id)->to_value());
    single = std::move(**id);
  }
  // No part has an id to give. That is not an error, and both callers then keep the id the row
  // already has.
  if (contributors == 0) return std::optional<DocumentId>();
  // If part "a" is the only contributor and its id is 7, the result is 7 itself, or {"a": 7} when
  // composite_for_one is set. single holds the latest contributor, so it is meaningful only when
  // there is exactly one.
  if (contributors == 1 && !composite_for_one) return single;
  auto id = to_id(Value(std::move(composite)));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<DocumentId>(std::move(*id));
}

std::expected<void, IdError> Item::set_scan_item(std::string name, ScanItem item) {
  // The part goes in first because the new id is derived from the full list. If that fails, the
  // part is already in place and the row keeps its former id.
  insert_or_update(std::move(name), std::move(item));
  auto id = recompute_id(false);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id) id_ = std::move(**id);
  return {};
}

std::expected<void, IdError> Item::set_composite_id() {
  // Here a single contributor is wrapped under its part name as well, so the id has the same shape
  // for one part as for several.
  auto id = recompute_id(true);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id) id_ = std::move(**id);
  return {};
}

std::optional<ScanItem> Item::extract_field(std::string_view name) {
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (parts_[i].first != name) continue;
    ScanItem out = std::move(parts_[i].second);
    // The last part fills the gap, which avoids shifting the others but changes their order:
    // taking a from a, b, c leaves c, b. The check prevents a move of the last part onto itself.
    // The row's id stays as it was.
    if (i + 1 != parts_.size()) parts_[i] = std::move(parts_.back());
    parts_.pop_back();
    return out;
  }
  return std::nullopt;
}

bool Item::unnest(std::string_view alias) {
  auto it = std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) { return p.first == alias; });
  if (it == parts_.end()) return false;
  // Kept where it lies when it is the first part (a scan's row has no other), since a stored
  // document's move is a copy of its holder.
  if (it != parts_.begin()) parts_.front().second = std::move(it->second);
  // The chosen part has to be at the front by now, because everything behind it is destroyed here.
  parts_.erase(parts_.begin() + 1, parts_.end());
  // Under this name the part counts as the whole row, so its members become the row's members. The
  // id is not changed.
  parts_.front().first = kUnnested;
  return true;
}

void Item::clean_up() {
  // Only the parts go. An id that was derived from them is not worked out again.
  std::erase_if(parts_, [](const Part& p) { return is_auxiliary_name(p.first); });
}

// ---- Converting and writing -----------------------------------------------------------------

namespace {
// A written row read back as the object its bytes hold, NaN and infinities kept as evaluation made
// them. A document nested deeper than the value reader reads (one a host is refused) reads as an
// empty object: stored data never ends the process.
Value::Object written_object(std::span<const std::uint8_t> cbor) {
  auto value = types::value_from_cbor_bytes(cbor, types::NonFinite::Keep);
  if (!value || !value->is_object()) return {};
  return std::move(value->object_ref());
}
}  // namespace

Value::Object Item::to_value_object() const {
  // A written row has no parts, so without this check it would convert to an empty object.
  if (written_.row) return written_object(written_.row->bytes());
  if (const ScanItem* u = unnested()) {
    if (const auto* m = u->if_materialised()) return whole_row_object(*m);
    return document_value_object(*u->if_document());
  }
  // Sorted once (the last of equal names kept): parts in any order, as a projection lists them,
  // would otherwise move the later members on each insertion.
  types::ValueMembers out;
  out.reserve(parts_.size());
  for (const auto& [name, item] : parts_) {
    if (const auto* m = item.if_materialised()) {
      out.emplace_back(name, m->value);
    } else {
      out.emplace_back(name, Value(document_value_object(*item.if_document())));
    }
  }
  return types::object_from_members(std::move(out));
}

Value::Object Item::into_value_object() && {
  if (written_.row) return written_object(written_.row->bytes());
  // The parts are searched here directly because the value found is moved out, leaving the row
  // only fit to be destroyed or assigned.
  for (auto& [name, item] : parts_) {
    if (name != kUnnested) continue;
    if (auto* m = item.if_materialised()) {
      // The check must come before object_ref, which is used only on a value known to be an
      // object.
      if (!m->value.is_object()) panic(kNotAnObject);
      return std::move(m->value.object_ref());
    }
    return document_value_object(*item.if_document());
  }
  types::ValueMembers out;
  out.reserve(parts_.size());
  for (auto& [name, item] : parts_) {
    if (auto* m = item.if_materialised()) {
      out.emplace_back(std::move(name), std::move(m->value));
    } else {
      out.emplace_back(std::move(name), Value(document_value_object(*item.if_document())));
    }
  }
  return types::object_from_members(std::move(out));
}

namespace {
crdt::document::Document document_of_object(Value::Object object) {
  // The id belongs to the row and not to the document's contents, so it is removed before the
  // document is built.
  object.erase(std::string(kIdField));
  auto doc = crdt::document::Document::new_with_default_data(row_document_actor(), Value(std::move(object)));
  if (!doc) panic("Creating a Document from a ValueObject should never fail");
  return std::move(*doc);
}
}  // namespace

crdt::document::Document Item::to_document() const {
  // A stored document that stands for the whole row is returned as it is, with its own history.
  // Other rows, written ones included, go through their object form and become new documents under
  // the fixed actor.
  if (const ScanItem* u = unnested(); u != nullptr && u->if_document() != nullptr) return u->if_document()->document;
  return document_of_object(to_value_object());
}

crdt::document::Document Item::into_document() && {
  for (auto& [name, item] : parts_) {
    // The document is moved out instead of copied, which is the reason for calling this on a row
    // that is no longer needed.
    if (name == kUnnested && item.if_document() != nullptr) return std::move(item.if_document()->document);
  }
  return document_of_object(std::move(*this).into_value_object());
}

std::expected<void, crdt::Error> Item::serialize_value(cbor::Writer& w) const {
  if (written_.row) {
    // The finished bytes are passed on unchanged, without decoding them.
    w.raw(written_.row->bytes());
    return {};
  }
  if (const ScanItem* u = unnested()) {
    if (const auto* m = u->if_materialised()) {
      write_object(w, whole_row_object(*m));
      return {};
    }
    const auto& d = *u->if_document();
    // The id is held in a local because its address is passed to the call below.
    const Value id = d.id.to_value();
    return d.document.serialize_zql(w, map_ref(d.def), d.rule, &id);
  }
  // Parts of values already in key order (a projection's row) are written as they lie: the object
  // to_value_object would make of them holds the same members in the same order.
  const bool in_order = std::ranges::all_of(parts_, [](const Part& p) { return p.second.if_materialised() != nullptr; }) &&
                        std::ranges::adjacent_find(parts_, [](const Part& a, const Part& b) {
                          // The comparison is strict, so equal names also count as out of order.
                          // They then take the road through to_value_object, which keeps only the
                          // last of them, where writing them directly would repeat a key.
                          return !(a.first < b.first);
                        }) == parts_.end();
  if (in_order) {
    // A row without parts passes the test above and is written as an empty map.
    w.map(parts_.size());
    for (const auto& [name, item] : parts_) {
      w.text(name);
      types::write_cbor(w, item.if_materialised()->value);
    }
    return {};
  }
  write_object(w, to_value_object());
  return {};
}

std::expected<std::optional<std::size_t>, crdt::Error> Item::serialize_value_nesting(cbor::Writer& w) const {
  if (written_.row) {
    w.raw(written_.row->bytes());
    return written_nesting();
  }
  if (const ScanItem* u = unnested()) {
    // For a whole-row document the writer itself reports the nesting, so the caller need not read
    // the bytes again to find it.
    if (const auto* d = u->if_document()) return crdt::document::write_zql_row(d->document, w, map_ref(d->def), d->rule, d->id);
  }
  if (auto written = serialize_value(w); !written) return std::unexpected(std::move(written.error()));
  // The bytes are written, but their nesting was not measured, and an empty result says so.
  return std::nullopt;
}

// ---- Hashes ---------------------------------------------------------------------------------

template <class H>
std::expected<std::uint64_t, crdt::Error> Item::hash(bool with_summaries) const {
  static constexpr std::uint8_t kFF = 0xFF;
  H h;
  h.update(id_.bytes());
  // The length after the bytes marks where the id ends, so that an id and the name following it
  // cannot run together into the same stream as another pair.
  feed_u64(h, id_.bytes().size());
  for (const auto& [name, item] : parts_) {
    h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    // The byte 0xFF does not occur in valid UTF-8, so it closes the name clearly: "a" followed by
    // other data cannot be taken for a longer name.
    h.update(std::span<const std::uint8_t>(&kFF, 1));
    if (const auto* m = item.if_materialised()) {
      types::stable_hash_generic(m->value, h);
      continue;
    }
    const auto& d = *item.if_document();
    h.update(d.id.bytes());
    feed_u64(h, d.id.bytes().size());
    // Without the summary, two versions of one document under the same id hash alike. With it they
    // differ once their version vectors differ, at the cost of a step that can fail.
    if (with_summaries) {
      auto s = d.document.summary();
      if (!s) return std::unexpected(std::move(s.error()));
      feed_summary(h, *s);
      // The clock mode is fed too, so equal vectors under different modes give different hashes.
      feed_u64(h, s->clock_mode() == crdt::ClockMode::Logical ? 1 : 0);
    }
  }
  return h.digest();
}

// The result is dereferenced unchecked because the only error return lies in the branch for
// summaries, which is off here. A new failure elsewhere in hash would need handling at this point.
std::uint64_t Item::cheap_hash() const { return *hash<xxh3::Hasher64>(false); }

std::expected<std::uint64_t, crdt::Error> Item::content_hash() const { return hash<xxh3::Hasher64>(true); }

std::string Item::debug_string() const {
  if (written_.row) {
    // A written row shows only its size, so printing it does not decode its bytes.
    return "Item { id: " + id_.debug() + ", written: " + std::to_string(written_.row->bytes().size()) + " bytes }";
  }
  std::string out = "Item { id: " + id_.debug() + ", value: [";
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (i) out += ", ";
    out += "(\"" + parts_[i].first + "\", " + parts_[i].second.debug_string() + ")";
  }
  out += "] }";
  return out;
}

// ---- Evaluation -----------------------------------------------------------------------------

namespace {

using PathResult = std::expected<types::EvalValue<Value>, EvalError>;

PathResult in_value(const Value& v, std::span<const zql_shared::CrdtPathSegment> path) {
  std::vector<std::string> keys;
  keys.reserve(path.size());
  for (const auto& s : path) keys.push_back(s.key);
  auto r = v.materialize_crdt_path(keys);
  // A path that cannot be followed through a plain value counts as missing, not as an error. For
  // documents, in_document reports a failed read as an error instead.
  if (!r) return types::EvalValue<Value>::missing();
  return types::EvalValue<Value>(std::move(*r));
}

PathResult in_document(const ScanItem::Document& d, std::span<const zql_shared::CrdtPathSegment> path,
                       CrdtMapRef declared, zql_shared::OnUnknownType rule) {
  auto r = crdt::document::materialize_crdt_path(d.document, path, declared, rule);
  if (!r) return std::unexpected(EvalError::internal_bad_traversal(r.error().message()));
  return std::move(*r);
}

}  // namespace

std::expected<types::EvalValue<Value>, EvalError> ItemEvalDocument::get_document_id() const {
  // A row whose id has no bytes answers null here.
  return types::EvalValue<Value>(item_.id_as_value());
}

std::expected<types::EvalValue<Value>, EvalError> ItemEvalDocument::materialize_crdt_path(
    std::span<const zql_shared::CrdtPathSegment> path, CrdtMapRef declared, zql_shared::OnUnknownType rule) const {
  // With an unnested part the path starts inside that part, so its first segment is a field and
  // not a part name.
  if (const ScanItem* u = item_.find(kUnnested)) {
    if (const auto* m = u->if_materialised()) return in_value(m->value, path);
    const auto& d = *u->if_document();
    // The part's own definition and rule are used here, and the ones passed in are ignored.
    if (!path.empty()) return in_document(d, path, map_ref(d.def), d.rule);
    Value::Object o;
    // The id goes in before the contents, so an "_id" among the document's own fields would
    // replace it.
    o.insert_or_assign(std::string(kIdField), d.id.to_value());
    for (auto& [k, v] : crdt::document::to_zql_result_value(d.document, map_ref(d.def), d.rule)) {
      o.insert_or_assign(k, std::move(v));
    }
    return types::EvalValue<Value>(Value(std::move(o)));
  }
  if (path.empty()) {
    Value::Object o;
    // The row's id goes in first, so a part that is itself named "_id" takes its place.
    o.insert_or_assign(std::string(kIdField), item_.id_as_value());
    for (const auto& [name, item] : item_.parts()) {
      if (const auto* m = item.if_materialised()) {
        o.insert_or_assign(name, m->value);
      } else {
        o.insert_or_assign(name, Value(document_value_object(*item.if_document())));
      }
    }
    return types::EvalValue<Value>(Value(std::move(o)));
  }
  // In a row of named parts the first segment picks the part: k.a.b finds part k and then reads
  // a.b inside it. An unknown name is missing, not an error.
  const ScanItem* part = item_.find(path.front().key);
  if (part == nullptr) return types::EvalValue<Value>::missing();
  const auto rest = path.subspan(1);
  if (const auto* m = part->if_materialised()) return in_value(m->value, rest);
  const auto& d = *part->if_document();
  if (rest.empty()) {
    Value::Object o = crdt::document::to_zql_result_value(d.document, declared, rule);
    // As in document_value_object, the id goes in last and so wins over a field of the same name.
    o.insert_or_assign(std::string(kIdField), d.id.to_value());
    return types::EvalValue<Value>(Value(std::move(o)));
  }
  // The id is kept beside the document, so k._id is answered from there. Further segments continue
  // into the id's value, as k._id.x does for an id that is an object.
  if (rest.front().key == kIdField) return in_value(d.id.to_value(), rest.subspan(1));
  return in_document(d, rest, declared, d.rule);
}

}  // namespace zelto::zql::value
