#include "crdt/document/v5_document.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "cbor/float.h"
#include "cbor/head.h"
#include "cbor/writer.h"
#include "crdt/causal/actor_tracker.h"
#include "crdt/document/depth.h"
#include "crdt/document/fresh_write.h"
#include "crdt/records/map_records.h"
#include "crdt/read/materialise.h"
#include "crdt/values/register.h"
#include "crdt/read/select.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "types/ids/attachment_handle.h"
#include "types/value/json_item.h"

namespace zelto::crdt::v5::document {

namespace {

constexpr std::string_view kLogTarget = "zelto::crdt::v5::document";

using types::Value;

// ---- Values into operations ---------------------------------------------------------------------

// Type codes of typed objects (not the CrdtType codes).
enum TypeCode : std::uint64_t {
  kCounterCode = 0,
  kRegisterCode = 1,
  kAttachmentCode = 2,
  kArrayCode = 3,
  kMapCode = 4,
  kStCounterCode = 5,
  kSetCode = 6,
  kFirstUnknownCode = 7,
};

// Owned and borrowed objects go through one conversion; only where content moves into the
// operation do the two differ.
template <class Obj>
constexpr bool kOwned = !std::is_const_v<std::remove_reference_t<Obj>>;

template <class V>
std::expected<EmbeddedOp, Error> convert_value(V&& value);

template <class Obj>
std::expected<EmbeddedOp, Error> convert_members(Obj&& members) {
  MapOps map;
  map.ops.reserve(members.size());
  if constexpr (kOwned<Obj>) {
    for (auto& [key, member] : members) {
      auto op = convert_value(std::move(member));
      if (!op) return std::unexpected(std::move(op.error()));
      map.ops.push_back(MapFieldOp{MapFieldOp::Update{std::move(key), std::move(*op)}});
    }
    members.clear();
  } else {
    for (const auto& [key, member] : members) {
      auto op = convert_value(member);
      if (!op) return std::unexpected(std::move(op.error()));
      map.ops.push_back(MapFieldOp{MapFieldOp::Update{key, std::move(*op)}});
    }
  }
  return EmbeddedOp{std::move(map)};
}

// The content of a typed value: moved out of an owned object, copied from a borrowed one.
template <class Obj>
std::optional<Value> take_typed_content(Obj&& members) {
  auto it = members.find(Value::kTypedValueKey);
  if (it == members.end()) return std::nullopt;
  if constexpr (kOwned<Obj>) {
    Value v = std::move(it->second);
    members.erase(it);
    return v;
  } else {
    return it->second;
  }
}

template <class Obj>
std::expected<EmbeddedOp, Error> convert_typed_object(Obj&& members, const Value& marker) {
  const std::uint64_t* code = marker.if_u64();
  if (!code) return std::unexpected(Error::invalid_typed_object_type());
  if (*code >= kFirstUnknownCode) return std::unexpected(Error::invalid_crdt_type(*code));
  if (*code == kAttachmentCode) {
    auto handle = types::AttachmentHandle::try_from_typed_value(members);
    if (!handle) return std::unexpected(Error::from_attachment_error(std::move(handle.error())));
    return EmbeddedOp{AttachmentWrite{std::move(*handle)}};
  }
  std::optional<Value> content = take_typed_content(std::forward<Obj>(members));
  if (!content) return std::unexpected(Error::does_not_exist());
  switch (*code) {
    case kCounterCode:
      if (const auto* u = content->if_u64()) return EmbeddedOp{CounterIncrement{static_cast<double>(*u)}};
      if (const auto* i = content->if_i64()) return EmbeddedOp{CounterIncrement{static_cast<double>(*i)}};
      if (const auto* f = content->if_f64()) return EmbeddedOp{CounterIncrement{*f}};
      return std::unexpected(Error::typed_object_value_mismatch(Value::f64(0.0), std::move(*content)));
    case kRegisterCode:
      if (auto ok = validate_register_value(*content); !ok) return std::unexpected(std::move(ok.error()));
      return EmbeddedOp{RegisterWrite{std::move(*content)}};
    case kArrayCode:
      if (!content->is_array()) return std::unexpected(Error::typed_object_value_mismatch(Value::array(), std::move(*content)));
      if (auto ok = validate_register_value(*content); !ok) return std::unexpected(std::move(ok.error()));
      return EmbeddedOp{RegisterWrite{std::move(*content)}};
    case kMapCode:
      // A declared map always becomes a map operation; typed objects among its members are
      // recognised again.
      if (!content->is_object()) {
        return std::unexpected(Error::typed_object_value_mismatch(Value::object(), std::move(*content)));
      }
      return convert_members(std::move(content->object_ref()));
    case kStCounterCode:
      return std::unexpected(Error::invalid_crdt_type(static_cast<std::uint64_t>(CrdtType::StCounter)));
    default:  // kSetCode
      return std::unexpected(Error::invalid_crdt_type(static_cast<std::uint64_t>(CrdtType::Set)));
  }
}

template <class V>
std::expected<EmbeddedOp, Error> convert_value(V&& value) {
  constexpr bool owned = !std::is_const_v<std::remove_reference_t<V>>;
  if (!value.is_object()) {
    if constexpr (owned) {
      return EmbeddedOp{RegisterWrite{std::move(value)}};
    } else {
      return EmbeddedOp{RegisterWrite{value}};
    }
  }
  auto& members = value.object_ref();
  if (auto marker = members.find(Value::kTypeMarkerKey); marker != members.end()) {
    // The marker is copied: an owned object gives up its "_value" member below.
    const Value code = marker->second;
    if constexpr (owned) {
      return convert_typed_object(std::move(members), code);
    } else {
      return convert_typed_object(members, code);
    }
  }
  if (types::is_legacy_attachment(members)) {
    ZLOG_DEBUG(kLogTarget, "Encountered Attachment representation with legacy format (`_type`, etc)");
    if (auto handle = types::AttachmentHandle::try_from_legacy_typed_value(members)) {
      return EmbeddedOp{AttachmentWrite{std::move(*handle)}};
    }
    // Not a readable attachment after all: plain data.
  }
  if constexpr (owned) {
    return convert_members(std::move(members));
  } else {
    return convert_members(members);
  }
}

// ---- Checks before a change touches the document --------------------------------------------------

// The kinds whose writes take a per-kind actor id under version 5.
struct ActorNeeds {
  bool reg = false, counter = false, attachment = false;
};

// Register values are checked and the actors each kind needs are noted, so that the errors a
// write can meet are found before any of it is applied (the map applies field operations one by
// one and keeps those before a failure).
std::expected<void, Error> precheck(const EmbeddedOp& op, ActorNeeds& needs) {
  if (const auto* w = std::get_if<RegisterWrite>(&op.op)) {
    needs.reg = true;
    return validate_register_value(w->value);
  }
  if (std::holds_alternative<AttachmentWrite>(op.op)) needs.attachment = true;
  if (std::holds_alternative<CounterIncrement>(op.op)) needs.counter = true;
  if (const auto* m = std::get_if<MapOps>(&op.op)) {
    for (const MapFieldOp& f : m->ops) {
      if (const auto* u = std::get_if<MapFieldOp::Update>(&f.op)) {
        if (auto r = precheck(u->op, needs); !r) return r;
      } else if (const auto* rm = std::get_if<MapFieldOp::Remove>(&f.op); rm && rm->remove_wins) {
        needs.reg = needs.counter = needs.attachment = true;
      }
    }
  }
  return {};
}

std::expected<void, Error> check_actor(ActorTracker& tracker, bool needed, CrdtType kind) {
  if (!needed) return {};
  auto a = tracker.actor_for_kind(kind);
  if (!a) return std::unexpected(std::move(a.error()));
  return {};
}

// ---- Merging ------------------------------------------------------------------------------------

// Only counters and settable counters can refuse a merge (a removal that would empty a counter
// whose entry is still live); everything else merges without failing.
bool holds_counter(const EmbeddedCrdt& v) {
  switch (v.kind()) {
    case EmbeddedKind::Counter:
    case EmbeddedKind::StCounter:
      return true;
    case EmbeddedKind::Map:
      for (const auto& [key, entry] : v.if_map()->values) {
        if (const EmbeddedCrdt* inner = entry.value_ptr(); inner && holds_counter(*inner)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Whether merging into or from this root entry can fail or leave a root that must be refused:
// then the merge runs on a copy of the root. A register root is one value, so the copy is cheap.
bool merge_needs_copy(const AWRWMapEntry& e) {
  if (e.crdt_type() == CrdtType::Register) return true;
  const EmbeddedCrdt* v = e.value_ptr();
  return v && holds_counter(*v);
}

// Root types as the warning names them.
std::string_view root_type_name(CrdtType t) {
  switch (t) {
    case CrdtType::Map:
      return "AWRWMap";
    case CrdtType::Register:
      return "Register";
    case CrdtType::Counter:
      return "Counter";
    case CrdtType::Attachment:
      return "Attachment";
    case CrdtType::StCounter:
      return "StCounter";
    case CrdtType::Set:
      break;
  }
  return "Set";
}

void warn_invalid_root(CrdtType t) {
  ZLOG_WARN(kLogTarget,
            std::string("CRDT AWRW document root: Invalid document root entry. Wanted register or map, got ") +
                std::string(root_type_name(t)));
}

// Concurrent roots of different kinds: a map beats a register, on either side. True when our
// root changed.
std::expected<bool, Error> reconcile_roots(AWRWMapEntry& ours, std::optional<AWRWMapEntry>& theirs) {
  const CrdtType t = ours.crdt_type();
  const EmbeddedCrdt* their_value = theirs ? theirs->value_ptr() : nullptr;
  if (t == CrdtType::Register) {
    if (their_value && their_value->kind() == EmbeddedKind::Map) {
      ours.value = CrdtType::Map;
      return true;
    }
    return false;
  }
  if (t == CrdtType::Map) {
    if (their_value && their_value->kind() == EmbeddedKind::Register) theirs->value = CrdtType::Register;
    return false;
  }
  warn_invalid_root(t);
  return std::unexpected(Error::wrong_type());
}

std::expected<bool, Error> merge_root(AWRWMapEntry& root, const Summary& ours_seen, std::optional<AWRWMapEntry>& theirs,
                                      const Summary& theirs_seen, bool concurrent) {
  bool changed = false;
  if (concurrent) {
    auto r = reconcile_roots(root, theirs);
    if (!r) return r;
    changed = *r;
  }
  if (!theirs) return changed;
  auto r = root.apply_diff(ours_seen, std::move(*theirs), theirs_seen, AddWinsTombstone());
  if (!r) return r;
  return *r || changed;
}

// ---- Reading --------------------------------------------------------------------------------------

// Where a field-step walk stands: a CRDT value, or a plain value (borrowed, or owned once an
// attachment has been turned into its untyped object).
struct Position {
  const EmbeddedCrdt* crdt = nullptr;
  const Value* plain = nullptr;
  std::optional<Value> owned;

  const Value* plain_value() const { return owned ? &*owned : plain; }
};

// One field step with no declared type; false when it leads nowhere.
bool step_into(Position& pos, std::string_view key) {
  if (pos.crdt) {
    const EmbeddedCrdt& v = *pos.crdt;
    pos.crdt = nullptr;
    switch (v.kind()) {
      case EmbeddedKind::Map:
        pos.crdt = get_most_recent_variant(*v.if_map(), key);
        return pos.crdt != nullptr;
      case EmbeddedKind::Register:
        pos.plain = v.if_register()->value.get_field(key);
        return pos.plain != nullptr;
      case EmbeddedKind::Attachment: {
        auto untyped = v.if_attachment()->value.to_untyped_value();
        if (!untyped) return false;
        const Value* member = untyped->get_field(key);
        if (!member) return false;
        pos.owned = *member;
        return true;
      }
      default:
        return false;
    }
  }
  const Value* cur = pos.plain_value();
  const Value* member = cur ? cur->get_field(key) : nullptr;
  if (!member) return false;
  if (pos.owned) {
    Value next = *member;
    pos.owned = std::move(next);
  } else {
    pos.plain = member;
  }
  return true;
}

template <class Key>
std::optional<Value> read_path(const Document& doc, std::span<const Key> steps, std::string_view (*key_of)(const Key&)) {
  const EmbeddedCrdt* root = doc.root.value_ptr();
  if (!root) return std::nullopt;
  Position pos;
  pos.crdt = root;
  for (const Key& step : steps) {
    if (!step_into(pos, key_of(step))) return std::nullopt;
  }
  if (!pos.crdt) return *pos.plain_value();
  if (auto shown = to_zql_result_value(*pos.crdt, zql_shared::CrdtMapRef::none(), zql_shared::OnUnknownType::LatestVariant)) {
    return shown;
  }
  std::string path = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) path += ", ";
    path += fmt::format("{:?}", key_of(steps[i]));
  }
  path += "]";
  ZLOG_WARN(kLogTarget, "to_zql_result_value failed for " + logging::schema_text(path) + ", falling back to untype_value");
  return untyped_value(*pos.crdt);
}

std::string_view segment_key(const zql_shared::CrdtPathSegment& s) { return s.key; }
std::string_view string_key(const std::string& s) { return s; }

}  // namespace

// ---- Building -------------------------------------------------------------------------------------

std::expected<Document, Error> Document::from_actor_and_value(const ActorId& actor, const types::Value& value) {
  auto op = value_to_embedded_op(value);
  if (!op) return std::unexpected(std::move(op.error()));
  Document doc;
  doc.actor_id = actor;
  if (auto r = doc.update(EntryOp(std::move(*op))); !r) return std::unexpected(std::move(r.error()));
  return doc;
}

// ---- Local changes --------------------------------------------------------------------------------

std::expected<void, Error> Document::update(EntryOp op) {
  EmbeddedOp* eop = std::get_if<EmbeddedOp>(&op);
  MapOps* map_op = eop ? std::get_if<MapOps>(&eop->op) : nullptr;
  if (map_op) {
    for (const MapFieldOp& f : map_op->ops) {
      const bool examined =
          std::holds_alternative<MapFieldOp::Update>(f.op) || std::holds_alternative<MapFieldOp::Remove>(f.op);
      if (examined && f.key() == "_id") return std::unexpected(Error::invalid_id_update());
    }
  }

  const CrdtType root_type = root.crdt_type();
  bool register_to_map = false;
  if (root_type == CrdtType::Map) {
    if (!map_op && eop) return std::unexpected(Error::wrong_type());
  } else if (root_type == CrdtType::Register) {
    if (eop && std::holds_alternative<RegisterWrite>(eop->op)) return std::unexpected(Error::invalid_pointer());
    if (!map_op) return std::unexpected(Error::wrong_type());
    register_to_map = true;
  } else {
    return std::unexpected(Error::wrong_type());
  }

  if (eop) {
    ActorNeeds needs;
    if (auto r = precheck(*eop, needs); !r) return r;
    ActorTracker scratch(actor_id, crdt_version);
    if (auto r = check_actor(scratch, needs.reg, CrdtType::Register); !r) return r;
    if (auto r = check_actor(scratch, needs.counter, CrdtType::Counter); !r) return r;
    if (auto r = check_actor(scratch, needs.attachment, CrdtType::Attachment); !r) return r;
  }

  if (register_to_map) {
    ZLOG_WARN(kLogTarget, "CRDT Document: updating the root type from register to map");
    root.value = CrdtType::Map;
  }
  return update_raw(std::move(op));
}

std::expected<void, Error> Document::update_raw(EntryOp op) {
  const std::uint64_t counter = summary.inc(actor_id);
  ActorTracker tracker(actor_id, crdt_version);
  const Dot dot(actor_id, counter);
  auto r = root.update(Dot::zero(), dot, summary, std::move(op), tracker);
  // Recorded even when the update failed: the map keeps the field operations before a failure
  // (a remove-wins removal of the four basic kinds always ends in Noop after the first one has
  // been applied), and dots the summary does not cover would count as new to every peer forever.
  if (tracker.initial_base_dot_used()) {
    const Dot& base = crdt::initial_base_dot();
    summary.raise(base.actor, base.counter);
  }
  for (const auto& [kind, typed_actor] : tracker.typed_actors()) summary.raise(typed_actor, counter);
  return r;
}

namespace {

// Whether a fresh write takes these mutators whole; notes the kinds it writes.
bool fresh_writable(const zql_shared::MapMutators& mutators, bool top, bool& registers, bool& maps) {
  namespace m = zql_shared::mutators;
  for (const auto& [key, mutator] : mutators) {
    if (top && std::string_view(key) == "_id") return false;
    if (const auto* set = std::get_if<m::SetValue>(&mutator.v)) {
      if (!validate_register_value(set->value)) return false;
      registers = true;
    } else if (const auto* nested = std::get_if<m::MapUpdate>(&mutator.v)) {
      maps = true;
      if (!fresh_writable(nested->fields, false, registers, maps)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The entries of a new map, appended in key order (the mutators' order is the map's). Every
// value starts at the zero dot, as nothing was removed before it.
void fill_fresh_map(AWRWMap& map, zql_shared::MapMutators& mutators, std::uint64_t counter,
                    const ActorId& register_actor, const ActorId& map_actor) {
  namespace m = zql_shared::mutators;
  if (mutators.size() > 1) map.values.reserve(mutators.size());
  // Each entry is made where it stays: a register holds its value written at a dot above the
  // zero dot (as a write over the bottom register would leave it), and a nested map is filled
  // in its place.
  const Dot register_dot(register_actor, counter);
  const Dot map_dot(map_actor, counter);
  for (auto& [key, mutator] : mutators) {
    if (auto* set = std::get_if<m::SetValue>(&mutator.v)) {
      auto& entry = map.values
                        .emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                      std::forward_as_tuple(std::in_place, std::in_place_type<ValueRegister>,
                                                            std::move(set->value), register_dot))
                        .second;
      entry.dots.insert(register_dot);
    } else {
      auto& entry = map.values
                        .emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                      std::forward_as_tuple(std::in_place, AWRWMap()))
                        .second;
      entry.dots.insert(map_dot);
      fill_fresh_map(*entry.value_ptr()->if_map(), std::get<m::MapUpdate>(mutator.v).fields, counter, register_actor,
                     map_actor);
    }
  }
}

// fresh_writable for borrowed fields (see zql_shared::InsertFields): the same kinds, read from
// the object the mutators would be made of.
bool fresh_writable_fields(const types::Value::Object& fields, bool top, bool objects_as_maps, bool& registers,
                           bool& maps) {
  for (const auto& [key, value] : fields) {
    if (top && std::string_view(key) == "_id") continue;
    if (const auto* nested = objects_as_maps ? value.if_object() : nullptr) {
      maps = true;
      if (!fresh_writable_fields(*nested, false, true, registers, maps)) return false;
    } else {
      if (!validate_register_value(value)) return false;
      registers = true;
    }
  }
  return true;
}

// The length of the last record a fresh write wrote on this thread reserves room for the next
// (documents of one statement are alike), up to a bound so that one large document does not make
// every small one after it reserve as much.
thread_local std::size_t slim_record_hint = 0;
constexpr std::size_t kMaxSlimRecordHint = std::size_t{32} << 10;
// The container's hash member, appended behind the record.
constexpr std::size_t kContainerTail = 20;

// The slim record of a document a fresh write fills, written as its entries are made, with the
// bytes the record writers give for the document once it is built (crdt/records/): every
// register entry holds one value at the register dot, every map entry one dot, none a tombstone.
// `ok` turns false, and the bytes are then not used, where those writers would take another road
// or refuse (an empty actor, a value that could not be read back).
struct FreshRecord {
  cbor::Writer& w;
  PlainRegisterEntries registers;
  bool ok = true;
};

// fill_fresh_map for borrowed fields: each register holds a copy of its value, or, for fields
// given up (a non-const object), the value itself, moved. The keys are copied either way, so a
// given-up object stays a valid object. With `record`, the map's record is written as well; with
// no `map`, only the record is (the fields are then only read). The map's depth as check_depth
// counts it.
template <class Fields>
std::size_t fill_fresh_map_from_fields(AWRWMap* map, Fields& fields, bool top, bool objects_as_maps,
                                       std::uint64_t counter, const ActorId& register_actor, const ActorId& map_actor,
                                       FreshRecord* record) {
  constexpr bool kTake = !std::is_const_v<Fields>;
  const std::size_t count = fields.size() - (top && fields.find(std::string_view("_id")) != fields.end() ? 1 : 0);
  if (map != nullptr && count > 1) map->values.reserve(count);
  if (record != nullptr) {
    // {"v": values form}, or {} for no entry.
    if (count == 0) {
      record->w.map(0);
    } else {
      record->w.map(1);
      record->w.text("v");
      record->w.map(count);
    }
  }
  const Dot register_dot(register_actor, counter);
  const Dot map_dot(map_actor, counter);
  std::size_t inner = 0;
  for (auto& [key, value] : fields) {
    if (top && std::string_view(key) == "_id") continue;
    if (auto* nested = objects_as_maps ? value.if_object() : nullptr) {
      AWRWMap* nested_map = nullptr;
      if (map != nullptr) {
        auto& entry = map->values
                          .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::as_const(key)),
                                        std::forward_as_tuple(std::in_place, AWRWMap()))
                          .second;
        entry.dots.insert(map_dot);
        nested_map = entry.value_ptr()->if_map();
      }
      if (record != nullptr && record->ok) {
        // [key, type] {"d": [dot], "v": {"m": map}}
        cbor::Writer& w = record->w;
        w.array(2);
        w.text(key);
        w.u64(static_cast<std::uint64_t>(CrdtType::Map));
        w.map(2);
        w.text("d");
        record->ok = crdt::write_cbor(w, Dotset(map_dot)).has_value();
        w.text("v");
        w.map(1);
        w.text("m");
      }
      inner = std::max(inner, fill_fresh_map_from_fields(nested_map, *nested, false, true, counter, register_actor,
                                                         map_actor, record != nullptr && record->ok ? record : nullptr));
    } else {
      // The value's depth and its record first: a value given up moves into its register.
      if (value.is_object() || value.is_array()) inner = std::max(inner, crdt::document::value_depth(value));
      if (record != nullptr && record->ok) {
        record->w.text(key);
        record->ok = record->registers.write(record->w, value);
      }
      if (map == nullptr) continue;
      auto& entry = map->values
                        .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::as_const(key)),
                                      std::forward_as_tuple(std::in_place, std::in_place_type<ValueRegister>,
                                                            kTake ? types::Value(std::move(value)) : types::Value(value),
                                                            register_dot))
                        .second;
      entry.dots.insert(register_dot);
    }
  }
  return inner + 1;
}

// A write into a document that holds nothing yet (no value and no removal at the root): when
// `writable` takes the fields whole (noting the kinds it writes) and the document's actor can
// take those kinds, the root is stamped at the write's counter, `fill` appends the root map's
// entries in key order, and the summary is raised for the typed actors. False, with the document
// untouched, for anything else.
template <class Writable, class Fill>
bool write_fresh(Document& doc, Writable&& writable, Fill&& fill) {
  const ActorId& actor_id = doc.actor_id;
  AWRWMapEntry& root = doc.root;
  Summary& summary = doc.summary;
  // A new document: its root holds an empty map, or nothing at all, and records no removal.
  AWRWMap* held = root.has_value() ? root.value_ptr()->if_map() : nullptr;
  const bool fresh = root.has_value() ? held != nullptr && held->empty() : root.dots.empty();
  if (!fresh || root.tombstone || root.crdt_type() != CrdtType::Map) return false;
  bool registers = false, maps = false;
  if (!writable(registers, maps)) return false;
  ActorTracker tracker(actor_id, doc.crdt_version);
  ActorId register_actor = actor_id, map_actor = actor_id;
  if (registers) {
    auto a = tracker.actor_for_kind(CrdtType::Register);
    if (!a) return false;
    register_actor = *a;
  }
  if (maps) {
    auto a = tracker.actor_for_kind(CrdtType::Map);
    if (!a) return false;
    map_actor = *a;
  }
  const std::uint64_t counter = summary.inc(actor_id);
  root.dots = Dotset(Dot(actor_id, counter));
  if (held == nullptr) {
    root.value = EmbeddedCrdt(AWRWMap());
    held = root.value_ptr()->if_map();
  }
  // The summary is complete before the map is filled, so that a record written with the
  // entries can start with it.
  for (const auto& [kind, typed_actor] : tracker.typed_actors()) summary.raise(typed_actor, counter);
  fill(*held, counter, register_actor, map_actor);
  return true;
}

// The slim record of a document write_fresh stamped, written into `out` behind `room` bytes:
// {"a": actor, "v": summary, "r": the root entry {"d": [dot], "v": {"m": map}}}, as write_cbor of
// the document writes it, with `body(record)` writing the root's map and giving its depth as
// check_depth counts it (no value when it could not be written so). `out` is left empty where the
// record would not be written from the document so.
template <class Body>
void write_fresh_slim_record(const Document& doc, std::vector<std::uint8_t>& out, std::size_t room,
                             const Dot& register_dot, Body&& body) {
  out.clear();
  out.reserve(room + slim_record_hint + slim_record_hint / 4 + kContainerTail);
  out.resize(room);
  cbor::Writer w(out, cbor::Writer::Cursor{});
  FreshRecord record{w, PlainRegisterEntries(register_dot)};
  w.map(3);
  w.text("a");
  record.ok = crdt::write_cbor(w, doc.actor_id).has_value();
  w.text("v");
  record.ok = record.ok && crdt::write_cbor(w, doc.summary).has_value();
  w.text("r");
  w.map(2);
  w.text("d");
  record.ok = record.ok && crdt::write_cbor(w, doc.root.dots).has_value();
  w.text("v");
  w.map(1);
  w.text("m");
  const std::optional<std::size_t> depth = record.ok ? body(record) : std::nullopt;
  w.close();
  // A body deeper than a stored document may nest is refused when the document is
  // written, by the road that writes it from the built document.
  if (!record.ok || !depth || *depth > crdt::document::kMaxDocumentDepth) {
    out.clear();
    return;
  }
  slim_record_hint = std::min(out.size() - room, kMaxSlimRecordHint);
}

// try_write_fresh_fields and try_take_fresh_fields: `Fields` const to copy the values, not to
// move them. Without `build_map` (and with `slim_record`), only the record is written.
template <class Fields>
bool write_fresh_fields(Document& doc, Fields& fields, bool objects_as_maps, std::vector<std::uint8_t>* slim_record,
                        std::size_t room, bool build_map = true) {
  return write_fresh(
      doc,
      [&](bool& registers, bool& maps) { return fresh_writable_fields(fields, true, objects_as_maps, registers, maps); },
      [&](AWRWMap& map, std::uint64_t counter, const ActorId& register_actor, const ActorId& map_actor) {
        if (slim_record == nullptr) {
          (void)fill_fresh_map_from_fields(&map, fields, true, objects_as_maps, counter, register_actor, map_actor,
                                           nullptr);
          return;
        }
        // The map is written as it is filled.
        write_fresh_slim_record(doc, *slim_record, room, Dot(register_actor, counter),
                                [&](FreshRecord& record) -> std::optional<std::size_t> {
                                  return fill_fresh_map_from_fields(build_map ? &map : nullptr, fields, true,
                                                                    objects_as_maps, counter, register_actor,
                                                                    map_actor, &record);
                                });
      });
}

// ---- A new document's record from the CBOR of its object --------------------------------------

// The object's bytes are read where they lie, in the shapes the host's arguments are decoded
// from directly (definite lengths, text keys, no tags, finite floats), as the direct road's walk
// checked them (types::CheckedObject): their texts are trusted and their top level taken as the
// walk read it. What write_fresh_fields writes for the object those bytes decode to is written
// from them, every value written again by the same writer (so a longer encoding than needed comes
// out as the built value's would). Anything else is declined, as is whatever could take another
// road or a refusal there (equal keys, a key starting with "_" below the top, a body deeper than a
// stored document may be): the caller then decodes the object and takes that road, which reports
// each fault as it does now.
class FreshCbor {
 public:
  explicit FreshCbor(bool objects_as_maps) : objects_as_maps_(objects_as_maps), members_(t_members) {}
  ~FreshCbor() {
    members_.clear();
    if (members_.capacity() > kKeptMembers) std::vector<Member>().swap(members_);
  }

