/*
 * Builds map operations as nested aggregates and reads back two facts about them: the key a field
 * operation targets and the CRDT type an embedded operation writes. The type is derived from the
 * variant's active alternative rather than stored beside the payload, so the two cannot disagree.
 */
#include "crdt/map/map_ops.h"

#include <fmt/format.h>

namespace zelto::crdt {

CrdtType EmbeddedOp::crdt_type() const noexcept {
  // The case numbers are positions in EmbeddedOp's variant, so reordering its alternatives changes
  // the reported types without a compile error. SetOp, at index 5, falls to the default.
  switch (op.index()) {
    case 0:
      return CrdtType::Register;
    case 1:
      return CrdtType::Attachment;
    case 2:
      return CrdtType::Counter;
    case 3:
      return CrdtType::Map;
    case 4:
      return CrdtType::StCounter;
    default:
      return CrdtType::Set;
  }
}

std::string EmbeddedOp::debug() const {
  return fmt::format("EmbeddedOp({})", types::crdt_type_name(crdt_type()));
}

const std::string& MapFieldOp::key() const noexcept {
  // The explicit return type keeps this a reference into the operation instead of a copy, valid
  // only while the operation lives.
  return std::visit([](const auto& o) -> const std::string& { return o.key; }, op);
}

MapFieldOp set_register(std::string key, types::Value v) {
  return MapFieldOp{MapFieldOp::Update{std::move(key), EmbeddedOp{RegisterWrite{std::move(v)}}}};
}
MapFieldOp set_attachment(std::string key, types::AttachmentHandle h) {
  return MapFieldOp{MapFieldOp::Update{std::move(key), EmbeddedOp{AttachmentWrite{std::move(h)}}}};
}
MapFieldOp increment(std::string key, double amount) {
  return MapFieldOp{MapFieldOp::Update{std::move(key), EmbeddedOp{CounterIncrement{amount}}}};
}
MapFieldOp update_map(std::string key, std::vector<MapFieldOp> ops) {
  return MapFieldOp{MapFieldOp::Update{std::move(key), EmbeddedOp{MapOps{std::move(ops)}}}};
}
MapFieldOp stcounter_op(std::string key, StCounterOp op) {
  return MapFieldOp{MapFieldOp::Update{std::move(key), EmbeddedOp{op}}};
}
MapFieldOp set_op(std::string key, SetOp op) {
  return MapFieldOp{MapFieldOp::Update{std::move(key), EmbeddedOp{std::move(op)}}};
}
MapFieldOp remove(std::string key, CrdtType type, bool remove_wins) {
  return MapFieldOp{MapFieldOp::Remove{std::move(key), type, remove_wins}};
}
MapFieldOp remove_latest(std::string key) { return MapFieldOp{MapFieldOp::RemoveLatest{std::move(key)}}; }
MapFieldOp remove_all(std::string key) { return MapFieldOp{MapFieldOp::RemoveAll{std::move(key)}}; }

}  // namespace zelto::crdt
