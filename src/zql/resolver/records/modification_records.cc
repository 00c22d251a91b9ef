/*
 * Renders the resolved INSERT, UPDATE and remove records as debug text, along with the enum names
 * and payloads they contain. Each record's debug chains its fields through a StructWriter. Insert
 * payloads take a path of their own, where compiled mutators are walked recursively through nested
 * maps, while the mutators of an Update are still syntax and are printed as such.
 */
#include "zql/resolver/records/debug_text.h"
#include "zql/resolver/records/insert.h"
#include "zql/resolver/records/remove.h"
#include "zql/resolver/records/update.h"

namespace zelto::zql::resolver::modification {

using debug_text::of;

namespace {

// Declared ahead because the two functions call each other: a map renders its mutators, and a
// MapUpdate mutator renders a map again.
std::string mutator_debug(const zql_shared::Mutator& m);

std::string map_mutators_debug(const zql_shared::MapMutators& m) {
  // An empty map gives MapMutators({}). Nested updates repeat the whole wrapper at each level, so
  // the depth of the text follows the depth of the update.
  std::string out = "MapMutators({";
  bool first = true;
  for (const auto& [key, mutator] : m) {
    if (!first) out += ", ";
    first = false;
    out += of(key) + ": " + mutator_debug(mutator);
  }
  return out + "})";
}

std::string mutator_debug(const zql_shared::Mutator& m) {
  namespace mu = zql_shared::mutators;
  // Has one overload per kind and no generic fallback, so a mutator kind that converts to none of
  // these stops the build instead of printing something vague.
  struct V {
    std::string operator()(const mu::SetValue& s) const { return debug_text::tuple("SetValue", {of(s.value)}); }
    std::string operator()(const mu::IncrementCounter& s) const {
      // The amount goes through types::Value so that it prints in the same form as other values.
      return debug_text::tuple("IncrementCounter", {types::Value(s.amount).debug_string()});
    }
    // Only the kind is shown; the two dots stand for content left out of the text.
    std::string operator()(const mu::SetAttachment&) const { return "SetAttachment(..)"; }
    std::string operator()(const mu::MapUpdate& s) const {
      return debug_text::tuple("MapUpdate", {map_mutators_debug(s.fields)});
    }
    std::string operator()(const mu::RemoveField&) const { return "RemoveField(..)"; }
    std::string operator()(const mu::StCounterSet& s) const {
      return debug_text::tuple("StCounterSet", {std::to_string(s.value)});
    }
    std::string operator()(const mu::StCounterIncrement& s) const {
      return debug_text::tuple("StCounterIncrement", {std::to_string(s.value)});
    }
  };
  return std::visit(V{}, m.v);
}

// Takes the syntax-level mutators of an UPDATE, unlike map_mutators_debug, and lets the syntax
// printer write each one.
std::string mutators_debug(const std::vector<zql_shared::ast::Mutator>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    zql_shared::ast::print(out, list[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view conflict_strategy_name(ConflictStrategy s) noexcept {
  switch (s) {
    case ConflictStrategy::Fail: return "Fail";
    case ConflictStrategy::UpdateAll: return "UpdateAll";
    case ConflictStrategy::UpdateDifferent: return "UpdateDifferent";
    case ConflictStrategy::InsertIfAbsent: return "InsertIfAbsent";
    case ConflictStrategy::InsertInitialIfAbsent: return "InsertInitialIfAbsent";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; the text then shows
  // a question mark instead of running off the end of the function.
  return "?";
}

std::string_view default_object_type_name(DefaultObjectType t) noexcept {
  // Anything other than Map reads as Register, so a further enumerator would need its own branch
  // here.
  return t == DefaultObjectType::Map ? "Map" : "Register";
}

std::string_view remove_mode_name(zql_shared::ast::RemoveMode m) noexcept {
  switch (m) {
    case zql_shared::ast::RemoveMode::Evict: return "Evict";
    case zql_shared::ast::RemoveMode::Delete: return "Delete";
    case zql_shared::ast::RemoveMode::Tombstone: return "Tombstone";
  }
  return "?";
}

std::string InsertPayload::debug() const {
  // The alternatives are tried one after another, which leaves MapMutators for the unconditional
  // std::get at the end; a fourth alternative would make that call throw.
  if (const auto* v = std::get_if<types::Value>(&node)) return debug_text::tuple("Value", {of(*v)});
  // A host's document stays out of the text as its value would not.
  if (const auto* b = std::get_if<Bytes>(&node)) {
    // Shows the length alone: a document of 12 bytes gives Bytes(12).
    return debug_text::tuple("Bytes", {std::to_string(b->object.bytes.size())});
  }
  return debug_text::tuple("Mutators", {map_mutators_debug(std::get<zql_shared::MapMutators>(node))});
}

std::string returning_debug(const Returning& r) {
  // A statement without RETURNING, where both halves are empty, gives (None, None).
  return "(" + of(r.first) + ", " + of(r.second) + ")";
}

std::string Insert::debug() const {
  // The shared document_bytes buffer has no field here; payloads that point into it appear under
  // documents with their lengths.
  return debug_text::StructWriter("Insert")
      .field("collection", collection.debug())
      .field("select", of(select))
      .field("documents", of(documents))
      .field("conflict_strategy", std::string(conflict_strategy_name(conflict_strategy)))
      .field("directives", of(directives))
      .field("returning", returning_debug(returning))
      .finish();
}

std::string Update::debug() const {
  return debug_text::StructWriter("Update")
      .field("collection", collection.debug())
      .field("mutators", mutators_debug(mutators))
      .field("predicate", predicate.debug())
      .field("order_by", of(order_by))
      .field("limit", of(limit))
      .field("offset", of(offset))
      .field("directives", of(directives))
      .field("returning", returning_debug(returning))
      .field("default_object_type", std::string(default_object_type_name(default_object_type)))
      .finish();
}

std::string Remove::debug() const {
  return debug_text::StructWriter("Remove")
      .field("collection", collection.debug())
      .field("predicate", predicate.debug())
      .field("order_by", of(order_by))
      .field("limit", of(limit))
      .field("offset", of(offset))
      .field("remove_mode", std::string(remove_mode_name(remove_mode)))
      .field("directives", of(directives))
      .field("returning", returning_debug(returning))
      .finish();
}

}  // namespace zelto::zql::resolver::modification