  void top(std::span<const types::CheckedMember> members) { members_.assign(members.begin(), members.end()); }
  std::size_t size() const { return members_.size(); }

  // The kinds of entries the members [first, last) and the maps among them make.
  bool kinds(std::size_t first, std::size_t last, bool top, bool& registers, bool& maps) {
    if (top) {
      // Mostly told by the top level alone: nested maps are read only for a register that
      // might stand in them alone.
      for (std::size_t i = first; i < last; ++i) {
        const Member m = members_[i];
        if (m.key == "_id") continue;
        if (objects_as_maps_ && (*m.value >> 5) == 5) {
          maps = true;
        } else {
          registers = true;
        }
      }
      if (registers || !maps) return true;
    }
    for (std::size_t i = first; i < last; ++i) {
      const Member m = members_[i];
      if (top && m.key == "_id") continue;
      if (objects_as_maps_ && (*m.value >> 5) == 5) {
        maps = true;
        const std::uint8_t* p = m.value;
        Head h;
        const std::size_t at = members_.size();
        if (!cbor::read_definite_head(p, m.end, h) || !read_members(p, m.end, h.arg, 0)) return false;
        const bool ok = kinds(at, members_.size(), false, registers, maps);
        members_.resize(at);
        if (!ok) return false;
      } else {
        registers = true;
      }
    }
    return true;
  }

