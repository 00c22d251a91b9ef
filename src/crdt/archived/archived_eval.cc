/*
 * Answers queries, comparisons and sync diffs straight from the archived form of a document,
 * converting parts to owned values only where a rule needs their content. A scalar expression goes
 * through feed_zql_to and ArchivedEvalDocument to materialize_crdt_path, which walks the path one
 * segment at a time and turns the end position into a plain value. Old builder queries and
 * partial_cmp_as_value read through an ArchivedViewArena instead, which owns the view objects and
 * must outlive every ValueLike taken from it. The arena's map views settle competing variants of a
 * key with archived_get_legacy_latest_variant. Diffs go through aw_diff and value_diff, which call
 * each other down nested maps and leave out entries the given Summary already covers.
 */
#include "crdt/archived/archived_eval.h"

#include <cstring>

#include <boost/container/small_vector.hpp>
#include <string>

#include "crdt/read/eval_document.h"
#include "crdt/read/eval_views.h"
#include "crdt/read/materialise.h"
#include "crdt/read/select.h"
#include "logging/log.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::crdt {

using types::ArchivedValue;
using types::EvalValue;
using types::Value;

namespace {

constexpr std::string_view kLogTarget = "zelto::crdt::archived_eval";

// Dot order on archived dots: counter, then actor bytes (unsigned, a proper prefix first).
int dot_order(ArchivedDot a, ArchivedDot b) {
  // The counter decides first: counter 5 beats counter 3 whatever the actors are, and actor bytes
  // only break a tie.
  if (a.counter() != b.counter()) return a.counter() < b.counter() ? -1 : 1;
  const auto x = a.actor().bytes();
  const auto y = b.actor().bytes();
  const std::size_t n = std::min(x.size(), y.size());
  // An empty actor may have a null data pointer, which memcmp must not be given even for zero
  // bytes.
  if (n != 0) {
    if (const int c = std::memcmp(x.data(), y.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  if (x.size() == y.size()) return 0;
  // Here one actor is a prefix of the other, so bytes {1,2} sort before {1,2,0}.
  return x.size() < y.size() ? -1 : 1;
}

// The greatest live dot; none stands for the zero dot, which every dot is at least.
std::optional<ArchivedDot> entry_dot(const ArchivedAWRWMapEntry& e) {
  const ArchivedDotset d = e.dots();
  // Taking the last element as the greatest relies on the dotset being in ascending order. The
  // empty check also keeps the unsigned size() - 1 from wrapping.
  if (d.empty()) return std::nullopt;
  return d[d.size() - 1];
}

// a >= b with none as the zero dot.
bool dot_at_least(const std::optional<ArchivedDot>& a, const std::optional<ArchivedDot>& b) {
  if (!b) return true;
  // A stored dot with counter 0 and an empty actor equals none, so none still counts as at least
  // that dot.
  if (!a) return b->counter() == 0 && b->actor().size() == 0;
  return dot_order(*a, *b) >= 0;
}

// Steps inside plain values, as the decoded walk's (eval_field.cc): a declared type, a missing
// member and a value that is not an object are WrongType.
std::expected<ArchivedEvalPos, Error> member_of_archived(ArchivedValue v, std::string_view key,
                                                         std::optional<CrdtType> declared) {
  if (declared || v.kind() != types::ValueKind::Object) return std::unexpected(Error::wrong_type());
  auto m = v.get_field(key);
  if (!m) return std::unexpected(Error::wrong_type());
  return ArchivedEvalPos(*m);
}

std::expected<ArchivedEvalPos, Error> member_of_owned(const Value& v, std::string_view key,
                                                      std::optional<CrdtType> declared) {
  const Value::Object* o = v.if_object();
  if (declared || !o) return std::unexpected(Error::wrong_type());
  auto it = o->find(key);
  if (it == o->end()) return std::unexpected(Error::wrong_type());
  // The position holds its own copy of the member, because the object searched may be a temporary
  // of the caller, as in the attachment case of get_field_from_map_like.
  return ArchivedEvalPos(it->second);
}

}  // namespace

// ---- Variant selection --------------------------------------------------------------------------

std::optional<ArchivedEmbeddedCrdt> archived_get_legacy_latest_variant(const ArchivedAWRWMap& m, std::string_view key) {
  // The half-open range first..last covers the entries stored under this key, which may differ in
  // type and compete to be shown.
  const auto [first, last] = m.key_range(key);
  std::optional<ArchivedDot> best;
  boost::container::small_vector<std::uint32_t, 6> tied;
  for (std::uint32_t i = first; i < last; ++i) {
    const ArchivedAWRWMapEntry e = m.entry(i);
    // An entry without a value can't be shown, so it doesn't take part even if its dot is the
    // greatest.
    if (!e.has_value()) continue;
    const std::optional<ArchivedDot> d = entry_dot(e);
    // A strictly greater dot restarts the list and an equal one joins it: counters 3, 5, 5 from
    // one actor leave tied as {0}, then {1}, then {1, 2}, counted from first. The empty test is
    // needed because best starts as none, which an entry without dots only equals.
    if (tied.empty() || !dot_at_least(best, d)) {
      tied.assign(1, i);
      best = d;
    } else if (dot_at_least(d, best)) {
      tied.push_back(i);
    }
  }
  if (tied.empty()) return std::nullopt;
  // A single winner is returned without converting anything; the owned copies below are made only
  // for a tie.
  if (tied.size() == 1) return m.entry(tied.front()).value();
  // Equal entry dots: the rule asks which variants hold the dot, which needs their content.
  std::vector<EmbeddedCrdt> owned;
  owned.reserve(tied.size());
  // Stays default-constructed when best is none.
  Dot dot;
  if (best) {
    auto d = best->to_owned();
    // The return type has no place for an error, and nullopt means that no variant has a value, so
    // a failed conversion falls back to the first tied entry.
    if (!d) return m.entry(tied.front()).value();
    dot = std::move(*d);
  }
  LatestVariants acc;
  for (std::uint32_t i : tied) {
    auto v = m.entry(i).value().to_owned();
    if (!v) return m.entry(tied.front()).value();
    owned.push_back(std::move(*v));
  }
  // Variants are offered only once owned is fully built: finalize returns a pointer that is
  // matched against the addresses of its elements, and a later growth could move them.
  for (const auto& v : owned) acc.maybe_insert(dot, v);
  const EmbeddedCrdt* chosen = acc.finalize();
  // owned[k] was converted from entry tied[k], so the index of the chosen copy leads back to the
  // archived variant to return.
  for (std::size_t k = 0; k < owned.size(); ++k) {
    if (&owned[k] == chosen) return m.entry(tied[k]).value();
  }
  return m.entry(tied.front()).value();
}

// ---- Field lookups and typed paths ----------------------------------------------------------------

std::expected<ArchivedEvalPos, Error> ArchivedZqlEval::get_field_from_map_like(const ArchivedEvalPos& pos,
                                                                               std::string_view key,
                                                                               std::optional<CrdtType> declared) {
  // Once the walk has stepped into a plain value it stays among plain values, where a declared
  // type on a segment is an error.
  if (const auto* v = std::get_if<ArchivedValue>(&pos)) return member_of_archived(*v, key, declared);
  if (const auto* v = std::get_if<Value>(&pos)) return member_of_owned(*v, key, declared);
  const ArchivedEmbeddedCrdt c = std::get<ArchivedEmbeddedCrdt>(pos);
  switch (c.kind()) {
    case EmbeddedKind::Map: {
      const ArchivedAWRWMap m = *c.if_map();
      // A declared type asks for exactly that variant of the key; without one the most recent
      // variant is taken. A key with no match is InvalidPointer, unlike the WrongType given inside
      // plain values.
      auto found = declared ? m.get_variant(key, *declared) : m.get_most_recent_variant(key);
      if (!found) return std::unexpected(Error::invalid_pointer());
      return ArchivedEvalPos(*found);
    }
    case EmbeddedKind::Register:
      return member_of_archived(c.if_register()->value(), key, declared);
    case EmbeddedKind::Attachment: {
      // An attachment has no stored members, so its untyped value is built for this step and
      // searched as an owned object.
      auto untyped = c.if_attachment()->value().to_untyped_value();
      if (!untyped) return std::unexpected(Error::invalid_pointer());
      return member_of_owned(*untyped, key, declared);
    }
    // Counters and sets have no members to step into.
    default:
      return std::unexpected(Error::invalid_pointer());
  }
}

// Walks from root to the end of path and converts what it finds there; an empty path converts root
// itself. The declared map and the rule matter only when the walk ends on a CRDT, since plain
// values need no choice of variant.
std::expected<EvalValue<Value>, Error> materialize_crdt_path(ArchivedEmbeddedCrdt root,
                                                             std::span<const zql_shared::CrdtPathSegment> path,
                                                             zql_shared::CrdtMapRef declared,
                                                             zql_shared::OnUnknownType rule) {
  ArchivedEvalPos pos(root);
  for (const auto& seg : path) {
    auto next = ArchivedZqlEval::get_field_from_map_like(pos, seg.key, seg.declared);
    if (!next) {
      // Both lookup failures mean that the path leads nowhere, which a query sees as missing.
      // Other kinds of error fail the evaluation.
      const ErrorKind k = next.error().kind();
      if (k == ErrorKind::InvalidPointer || k == ErrorKind::WrongType) return EvalValue<Value>::missing();
      return std::unexpected(std::move(next.error()));
    }
    pos = std::move(*next);
  }
  if (const auto* c = std::get_if<ArchivedEmbeddedCrdt>(&pos)) {
    auto r = to_zql_result_value(*c, declared, rule);
    if (!r) return std::unexpected(std::move(r.error()));
    // The conversion leaves out an attachment whose id does not parse, and at the end of a path
    // that becomes missing.
    if (!*r) return EvalValue<Value>::missing();
    return EvalValue<Value>(std::move(**r));
  }
  if (const auto* v = std::get_if<ArchivedValue>(&pos)) return EvalValue<Value>(v->to_value());
  return EvalValue<Value>(std::move(std::get<Value>(pos)));
}

// ---- Views as plain values ------------------------------------------------------------------------

std::expected<Value::Object, Error> to_zql_result_value(const ArchivedAWRWMap& m, zql_shared::CrdtMapRef declared,
                                                        zql_shared::OnUnknownType rule) {
  Value::Object out;
  // emit returns nothing to its caller, so the first error is kept here, later calls do nothing,
  // and the whole map fails once the walk is over.
  std::optional<Error> failed;
  auto emit = [&](std::string_view key, ArchivedEmbeddedCrdt v, zql_shared::CrdtMapRef nested) {
    if (failed) return;
    auto res = to_zql_result_value(v, nested, rule);
    if (!res) {
      failed = std::move(res.error());
      return;
    }
    // An empty result drops just this key; the rest of the object is still built.
    if (*res) types::insert_member(out, std::string(key), std::move(**res));
  };
  if (rule == zql_shared::OnUnknownType::Register) {
    // Every valued entry of its key's expected type: the declared one, register when undeclared.
    m.for_each_key([&](std::string_view key, std::uint32_t first, std::uint32_t last) {
      const auto found = declared.lookup(key);
      // An undeclared key holding both a map and a register shows the register; one holding only a
      // map is left out of the result.
      const CrdtType wanted = found ? found->crdt_type : CrdtType::Register;
      for (std::uint32_t i = first; i < last; ++i) {
        const ArchivedAWRWMapEntry e = m.entry(i);
        if (e.has_value() && e.crdt_type() == wanted) {
          emit(key, e.value(), found ? found->nested : zql_shared::CrdtMapRef::none());
        }
      }
    });
  } else {
    for_each_zql_result_variant(m, declared, emit);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// With the rule fixed to Register, an undeclared key appears only if it holds a register with a
// value.
std::expected<Value::Object, Error> to_legacy_zql_result_value(const ArchivedAWRWMap& m,
                                                               zql_shared::CrdtMapRef declared) {
  return to_zql_result_value(m, declared, zql_shared::OnUnknownType::Register);
}

// Recurses with the map overload above: a map hands its values back here, each with the nested
// declaration for its key. The result is an error, a value, or an empty optional that tells the
// caller to leave the value out.
std::expected<std::optional<Value>, Error> to_zql_result_value(ArchivedEmbeddedCrdt v, zql_shared::CrdtMapRef declared,
                                                               zql_shared::OnUnknownType rule) {
  switch (v.kind()) {
    case EmbeddedKind::Map: {
      auto o = to_zql_result_value(*v.if_map(), declared, rule);
      if (!o) return std::unexpected(std::move(o.error()));
      return std::optional<Value>(Value(std::move(*o)));
    }
    case EmbeddedKind::Attachment: {
      // As the decoded form: an id that does not parse leaves the value out, with a warning.
      const auto handle = v.if_attachment()->value();
      auto untyped = handle.to_untyped_value();
      if (!untyped) {
        // The stored id is the document's data: the line names it and withholds its bytes.
        ZLOG_WARN(kLogTarget, "Attachment failed to materialize in untyped form: failed to parse Attachment ID",
                  logging::redacted("raw_attachment_id", handle.id()),
                  logging::field("error", untyped.error().debug()));
        return std::optional<Value>();
      }
      return std::optional<Value>(std::move(*untyped));
    }
    // The remaining kinds convert the same way whatever the declaration or the rule.
    default: {
      auto u = untyped_value(v);
      if (!u) return std::unexpected(std::move(u.error()));
      return std::optional<Value>(std::move(*u));
    }
  }
}

std::expected<Value, Error> untyped_value(ArchivedEmbeddedCrdt v) {
  switch (v.kind()) {
    case EmbeddedKind::Register: return v.if_register()->value().to_value();
    case EmbeddedKind::Counter: return Value::f64(v.if_counter()->value());
    case EmbeddedKind::StCounter: return v.if_stcounter()->counter_value();
    case EmbeddedKind::Set: return v.if_set()->value();
    // This gives the typed form, whereas to_zql_result_value handles attachments itself and gives
    // the untyped one.
    case EmbeddedKind::Attachment: return v.if_attachment()->value().to_typed_value();
    case EmbeddedKind::Map: {
      // The legacy rule asks the variants' content; the map is converted to apply it.
      auto owned = v.if_map()->to_owned();
      if (!owned) return std::unexpected(std::move(owned.error()));
      return untyped_inner_value(*owned);
    }
  }
  // Reached only if kind() is none of the values listed above.
  return Value::null();
}

// Descends into each entry that has a value, not just the variant a query would show, so an
// attachment hidden behind a newer variant of its key is still reported.
void visit_attachments(ArchivedEmbeddedCrdt v, AttachmentVisitor& visitor) {
  if (auto a = v.if_attachment()) {
    const auto h = a->value();
    visitor.visit(h.id(), h.len());
    return;
  }
  auto m = v.if_map();
  if (!m) return;
  for (std::uint32_t i = 0; i < m->size(); ++i) {
    const ArchivedAWRWMapEntry e = m->entry(i);
    if (e.has_value()) visit_attachments(e.value(), visitor);
  }
}

namespace {

// An empty dotset counts as seen. The loop stops at the first dot that is unseen or fails to
// decode, so a bad dot after an unseen one is not reported.
std::expected<bool, Error> dots_seen(const ArchivedDotset& d, const Summary& s) {
  for (std::uint32_t i = 0; i < d.size(); ++i) {
    auto dot = d[i].to_owned();
    if (!dot) return std::unexpected(std::move(dot.error()));
    if (!s.contains(*dot)) return false;
  }
  return true;
}

// An entry may be skipped only if its live dots and both dot sets of its tombstone are covered: a
// removal the other side has not seen must still be sent, even when the live dots are known.
std::expected<bool, Error> all_seen_by(const ArchivedAWRWMapEntry& e, const Summary& s) {
  auto seen = dots_seen(e.dots(), s);
  // seen already carries either the error or false, so it can be returned as it is.
  if (!seen || !*seen) return seen;
  if (auto t = e.tombstone()) {
    if (t->has_add_wins()) {
      seen = dots_seen(t->add_wins_dots(), s);
      if (!seen || !*seen) return seen;
    }
    if (t->has_remove_wins()) return dots_seen(t->remove_wins_dots(), s);
  }
  return true;
}

std::expected<std::optional<EmbeddedCrdt>, Error> value_diff(ArchivedEmbeddedCrdt v, const Summary& s) {
  if (auto m = v.if_map()) {
    AWRWMap out;
    out.values.reserve(m->size());
    for (std::uint32_t i = 0; i < m->size(); ++i) {
      auto d = aw_diff(m->entry(i), s);
      if (!d) return std::unexpected(std::move(d.error()));
      // Children the summary fully covers are left out. If that leaves none, the result is an
      // empty map rather than no value.
      if (*d) out.values.emplace_back(std::string(m->key(i)), std::move(**d));
    }
    return std::optional<EmbeddedCrdt>(EmbeddedCrdt(std::move(out)));
  }
  // Leaves are small: convert and take the decoded diff.
  auto owned = v.to_owned();
  if (!owned) return std::unexpected(std::move(owned.error()));
  return owned->aw_diff(s);
}

}  // namespace

// Gives nothing when the summary covers the whole entry, otherwise an entry that can be merged on
// its own.
std::expected<std::optional<AWRWMapEntry>, Error> aw_diff(const ArchivedAWRWMapEntry& e, const Summary& s) {
  auto seen = all_seen_by(e, s);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (*seen) return std::optional<AWRWMapEntry>();
  std::optional<EmbeddedCrdt> value;
  if (e.has_value()) {
    auto d = value_diff(e.value(), s);
    if (!d) return std::unexpected(std::move(d.error()));
    value = std::move(*d);
  }
  // With no value to send, the entry still carries its type, and the dots and tombstone set below
  // carry the rest.
  AWRWMapEntry out = value ? AWRWMapEntry(std::move(*value)) : AWRWMapEntry::removed(e.crdt_type());
  // The dots go out whole, not just the unseen ones: an entry with dots 4 and 7 against a summary
  // that holds only 4 is sent with both.
  auto dots = e.dots().to_owned();
  if (!dots) return std::unexpected(std::move(dots.error()));
  out.dots = std::move(*dots);
  if (auto t = e.tombstone()) {
    // A valid archive always holds a decodable tombstone, but the archive is stored data (a file
    // or a peer's bytes), which never ends the process: a damaged one fails this diff instead.
    auto owned = t->to_owned();
    if (!owned) return std::unexpected(std::move(owned.error()));
    out.tombstone = std::move(*owned);
  }
  return std::optional<AWRWMapEntry>(std::move(out));
}

// ---- Views ---------------------------------------------------------------------------------------

namespace {

// Declared ahead because the view classes below need it while Impl is still incomplete, and Impl
// in turn holds those classes by value.
ValueLike arena_view(ArchivedViewArena::Impl& arena, ArchivedEmbeddedCrdt v);

// Chooses a variant for each key up front, since for_each_key pushes keys through a callback while
// next() is pulled one at a time. Keys whose entries have no value are skipped.
class ArchivedMapIter final : public ObjectIter {
 public:
  ArchivedMapIter(ArchivedAWRWMap m, ArchivedViewArena::Impl& arena) : arena_(arena) {
    m.for_each_key([&](std::string_view key, std::uint32_t, std::uint32_t) {
      if (auto v = archived_get_legacy_latest_variant(m, key)) chosen_.emplace_back(key, *v);
    });
  }
  std::optional<std::pair<std::string_view, ValueLike>> next() override {
    if (i_ >= chosen_.size()) return std::nullopt;
    const auto& [k, v] = chosen_[i_++];
    // Views are made only as pairs are asked for, so nested maps and sets that are not reached add
    // nothing to the arena.
    return std::pair<std::string_view, ValueLike>(k, arena_view(arena_, v));
  }

 private:
  ArchivedViewArena::Impl& arena_;
  std::vector<std::pair<std::string_view, ArchivedEmbeddedCrdt>> chosen_;
  std::size_t i_ = 0;
};

// The object view of an archived map: each key shows its variant by the legacy rule, as the
// object view of a decoded map does, so that a filter gives the same answer whichever form the
// document is stored in.
class ArchivedMapObject final : public ObjectLike {
 public:
  ArchivedMapObject(ArchivedAWRWMap m, ArchivedViewArena::Impl& arena) : m_(m), arena_(arena) {}
  std::optional<ValueLike> dyn_get(std::string_view key) const override {
    auto v = archived_get_legacy_latest_variant(m_, key);
    if (!v) return std::nullopt;
    // Each lookup that finds a map or a set adds a new view object to the arena, even for the same
    // key, and it stays there until the arena is destroyed.
    return arena_view(arena_, *v);
  }
  std::unique_ptr<ObjectIter> dyn_iter() const override { return std::make_unique<ArchivedMapIter>(m_, arena_); }

 private:
  ArchivedAWRWMap m_;
  ArchivedViewArena::Impl& arena_;
};

class ArchivedSetIter final : public SeqIter {
 public:
  explicit ArchivedSetIter(ArchivedAWSet s) : s_(s) {}
  std::optional<ValueLike> next() override {
    if (i_ >= s_.size()) return std::nullopt;
    return crdt::view(s_.member(i_++));
  }

 private:
  ArchivedAWSet s_;
  std::uint32_t i_ = 0;
};

// Holds the set and starts a fresh iterator for each call, so it can be walked repeatedly. The
// iterator lives only during the callback, which must not keep a reference to it.
class ArchivedSetSeq final : public DynIterable {
 public:
  explicit ArchivedSetSeq(ArchivedAWSet s) : s_(s) {}
  void with_dyn_iter(const std::function<void(SeqIter&)>& callback) const override {
    ArchivedSetIter it(s_);
    callback(it);
  }

 private:
  ArchivedAWSet s_;
};

}  // namespace

// The containers are deques because adding at the end leaves existing elements where they are.
// ValueLike holds pointers to them, and viewing a nested map adds more while outer views are in
// use; a vector could move them.
struct ArchivedViewArena::Impl {
  std::deque<ArchivedMapObject> maps;
  std::deque<ArchivedSetSeq> sets;
  ValueLike view(ArchivedEmbeddedCrdt v);
};

namespace {
ValueLike arena_view(ArchivedViewArena::Impl& arena, ArchivedEmbeddedCrdt v) { return arena.view(v); }
}  // namespace

ValueLike ArchivedViewArena::Impl::view(ArchivedEmbeddedCrdt v) {
  switch (v.kind()) {
    case EmbeddedKind::Map:
      // The new view is given this same arena, so whatever is reached through it lives as long as
      // the outer view.
      return ValueLike::object(static_cast<const ObjectLike*>(&maps.emplace_back(*v.if_map(), *this)));
    case EmbeddedKind::Counter: return ValueLike::f64(v.if_counter()->value());
    case EmbeddedKind::Register: return crdt::view(v.if_register()->value());
    case EmbeddedKind::Attachment: return ValueLike::archived_attachment(v.if_attachment()->value());
    // Relies on counter_value() being an integer. Marked never truthy, unlike the plain counter
    // above, so its value doesn't make it count as true.
    case EmbeddedKind::StCounter: return ValueLike::i64(*v.if_stcounter()->counter_value().if_i64()).never_truthy();
    case EmbeddedKind::Set:
      // Even a set with members is not truthy.
      return ValueLike::sequence(static_cast<const DynIterable*>(&sets.emplace_back(*v.if_set()))).never_truthy();
  }
  return ValueLike::null();
}

ArchivedViewArena::ArchivedViewArena() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs the full type to destroy it.
ArchivedViewArena::~ArchivedViewArena() = default;
ValueLike ArchivedViewArena::view(ArchivedEmbeddedCrdt v) { return impl_->view(v); }

// Both views come from one local arena that lives until the comparison is done; the ordering
// returned refers to neither.
std::partial_ordering partial_cmp_as_value(ArchivedEmbeddedCrdt a, ArchivedEmbeddedCrdt b) {
  ArchivedViewArena arena;
  return partial_cmp(arena.view(a), arena.view(b));
}

// ---- Evaluation ---------------------------------------------------------------------------------

std::expected<EvalValue<Value>, Error> ArchivedEvalDocument::get_document_id() const {
  return overlay_document_id(overlay_);
}

std::expected<EvalValue<Value>, Error> ArchivedEvalDocument::materialize_crdt_path(
    std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
    zql_shared::OnUnknownType rule) const {
  // The crdt:: prefix is needed: inside this method the bare name finds the member itself and
  // hides the free function.
  return crdt::materialize_crdt_path(root_, path, declared, rule);
}

std::expected<Value, Error> ArchivedEval::with_feed_old_builder_query_to(const ql::Ast& expr) const {
  // A root without a value is reported as an empty CRDT, not evaluated as null or missing.
  if (!root_.has_value()) return std::unexpected(Error::empty_crdt());
  // Declared before the evaluation so that the views the query reads stay alive until its result
  // has been built.
  ArchivedViewArena arena;
  return eval_old_builder_query(expr, overlay_, arena.view(root_.value()));
}

std::expected<EvalValue<Value>, Error> ArchivedEval::feed_zql_to(const zql_shared::ScalarExpr& expr) const {
  if (!root_.has_value()) return std::unexpected(Error::empty_crdt());
  // Declared ahead of the visitor that reads from it, so it is destroyed after it.
  ArchivedEvalDocument doc(overlay_, root_.value());
  zql_shared::EvalVisitor<Error> visitor(doc);
  if (auto r = visitor.visit(expr); !r) return std::unexpected(std::move(r.error()));
  // The visitor keeps the result of the expression internally, so pop() is called only after a
  // visit that succeeded.
  return visitor.pop();
}

}  // namespace zelto::crdt
