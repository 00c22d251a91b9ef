/*
 * Reduces a write to the part that would change a stored document, in two forms. For a plain
 * value, flatten_value builds a sorted map of leaves, a visitor walks the document and erases or
 * rewraps the leaves it finds there, and what remains is written path by path. For a tree of
 * mutators, a visitor first collects the setters that equal stored leaves; these are erased once
 * the walk is over, and then map mutators with no fields are pruned. The overloads for stored
 * documents reach the same logic through the CRDT document they hold.
 */
#include "lume_peer_store/write/insert_helper.h"

#include "crdt/read/path_visitor.h"
#include "logging/log.h"
#include "types/ids/attachment_handle.h"

namespace zelto::lume_peer_store::insert_helper {

using crdt::Error;
using types::Value;
namespace m = zql_shared::mutators;

namespace {

constexpr std::string_view kTarget = "zelto_lume_peer_store::insert_helper";

// Builds the typed-object form, marker plus payload. A counter needs it because apply_leaves
// passes on the path and the value but not the leaf kind, so the code has to travel inside the
// value.
Value typed(std::uint64_t code, Value inner) {
  Value::Object o;
  o.emplace(std::string(Value::kTypeMarkerKey), Value(code));
  o.emplace(std::string(Value::kTypedValueKey), std::move(inner));
  return Value(std::move(o));
}

// The value must already be known to be a number: the last line dereferences if_f64 unchecked.
// Integers beyond 2^53 may be rounded by the conversion.
double as_f64(const Value& n) {
  if (const auto* u = n.if_u64()) return static_cast<double>(*u);
  if (const auto* i = n.if_i64()) return static_cast<double>(*i);
  return *n.if_f64();
}

}  // namespace

// Recursive walk in which `path` is one shared buffer: it grows by a key before each member and
// shrinks after it, so the caller gets it back as it was, on errors too. `out` is not rolled back,
// so leaves added before a failure remain in it. For example {"a": 1, "b": {"c": "x"}} gives ({a},
// Register) -> 1 and ({b, c}, Register) -> "x".
std::expected<void, Error> flatten_value(const Value& value, FlatValue::Map& out, Path& path) {
  const Value::Object* obj = value.if_object();
  // Arrays end here as well: they are registers as a whole, and their elements are never walked.
  if (obj == nullptr) {
    out.insert_or_assign({path, LeafKind::Register}, value);
    return {};
  }
  // An empty object needs its own leaf, because the member loop below would run zero times and the
  // field would vanish from the result.
  if (obj->empty()) {
    out.insert_or_assign({path, LeafKind::EmptyMap}, typed(4, Value(Value::Object{})));
    return {};
  }
  // The marker is tested before the legacy form and before the member walk, so an object that
  // carries it is read as a typed object and not as a map with ordinary fields.
  if (auto marker_it = obj->find(Value::kTypeMarkerKey); marker_it != obj->end()) {
    const std::uint64_t* code = marker_it->second.if_u64();
    if (code == nullptr) return std::unexpected(Error::invalid_typed_object_type());
    // Handled before the payload lookup because the whole typed object is the leaf. That is the
    // form FlatValueFilter compares with, the stored handle's to_typed_value().
    if (*code == 2) {
      out.insert_or_assign({path, LeafKind::Attachment}, value);
      return {};
    }
    // With 2 already handled and codes above 6 refused here, the switch can only see 0, 1, 3, 4, 5
    // and 6, which is why its default stands for 6.
    if (*code > 6) return std::unexpected(Error::invalid_crdt_type(*code));
    auto inner_it = obj->find(Value::kTypedValueKey);
    if (inner_it == obj->end()) return std::unexpected(Error::does_not_exist());
    const Value& inner = inner_it->second;
    switch (*code) {
      case 0:
        if (!inner.is_number()) return std::unexpected(Error::typed_object_value_mismatch(Value(0.0), inner));
        // The amount is normalized to a double, so the integer 3 is kept as 3.0.
        out.insert_or_assign({path, LeafKind::Counter}, typed(0, Value(as_f64(inner))));
        return {};
      case 1:
        // The payload is not walked: {"x": 1} inside a typed register at r is one leaf at r, not a
        // leaf at r.x.
        out.insert_or_assign({path, LeafKind::Register}, inner);
        return {};
      case 3:
        if (!inner.is_array()) return std::unexpected(Error::typed_object_value_mismatch(Value(Value::Array{}), inner));
        out.insert_or_assign({path, LeafKind::Register}, inner);
        return {};
      case 4:
        if (!inner.is_object()) {
          return std::unexpected(Error::typed_object_value_mismatch(Value(Value::Object{}), inner));
        }
        // The wrapper adds no path component, so the payload is flattened at the same path; an
        // empty payload then takes the empty-object branch above.
        return flatten_value(inner, out, path);
      case 5:
        out.insert_or_assign({path, LeafKind::StCounter}, inner);
        return {};
      default:  // 6
        out.insert_or_assign({path, LeafKind::Set}, inner);
        return {};
    }
  }
  // Must come before the member walk, which would otherwise split the attachment into one register
  // per field.
  if (types::is_legacy_attachment(*obj)) {
    ZLOG_DEBUG(kTarget, "Encountered Attachment representation with legacy format (`_type`, etc)");
    auto handle = types::AttachmentHandle::try_from_legacy_typed_value(*obj);
    if (!handle) return std::unexpected(Error::from_attachment_error(std::move(handle.error())));
    // Stored in the current typed form, so that an equal attachment compares equal whichever way
    // the caller wrote it.
    out.insert_or_assign({path, LeafKind::Attachment}, handle->to_typed_value());
    return {};
  }
  for (const auto& [key, member] : *obj) {
    path.push_back(key);
    auto r = flatten_value(member, out, path);
    // Popped before the result is checked, so that the error return also leaves `path` restored.
    path.pop_back();
    if (!r) return r;
  }
  return {};
}

// Only the root has to be an object. The path starts empty, so a root that is itself empty or a
// typed leaf is recorded under the empty path.
std::expected<FlatValue, Error> FlatValue::try_from(const Value& value) {
  if (!value.is_object()) return std::unexpected(Error::wrong_type());
  FlatValue flat;
  Path path;
  if (auto r = flatten_value(value, flat.entries_, path); !r) return std::unexpected(std::move(r.error()));
  return flat;
}

namespace {

// Drops from the flattened value the registers and attachments the document already holds;
// a register that differs goes back as a typed register so that it stays a register.
class FlatValueFilter final : public crdt::DocumentVisitor {
 public:
  // Edits the caller's map in place during the document walk, so the map must outlive the visitor.
  explicit FlatValueFilter(FlatValue::Map& flat) : flat_(flat) {}