  // fill_fresh_map_from_fields's record for the members [first, last); false when declined.
  bool fill(FreshRecord& record, std::size_t first, std::size_t last, bool top, const Dot& map_dot,
            std::size_t& depth) {
    cbor::Writer& w = record.w;
    std::size_t count = last - first;
    if (top) {
      for (std::size_t i = first; i < last; ++i) count -= members_[i].key == "_id" ? 1 : 0;
    }
    if (count == 0) {
      w.map(0);
    } else {
      w.map(1);
      w.text("v");
      w.map(count);
    }
    std::size_t inner = 0;
    for (std::size_t i = first; i < last; ++i) {
      const Member m = members_[i];
      if (top && m.key == "_id") continue;
      // A member that may mark a typed value is left to the road that tells them apart.
      if (!top && !m.key.empty() && m.key.front() == '_') return false;
      std::size_t below = 0;
      if (objects_as_maps_ && (*m.value >> 5) == 5) {
        w.array(2);
        w.text(m.key);
        w.u64(static_cast<std::uint64_t>(CrdtType::Map));
        w.map(2);
        w.text("d");
        if (!crdt::write_cbor(w, Dotset(map_dot))) return false;
        w.text("v");
        w.map(1);
        w.text("m");
        const std::uint8_t* p = m.value;
        Head h;
        const std::size_t at = members_.size();
        if (!cbor::read_definite_head(p, m.end, h) || !read_members(p, m.end, h.arg, 1)) return false;
        const bool ok = fill(record, at, members_.size(), false, map_dot, below);
        members_.resize(at);
        if (!ok) return false;
      } else {
        w.text(m.key);
        const std::uint8_t* p = m.value;
        if (!record.registers.write_around(w, [&](cbor::Writer& out) { return value(out, p, m.end, 1, below); }) ||
            p != m.end) {
          return false;
        }
      }
      inner = std::max(inner, below);
    }
    depth = inner + 1;
    return true;
  }

