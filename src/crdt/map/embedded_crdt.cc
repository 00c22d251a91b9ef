/*
 * Holds one CRDT value of one of six kinds and forwards creation, local updates, dot lookups and
 * debug text to the code of that kind. The constructors fix which storage position belongs to
 * which kind, and the accessors rely on the same positions. Control recurses through nested maps:
 * AWRWMap::update creates missing values with new_for_type and applies the operation to them, and
 * a map held here passes its operations back to AWRWMap::update. An operation of another kind than
 * the value is refused with an error.
 */
#include "crdt/map/embedded_crdt.h"

#include <ostream>
#include <type_traits>

#include <fmt/format.h>

#include "crdt/map/awrw_map.h"

namespace zelto::crdt {

// Must stay the inverse of embedded_kind_of, so that a value made for a CrdtType reports that same
// type.
CrdtType crdt_type_of(EmbeddedKind k) noexcept {
  switch (k) {
    case EmbeddedKind::Map:
      return CrdtType::Map;
    case EmbeddedKind::Counter:
      return CrdtType::Counter;
    case EmbeddedKind::Register:
      return CrdtType::Register;
    case EmbeddedKind::Attachment:
      return CrdtType::Attachment;
    case EmbeddedKind::StCounter:
      return CrdtType::StCounter;
    case EmbeddedKind::Set:
      // Set leaves the switch for the final return, which also answers for a number outside the
      // enumerators.
      break;
  }
  return CrdtType::Set;
}

// AWRWMap::update inserts a fresh entry at the position it searched for the requested type. A
// wrong pairing here would put an entry of another type there and break the map's sort order.
EmbeddedKind embedded_kind_of(CrdtType t) noexcept {
  switch (t) {
    case CrdtType::Map:
      return EmbeddedKind::Map;
    case CrdtType::Register:
      return EmbeddedKind::Register;
    case CrdtType::Counter:
      return EmbeddedKind::Counter;
    case CrdtType::Attachment:
      return EmbeddedKind::Attachment;
    case CrdtType::StCounter:
      return EmbeddedKind::StCounter;
    case CrdtType::Set:
      break;
  }
  return EmbeddedKind::Set;
}

std::string_view embedded_kind_name(EmbeddedKind k) noexcept {
  switch (k) {
    case EmbeddedKind::Map:
      return "Map";
    case EmbeddedKind::Counter:
      return "Counter";
    case EmbeddedKind::Register:
      return "Register";
    case EmbeddedKind::Attachment:
      return "Attachment";
    case EmbeddedKind::StCounter:
      return "StCounter";
    case EmbeddedKind::Set:
      break;
  }
  return "Set";
}

EmbeddedCrdt::EmbeddedCrdt(Storage v) : v_(std::move(v)) {}
// The alternative is chosen by number, not by type. These numbers must agree with the std::get_if
// calls below: 0 for the map, 3 for the attachment, 4 for the settable counter.
EmbeddedCrdt::EmbeddedCrdt(AWRWMap m) : v_(std::in_place_index<0>, std::move(m)) {}
EmbeddedCrdt::EmbeddedCrdt(Counter c) : v_(std::in_place_index<1>, std::move(c)) {}
EmbeddedCrdt::EmbeddedCrdt(ValueRegister r) : v_(std::in_place_index<2>, std::move(r)) {}
EmbeddedCrdt::EmbeddedCrdt(AttachmentRegister r) : v_(std::in_place_index<3>, std::move(r)) {}
EmbeddedCrdt::EmbeddedCrdt(StCounter c) : v_(std::in_place_index<4>, std::move(c)) {}
EmbeddedCrdt::EmbeddedCrdt(AWSet s) : v_(std::in_place_index<5>, std::move(s)) {}
// Builds the register inside the storage from its value and dot, with no finished register to move
// in.
EmbeddedCrdt::EmbeddedCrdt(std::in_place_type_t<ValueRegister>, types::Value&& v, const Dot& d)
    : v_(std::in_place_index<2>, std::move(v), d) {}
EmbeddedCrdt::EmbeddedCrdt(const EmbeddedCrdt&) = default;
// Moving a boxed kind leaves its box empty while the storage keeps its alternative. A moved-from
// value may therefore only be assigned to or destroyed, as the accessors would dereference the
// empty box.
EmbeddedCrdt::EmbeddedCrdt(EmbeddedCrdt&&) noexcept = default;
EmbeddedCrdt& EmbeddedCrdt::operator=(const EmbeddedCrdt&) = default;
EmbeddedCrdt& EmbeddedCrdt::operator=(EmbeddedCrdt&&) noexcept = default;
EmbeddedCrdt::~EmbeddedCrdt() = default;

// Values of different kinds are unequal; two maps compare entry by entry, down through nested
// maps.
bool operator==(const EmbeddedCrdt& a, const EmbeddedCrdt& b) { return a.v_ == b.v_; }

// Null when another kind is held. The first dereference reaches the box, the second the map in it,
// so the pointer lasts only as long as this value keeps that box.
AWRWMap* EmbeddedCrdt::if_map() noexcept {
  auto* b = std::get_if<0>(&v_);
  return b ? &**b : nullptr;
}
const AWRWMap* EmbeddedCrdt::if_map() const noexcept {
  auto* b = std::get_if<0>(&v_);
  return b ? &**b : nullptr;
}
AttachmentRegister* EmbeddedCrdt::if_attachment() noexcept {
  auto* b = std::get_if<3>(&v_);
  return b ? &**b : nullptr;
}
const AttachmentRegister* EmbeddedCrdt::if_attachment() const noexcept {
  auto* b = std::get_if<3>(&v_);
  return b ? &**b : nullptr;
}
StCounter* EmbeddedCrdt::if_stcounter() noexcept {
  auto* b = std::get_if<4>(&v_);
  return b ? &**b : nullptr;
}
const StCounter* EmbeddedCrdt::if_stcounter() const noexcept {
  auto* b = std::get_if<4>(&v_);
  return b ? &**b : nullptr;
}

EmbeddedCrdt EmbeddedCrdt::new_for_type(CrdtType t, const Dot& base_dot) {
  return new_for_embedded(embedded_kind_of(t), base_dot);
}

// Registers, attachments and settable counters start from base_dot; maps, counters and sets start
// empty and ignore it.
EmbeddedCrdt EmbeddedCrdt::new_for_embedded(EmbeddedKind k, const Dot& base_dot) {
  switch (k) {
    case EmbeddedKind::Map:
      return EmbeddedCrdt(AWRWMap());
    case EmbeddedKind::Counter:
      return EmbeddedCrdt(Counter());
    case EmbeddedKind::Register:
      return EmbeddedCrdt(ValueRegister::bottom(base_dot));
    case EmbeddedKind::Attachment:
      return EmbeddedCrdt(AttachmentRegister::bottom(base_dot));
    case EmbeddedKind::StCounter:
      return EmbeddedCrdt(StCounter(base_dot));
    case EmbeddedKind::Set:
      break;
  }
  return EmbeddedCrdt(AWSet());
}

// The kind of the value never changes here. Each case takes the payload out of the operation only
// after std::get_if has confirmed that it fits; otherwise it breaks to the mismatch error with the
// value untouched.
std::expected<void, Error> EmbeddedCrdt::update(const Dot& base_dot, const Dot& dot, const Summary& summary,
                                                EmbeddedOp&& op, ActorTracker& tracker) {
  switch (kind()) {
    case EmbeddedKind::Register:
      // A register write needs only the value and this change's dot; base_dot, summary and tracker
      // play no part.
      if (auto* w = std::get_if<RegisterWrite>(&op.op)) return update_register(*if_register(), std::move(w->value), dot);
      break;
    case EmbeddedKind::Attachment:
      if (auto* w = std::get_if<AttachmentWrite>(&op.op)) {
        update_attachment(*if_attachment(), std::move(w->handle), dot);
        return {};
      }
      break;
    case EmbeddedKind::Counter:
      if (auto* inc = std::get_if<CounterIncrement>(&op.op)) {
        return if_counter()->update(base_dot, dot, summary, inc->amount, tracker);
      }
      break;
    case EmbeddedKind::StCounter:
      if (auto* s = std::get_if<StCounterOp>(&op.op)) return if_stcounter()->update(base_dot, dot, summary, *s, tracker);
      break;
    case EmbeddedKind::Set:
      if (auto* s = std::get_if<SetOp>(&op.op)) return if_set()->update(base_dot, dot, summary, std::move(*s), tracker);
      break;
    case EmbeddedKind::Map:
      // The nested operations run under the same dots and summary as the outer change. Errors pass
      // up unchanged, including Noop, which AWRWMap::update tells apart from real failures to
      // decide whether a new nested map is kept.
      if (auto* m = std::get_if<MapOps>(&op.op)) return if_map()->update(base_dot, dot, summary, std::move(m->ops), tracker);
      break;
  }
  // Reached for a counter given a register write, for example. The operation still holds its
  // payload here, so its type can be reported beside the value's own.
  return std::unexpected(Error::typed_object_type_mismatch(static_cast<std::uint64_t>(crdt_type()),
                                                           static_cast<std::uint64_t>(op.crdt_type())));
}

// Looks for the dot exactly as given. Trying the typed form of a dot is left to
// AWRWMap::contains_dot, which does so for its register, counter and attachment entries.
bool EmbeddedCrdt::contains_dot(const Dot& d) const {
  switch (kind()) {
    case EmbeddedKind::Register:
      return if_register()->contains_dot(d);
    case EmbeddedKind::Attachment:
      return if_attachment()->contains_dot(d);
    case EmbeddedKind::Counter:
      return if_counter()->contains_dot(d);
    case EmbeddedKind::StCounter:
      return if_stcounter()->contains_dot(d);
    case EmbeddedKind::Set:
      return if_set()->contains_dot(d);
    case EmbeddedKind::Map:
      break;
  }
  // Searches the entries of the map, and through them maps nested deeper.
  return if_map()->contains_dot(d);
}

std::string EmbeddedCrdt::debug() const {
  switch (kind()) {
    case EmbeddedKind::Map:
      return "Map(" + if_map()->debug() + ")";
    case EmbeddedKind::Counter: {
      std::string out = "Counter({";
      bool first = true;
      // Each element prints as actor, timestamp and amount, so two elements read like Counter({x:
      // (3, 1.5), y: (4, 2.5)}), and a counter without elements reads Counter({}).
      for (const auto& [actor, el] : if_counter()->elements()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: ({}, {})", actor.debug(), el.timestamp, el.amount);
      }
      return out + "})";
    }
    case EmbeddedKind::Register:
      return "Register(" + register_debug(*if_register()) + ")";
    case EmbeddedKind::Attachment:
      return "Attachment(" + register_debug(*if_attachment()) + ")";
    case EmbeddedKind::StCounter:
      return "StCounter(" + if_stcounter()->debug() + ")";
    case EmbeddedKind::Set:
      break;
  }
  return "Set(" + if_set()->debug() + ")";
}

std::ostream& operator<<(std::ostream& os, const EmbeddedCrdt& e) { return os << e.debug(); }

}  // namespace zelto::crdt