  // Only registers and attachments are overridden; leaves of the other kinds are therefore left
  // untouched by the walk.
  void on_register_value(const Value& stored) override { on_leaf(LeafKind::Register, stored); }
  void on_attachment(const types::AttachmentHandle& handle) override {
    on_leaf(LeafKind::Attachment, handle.to_typed_value());
  }

 private:
  void on_leaf(LeafKind kind, const Value& stored) {
    // Path and kind must both match: a stored register never cancels a new counter at the same
    // path.
    auto it = flat_.find({current_path(), kind});
    if (it == flat_.end()) return;
    if (it->second == stored) {
      flat_.erase(it);
    } else if (kind == LeafKind::Register) {
      // With 1 stored at r and [5] new, the leaf becomes typed(1, [5]). `typed` takes its argument
      // by value, so the old content is moved out before the assignment replaces it. An attachment
      // needs no wrapping, since its leaf is already a typed object.
      it->second = typed(1, std::move(it->second));
    }
  }
  FlatValue::Map& flat_;
};

}  // namespace

namespace {

// The leaves of `value` that `doc` does not hold yet.
std::expected<FlatValue, Error> different_leaves(const Value& value, const crdt::document::Document& doc) {
  // The value is flattened before the document is looked at, so a malformed value is reported
  // first.
  auto flat = FlatValue::try_from(value);
  if (!flat) return std::unexpected(std::move(flat.error()));
  auto inner = doc.inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Without a root there is nothing to compare with, and every leaf stays.
  if (const crdt::EmbeddedCrdt* root = (*inner)->root.value_ptr()) {
    FlatValueFilter filter(flat->entries());
    crdt::visit_paths(*root, filter);
  }
  return flat;
}

// Leaves applied before a failure stay applied.
std::expected<void, Error> apply_leaves(FlatValue& flat, crdt::document::Document& doc) {
  // The leaves are moved out, so the map's values are spent after this loop.
  for (auto& [key, leaf] : flat.entries()) {
    if (auto r = doc.update_at_path_parts(key.first, std::move(leaf)); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace

std::expected<crdt::document::Document, Error> update_different_values(const Value& value,
                                                                        crdt::document::Document doc) {
  // Reads `doc` only; an error up to this point comes before any write.
  auto flat = different_leaves(value, doc);
  if (!flat) return std::unexpected(std::move(flat.error()));
  if (auto r = apply_leaves(*flat, doc); !r) return std::unexpected(std::move(r.error()));
  return doc;
}

std::expected<store::document::Document, Error> update_different_values(const Value& value,
                                                                         store::document::Document doc) {
  // The comparison uses the read accessor; as_crdt_mut is called only once a leaf is known to
  // remain.
  auto flat = different_leaves(value, doc.crdt());
  if (!flat) return std::unexpected(std::move(flat.error()));
  // Nothing to write: the shared CRDT state is not copied.
  if (flat->entries().empty()) return doc;
  if (auto r = apply_leaves(*flat, doc.as_crdt_mut()); !r) return std::unexpected(std::move(r.error()));
  return doc;
}

namespace {

// The kind a mutator compares as; none for removals that name no type or a type past sets.
std::optional<LeafKind> mutator_kind(const zql_shared::Mutator& mut) {
  // Used by remove_match as a last check before erasing. A removal typed as a register has the
  // same kind as a register setter, so the kind alone does not prove that a mutator is redundant;
  // the equality test in MutatorFilter does.
  return std::visit(
      [](const auto& x) -> std::optional<LeafKind> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, m::MapUpdate>) return LeafKind::EmptyMap;
        if constexpr (std::is_same_v<T, m::SetValue>) return LeafKind::Register;
        if constexpr (std::is_same_v<T, m::IncrementCounter>) return LeafKind::Counter;
        if constexpr (std::is_same_v<T, m::SetAttachment>) return LeafKind::Attachment;
        if constexpr (std::is_same_v<T, m::StCounterSet> || std::is_same_v<T, m::StCounterIncrement>) {
          return LeafKind::StCounter;
        }
        if constexpr (std::is_same_v<T, m::RemoveField>) {
          auto t = x.target.crdt_type();
          if (!t) return std::nullopt;
          switch (*t) {
            case types::CrdtType::Map: return LeafKind::EmptyMap;
            case types::CrdtType::Register: return LeafKind::Register;
            case types::CrdtType::Counter: return LeafKind::Counter;
            case types::CrdtType::Attachment: return LeafKind::Attachment;
            case types::CrdtType::StCounter: return LeafKind::StCounter;
            case types::CrdtType::Set: return LeafKind::Set;
          }
        }
        return std::nullopt;
      },
      mut.v);
}

// The mutator at `path`, reached through map mutators only; null when the walk stops.
const zql_shared::Mutator* find_mutator(const zql_shared::MapMutators& root, const Path& path) {
  const zql_shared::MapMutators* level = &root;
  const zql_shared::Mutator* found = nullptr;
  for (const auto& key : path) {
    if (level == nullptr) return nullptr;
    auto it = level->find(key);
    if (it == level->end()) return nullptr;
    found = &it->second;
    const auto* map = std::get_if<m::MapUpdate>(&found->v);
    level = map != nullptr ? &map->fields : nullptr;
  }
  return found;
}

// Collects matches instead of erasing, because the tree is still being searched for each stored
// leaf. The matches own copies of their paths, so later erasures cannot invalidate them.
class MutatorFilter final : public crdt::DocumentVisitor {
 public:
  explicit MutatorFilter(const zql_shared::MapMutators& root) : root_(root) {}

  std::vector<std::pair<Path, LeafKind>> matches;

  void on_register_value(const Value& stored) override {
    const auto* mut = find_mutator(root_, current_path());
    if (mut == nullptr) return;
    // Both the mutator type and the value must agree; an increment or a removal at this path is
    // not a match.
    if (const auto* set = std::get_if<m::SetValue>(&mut->v); set != nullptr && set->value == stored) {
      matches.emplace_back(current_path(), LeafKind::Register);
    }
  }
  void on_attachment(const types::AttachmentHandle& stored) override {
    const auto* mut = find_mutator(root_, current_path());
    if (mut == nullptr) return;
    if (const auto* set = std::get_if<m::SetAttachment>(&mut->v); set != nullptr && set->handle == stored) {
      matches.emplace_back(current_path(), LeafKind::Attachment);
    }
  }
  // Counters are never matched: an increment always changes the document.

 private:
  const zql_shared::MapMutators& root_;
};

// Walks to the map holding the last key, then erases that entry. Expects matches collected from
// this same tree.
void remove_match(zql_shared::MapMutators& root, const Path& path, LeafKind kind) {
  zql_shared::MapMutators* level = &root;
  // Written as i + 1 < size because size - 1 would wrap around for an empty path, which then
  // returns before path.back() is reached.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = level->find(path[i]);
    if (it == level->end()) return;
    auto* map = std::get_if<m::MapUpdate>(&it->second.v);
    if (map == nullptr) return;
    level = &map->fields;
  }
  if (path.empty()) return;
  auto it = level->find(path.back());
  if (it != level->end() && mutator_kind(it->second) == kind) level->erase(it);
}

// Children are pruned before their parent is tested, so emptiness moves upwards: in {e: {x: {}}} x
// goes first, which leaves e empty, and e goes too.
void prune_empty_maps(zql_shared::MapMutators& level) {
  for (auto it = level.begin(); it != level.end();) {
    if (auto* map = std::get_if<m::MapUpdate>(&it->second.v)) {
      prune_empty_maps(map->fields);
      if (map->fields.empty()) {
        it = level.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace

std::optional<zql_shared::MapMutators> filter_equal_paths_from_mutator(const crdt::document::Document& doc,
                                                                       zql_shared::MapMutators mutators) {
  auto inner = doc.inner();
  if (inner) {
    if (const crdt::EmbeddedCrdt* root = (*inner)->root.value_ptr()) {
      MutatorFilter filter(mutators);
      crdt::visit_paths(*root, filter);
      // Erasing starts only after the walk, since the visitor refers to `mutators`.
      for (const auto& [path, kind] : filter.matches) remove_match(mutators, path, kind);
    }
  }
  // Runs even when the document could not be decoded or has no root: no setter is removed then,
  // but empty map mutators still are.
  prune_empty_maps(mutators);
  if (mutators.empty()) return std::nullopt;
  return mutators;
}

std::optional<zql_shared::MapMutators> filter_equal_paths_from_mutator(const store::document::Document& doc,
                                                                       zql_shared::MapMutators mutators) {
  return filter_equal_paths_from_mutator(doc.crdt(), std::move(mutators));
}

}  // namespace zelto::lume_peer_store::insert_helper