 private:
  using Member = types::CheckedMember;
  using Head = cbor::Head;
  // Nested deeper than a stored document may be, a body is refused on the other road.
  static constexpr int kMaxNesting = static_cast<int>(crdt::document::kMaxDocumentDepth) + 1;
  static constexpr std::size_t kKeptMembers = 256;
  static thread_local std::vector<Member> t_members;

  bool text(const std::uint8_t*& p, const std::uint8_t* end, const Head& h, std::string_view& t) const {
    if (h.arg > static_cast<std::size_t>(end - p)) return false;
    t = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(h.arg));
    p += h.arg;
    return true;
  }

  // Past one item, its shape checked (its texts the walk checked).
  static bool skip(const std::uint8_t*& p, const std::uint8_t* end, int nesting) {
    Head h;
    if (!cbor::read_definite_head(p, end, h)) return false;
    switch (h.major) {
      case 0:
      case 1: return true;
      case 2:
      case 3:
        if (h.arg > static_cast<std::size_t>(end - p)) return false;
        p += h.arg;
        return true;
      case 4:
      case 5: {
        if (nesting >= kMaxNesting || h.arg > static_cast<std::size_t>(end - p)) return false;
        const std::uint64_t items = h.major == 4 ? h.arg : 2 * h.arg;
        for (std::uint64_t i = 0; i < items; ++i) {
          if (!skip(p, end, nesting + 1)) return false;
        }
        return true;
      }
      case 7: return h.info >= 20 && h.info != 24;
      default: return false;
    }
  }

  // The `n` members of the map whose head `p` has passed, appended sorted; equal keys decline.
  bool read_members(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t n, int nesting) {
    if (n > static_cast<std::size_t>(end - p) / 2) return false;
    const std::size_t first = members_.size();
    for (std::uint64_t i = 0; i < n; ++i) {
      Head h;
      Member m;
      if (!cbor::read_definite_head(p, end, h) || h.major != 3 || !text(p, end, h, m.key)) return false;
      m.prefix = types::key_prefix(m.key);
      m.value = p;
      if (!skip(p, end, nesting + 1)) return false;
      m.end = p;
      members_.push_back(m);
    }
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
    // Keys told apart by their first eight bytes, most often, are compared no further.
    if (!std::is_sorted(begin, members_.end(), types::key_order)) std::sort(begin, members_.end(), types::key_order);
    return std::adjacent_find(begin, members_.end(), [](const Member& a, const Member& b) {
             return a.key == b.key;
           }) == members_.end();
  }

  // The item at `p` written as write_cbor writes the value it decodes to; its depth as
  // value_depth counts it.
  bool value(cbor::Writer& w, const std::uint8_t*& p, const std::uint8_t* end, int nesting, std::size_t& depth) {
    Head h;
    if (!cbor::read_definite_head(p, end, h)) return false;
    depth = 0;
    switch (h.major) {
      case 0: w.u64(h.arg); return true;
      case 1:
        if (h.arg >= (std::uint64_t{1} << 63)) return false;
        w.i64(-1 - static_cast<std::int64_t>(h.arg));
        return true;
      case 2:
        if (h.arg > static_cast<std::size_t>(end - p)) return false;
        w.bytes(std::span<const std::uint8_t>(p, static_cast<std::size_t>(h.arg)));
        p += h.arg;
        return true;
      case 3: {
        std::string_view t;
        if (!text(p, end, h, t)) return false;
        w.text(t);
        return true;
      }
      case 4: {
        if (nesting >= kMaxNesting || h.arg > static_cast<std::size_t>(end - p)) return false;
        w.array(h.arg);
        std::size_t inner = 0;
        for (std::uint64_t i = 0; i < h.arg; ++i) {
          std::size_t below = 0;
          if (!value(w, p, end, nesting + 1, below)) return false;
          inner = std::max(inner, below);
        }
        depth = inner + 1;
        return true;
      }
      case 5: {
        if (nesting >= kMaxNesting) return false;
        const std::size_t at = members_.size();
        if (!read_members(p, end, h.arg, nesting)) return false;
        const std::size_t last = members_.size();
        w.map(last - at);
        std::size_t inner = 0;
        bool ok = true;
        for (std::size_t i = at; ok && i < last; ++i) {
          const Member m = members_[i];
          // A register refuses some of these keys, and which ones is left to it.
          if (!m.key.empty() && m.key.front() == '_') {
            ok = false;
            break;
          }
          w.text(m.key);
          const std::uint8_t* q = m.value;
          std::size_t below = 0;
          ok = value(w, q, m.end, nesting + 1, below) && q == m.end;
          inner = std::max(inner, below);
        }
        members_.resize(at);
        depth = inner + 1;
        return ok;
      }
      case 7: return simple(w, h);
      default: return false;
    }
  }

  static bool simple(cbor::Writer& w, const Head& h) {
    double x = 0;
    switch (h.info) {
      case 20:
      case 21: w.boolean(h.info == 21); return true;
      case 22:
      case 23: w.null(); return true;
      case 25: x = cbor::half_to_double(static_cast<std::uint16_t>(h.arg)); break;
      case 26: x = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(h.arg))); break;
      case 27: x = std::bit_cast<double>(h.arg); break;
      default: return false;
    }
    if (!std::isfinite(x)) return false;
    w.f64(x);
    return true;
  }

  bool objects_as_maps_;
  std::vector<Member>& members_;
};

thread_local std::vector<FreshCbor::Member> FreshCbor::t_members;

// The record of the document written from `fields`, their top level read.
bool write_fresh_cbor(Document& doc, FreshCbor& fields, std::vector<std::uint8_t>& slim_record, std::size_t room) {
  const std::size_t count = fields.size();
  const bool stamped = write_fresh(
      doc, [&](bool& registers, bool& maps) { return fields.kinds(0, count, true, registers, maps); },
      [&](AWRWMap&, std::uint64_t counter, const ActorId& register_actor, const ActorId& map_actor) {
        write_fresh_slim_record(doc, slim_record, room, Dot(register_actor, counter),
                                [&](FreshRecord& record) -> std::optional<std::size_t> {
                                  std::size_t depth = 0;
                                  if (!fields.fill(record, 0, count, true, Dot(map_actor, counter), depth)) {
                                    return std::nullopt;
                                  }
                                  return depth;
                                });
      });
  if (!stamped) slim_record.clear();
  return !slim_record.empty();
}

}  // namespace

bool try_write_fresh_fields(Document& doc, const types::Value::Object& fields, bool objects_as_maps,
                            std::vector<std::uint8_t>* slim_record, std::size_t room) {
  return write_fresh_fields(doc, fields, objects_as_maps, slim_record, room);
}

bool try_take_fresh_fields(Document& doc, types::Value::Object& fields, bool objects_as_maps,
                           std::vector<std::uint8_t>* slim_record, std::size_t room) {
  // Every check is made before the first value moves: a refusal leaves the fields whole.
  return write_fresh_fields(doc, fields, objects_as_maps, slim_record, room);
}

bool try_write_fresh_record(Document& doc, const types::Value::Object& fields, bool objects_as_maps,
                            std::vector<std::uint8_t>& slim_record, std::size_t room) {
  if (!write_fresh_fields(doc, fields, objects_as_maps, &slim_record, room, false)) {
    slim_record.clear();
    return false;
  }
  return !slim_record.empty();
}

bool try_write_fresh_record(Document& doc, const types::CheckedObject& object, bool objects_as_maps,
                            std::vector<std::uint8_t>& slim_record, std::size_t room) {
  slim_record.clear();
  // Declined, as the reading of the bytes alone would decline them.
  if (!object.distinct || object.marked_below) return false;
  FreshCbor fields(objects_as_maps);
  fields.top(object.members);
  return write_fresh_cbor(doc, fields, slim_record, room);
}

bool try_write_fresh(Document& doc, zql_shared::MapMutators& mutators) {
  return write_fresh(
      doc, [&](bool& registers, bool& maps) { return fresh_writable(mutators, true, registers, maps); },
      [&](AWRWMap& map, std::uint64_t counter, const ActorId& register_actor, const ActorId& map_actor) {
        fill_fresh_map(map, mutators, counter, register_actor, map_actor);
      });
}

std::expected<void, Error> Document::update_at(std::string_view path, types::Value value) {
  auto op = value_to_embedded_op(std::move(value));
  if (!op) return std::unexpected(std::move(op.error()));
  auto parsed = parse_path(path);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto wrapped = op_at_path(*parsed, std::move(*op));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return update(EntryOp(std::move(*wrapped)));
}

std::expected<void, Error> Document::pn_increment(std::string_view path, double amount) {
  auto parsed = parse_path(path);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto wrapped = op_at_path(*parsed, EmbeddedOp{CounterIncrement{amount}});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return update(EntryOp(std::move(*wrapped)));
}

std::expected<bool, Error> Document::remove_with_type_and_kind(std::string_view path, std::uint8_t crdt_type_code,
                                                               bool remove_wins) {
  auto parsed = parse_path(path);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Path& nodes = *parsed;
  if (nodes.size() == 1 && std::holds_alternative<CurrentNode>(nodes.front())) return delete_document(remove_wins);

  const auto* key = std::get_if<FieldName>(&nodes.back());
  if (!key) return std::unexpected(Error::invalid_pointer());
  const std::span<const PathElement> before(nodes.data(), nodes.size() - 1);

  if (remove_wins && root.has_value()) {
    const EmbeddedCrdt* reached = root.value_ptr();
    for (const PathElement& node : before) {
      if (std::holds_alternative<CurrentNode>(node)) continue;
      const auto* field = std::get_if<FieldName>(&node);
      const AWRWMap* map = reached->if_map();
      if (!field || !map) return std::unexpected(Error::invalid_pointer());
      reached = get_legacy_latest_variant(*map, field->name);
      if (!reached) return std::unexpected(Error::invalid_pointer());
    }
  }

  MapOps removal;
  if (crdt_type_code == 6) {
    for (CrdtType t : {CrdtType::Map, CrdtType::Register, CrdtType::Counter, CrdtType::Attachment}) {
      removal.ops.push_back(remove(key->name, t, remove_wins));
    }
  } else if (crdt_type_code < 6) {
    removal.ops.push_back(remove(key->name, static_cast<CrdtType>(crdt_type_code), remove_wins));
  } else {
    return std::unexpected(Error::invalid_crdt_type(crdt_type_code));
  }

  auto wrapped = op_at_path(before, EmbeddedOp{std::move(removal)});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  auto r = update(EntryOp(std::move(*wrapped)));
  if (r) return true;
  if (r.error().kind() == ErrorKind::Noop) {
    if (remove_wins) return true;
    zelto::panic("CRDT document: Error::Noop should never be raised for Add-Wins removal");
  }
  return std::unexpected(std::move(r.error()));
}

std::expected<bool, Error> Document::delete_document(bool remove_wins) {
  const bool was_deleted = is_tombstone();
  if (was_deleted && !remove_wins) return false;
  if (auto r = update(EntryOp(EntryRemove{remove_wins})); !r) {
    // A root that cannot take a removal (a register) is refused before anything changes; one
    // that is deleted already stays deleted.
    if (was_deleted) return false;
    return std::unexpected(std::move(r.error()));
  }
  return !was_deleted;
}

// ---- Replication ----------------------------------------------------------------------------------

std::expected<bool, Error> Document::apply_diff(DocumentDiff diff) {
  if (!summary.descends(diff.reference_version)) {
    return std::unexpected(Error::invalid_diff_reference_version(summary, diff.reference_version));
  }
  if (diff.diff) {
    // A document root is a map or a register; anything else cannot have come from a document.
    const CrdtType t = diff.diff->crdt_type();
    if (t != CrdtType::Map && t != CrdtType::Register) {
      warn_invalid_root(t);
      return std::unexpected(Error::wrong_type());
    }
  }
  const bool concurrent = !summary.partial_cmp(diff.version).has_value();

  bool changed = false;
  if (merge_needs_copy(root) || (diff.diff && merge_needs_copy(*diff.diff))) {
    AWRWMapEntry work = root;
    auto r = merge_root(work, summary, diff.diff, diff.version, concurrent);
    if (!r) return r;
    changed = *r;
    root = std::move(work);
  } else {
    auto r = merge_root(root, summary, diff.diff, diff.version, concurrent);
    if (!r) {
      ZLOG_ERROR(kLogTarget, "a merge failed that cannot fail: " + r.error().message());
      return r;
    }
    changed = *r;
  }
  changed = summary.merge(diff.version) || changed;
  summary.observe();
  return changed;
}

DocumentDiff Document::diff(const Summary& seen) const {
  DocumentDiff out;
  out.version = summary;
  out.reference_version = seen;
  out.diff = root.aw_diff(seen);
  return out;
}

// ---- Reading --------------------------------------------------------------------------------------

std::optional<types::Value> Document::get_value_at_path(std::span<const zql_shared::CrdtPathSegment> steps) const {
  return read_path(*this, steps, &segment_key);
}

std::optional<types::Value> Document::get_value_at_path(std::span<const std::string> steps) const {
  return read_path(*this, steps, &string_key);
}

// ---- Debug text -----------------------------------------------------------------------------------

std::string Document::debug() const {
  return fmt::format("Document {{ actor_id: {}, summary: {}, root: {}, crdt_version: {} }}", actor_id.debug(),
                     summary.debug(), root.debug(),
                     crdt_version ? fmt::format("Some({})", version_name(*crdt_version)) : std::string("None"));
}

std::string DocumentDiff::debug() const {
  return fmt::format("DocumentDiff {{ version: {}, reference_version: {}, diff: {} }}", version.debug(),
                     reference_version.debug(), diff ? "Some(" + diff->debug() + ")" : std::string("None"));
}

std::string FullDocumentDiff::debug() const { return "FullDocumentDiff(" + document.debug() + ")"; }

std::ostream& operator<<(std::ostream& os, const Document& d) { return os << d.debug(); }
std::ostream& operator<<(std::ostream& os, const DocumentDiff& d) { return os << d.debug(); }
std::ostream& operator<<(std::ostream& os, const FullDocumentDiff& d) { return os << d.debug(); }

// ---- Conversions ----------------------------------------------------------------------------------

std::expected<EmbeddedOp, Error> value_to_embedded_op(types::Value&& value) { return convert_value(std::move(value)); }
std::expected<EmbeddedOp, Error> value_to_embedded_op(const types::Value& value) { return convert_value(value); }

std::expected<EmbeddedOp, Error> value_object_to_embedded_op(types::Value::Object&& members) {
  return convert_members(std::move(members));
}
std::expected<EmbeddedOp, Error> value_object_to_embedded_op(const types::Value::Object& members) {
  return convert_members(members);
}

std::expected<EmbeddedOp, Error> op_at_path(std::span<const PathElement> path, EmbeddedOp op) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (std::holds_alternative<CurrentNode>(*it)) continue;
    const auto* field = std::get_if<FieldName>(&*it);
    if (!field) return std::unexpected(Error::invalid_pointer());
    MapOps wrap;
    wrap.ops.push_back(MapFieldOp{MapFieldOp::Update{field->name, std::move(op)}});
    op = EmbeddedOp{std::move(wrap)};
  }
  return op;
}

EmbeddedOp op_at_path_parts(std::vector<std::string> keys, EmbeddedOp op) {
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    MapOps wrap;
    wrap.ops.push_back(MapFieldOp{MapFieldOp::Update{std::move(*it), std::move(op)}});
    op = EmbeddedOp{std::move(wrap)};
  }
  return op;
}

std::expected<EmbeddedOp, Error> mutators_to_ops(zql_shared::MapMutators&& mutators, CRDTVersion target,
                                                 bool remove_wins) {
  namespace m = zql_shared::mutators;
  const auto refuse_version = [&] { return std::unexpected(Error::invalid_crdt_version(version_number(target))); };
  MapOps out;
  out.ops.reserve(mutators.size());
  // Walked in order and dropped whole at the end: taking each node out on its own would rebalance
  // the tree at every field. A key is copied (most fit the string's inline room).
  for (auto& [field, mutator] : mutators) {
    std::string key = field;
    auto& mut = mutator.v;
    if (auto* set = std::get_if<m::SetValue>(&mut)) {
      if (auto ok = validate_register_value(set->value); !ok) return std::unexpected(std::move(ok.error()));
      out.ops.push_back(set_register(std::move(key), std::move(set->value)));
    } else if (auto* inc = std::get_if<m::IncrementCounter>(&mut)) {
      out.ops.push_back(increment(std::move(key), inc->amount));
    } else if (auto* att = std::get_if<m::SetAttachment>(&mut)) {
      out.ops.push_back(set_attachment(std::move(key), std::move(att->handle)));
    } else if (auto* nested = std::get_if<m::MapUpdate>(&mut)) {
      auto inner = mutators_to_ops(std::move(nested->fields), target, remove_wins);
      if (!inner) return std::unexpected(std::move(inner.error()));
      out.ops.push_back(MapFieldOp{MapFieldOp::Update{std::move(key), std::move(*inner)}});
    } else if (auto* rm = std::get_if<m::RemoveField>(&mut)) {
      switch (rm->target.kind()) {
        case zql_shared::RemoveTarget::Kind::Typed:
          out.ops.push_back(remove(std::move(key), *rm->target.crdt_type(), remove_wins));
          break;
        case zql_shared::RemoveTarget::Kind::Untyped:
          if (remove_wins) return refuse_version();
          out.ops.push_back(remove_latest(std::move(key)));
          break;
        case zql_shared::RemoveTarget::Kind::Other:
          if (remove_wins) return refuse_version();
          out.ops.push_back(remove_all(std::move(key)));
          break;
      }
    } else if (auto* st_set = std::get_if<m::StCounterSet>(&mut)) {
      if (target < CRDTVersion::V6) return refuse_version();
      out.ops.push_back(stcounter_op(std::move(key), StCounterOp::set(st_set->value)));
    } else {
      if (target < CRDTVersion::V6) return refuse_version();
      out.ops.push_back(stcounter_op(std::move(key), StCounterOp::increment(std::get<m::StCounterIncrement>(mut).value)));
    }
  }
  mutators.clear();
  return EmbeddedOp{std::move(out)};
}

std::expected<std::optional<AWRWMapEntry>, cbor::Error> deserialize_diff_root_entry(const types::JsonItem& j) {
  if (j.is_null()) return std::optional<AWRWMapEntry>();
  auto entry = read_map_entry_json(j, CrdtType::Map);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::optional<AWRWMapEntry>(std::move(*entry));
}

}  // namespace zelto::crdt::v5::document
