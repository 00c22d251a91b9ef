/*
 * Builds value scans in two forms, one that owns its values and one that points at documents kept
 * alive by an owner, and reads and renders both; the accessors tell them apart by whether owner is
 * set.
 */
#include "zql/plan/relational/value_scan.h"

#include "logging/panic.h"
#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_value_scan(std::uint64_t id, std::optional<std::string> alias,
                                          std::vector<Value> values, bool insert_source) {
  return PlanOperator(std::make_shared<const value_scan::ValueScanOperator>(
      value_scan::ValueScanOperator{id, std::move(alias), std::move(values), insert_source, {}, nullptr, false, {}}));
}

PlanOperator PlanOperator::new_borrowed_value_scan(std::uint64_t id, std::vector<const Value*> documents,
                                                   std::shared_ptr<const void> owner, bool given_up,
                                                   std::vector<types::CheckedObject> bytes) {
  // owner must not be null, or size() would count the empty `values` and the scan would have no
  // rows.
  return PlanOperator(std::make_shared<const value_scan::ValueScanOperator>(value_scan::ValueScanOperator{
      id, std::nullopt, {}, true, std::move(documents), std::move(owner), given_up, std::move(bytes)}));
}

const Value& value_scan::ValueScanOperator::value(std::size_t index, Value& holder) const {
  const types::CheckedObject* object = bytes_of(index);
  // A document held as a value is returned by reference and leaves holder untouched; a decoded one
  // lives in holder, so that reference lasts only until holder changes or dies.
  if (object == nullptr) return value(index);
  // Held as bytes once the direct road was found to decode them.
  auto decoded = Value::from_cbor_bytes(object->bytes);
  if (!decoded) zelto::panic("internal error: an INSERT's document held as bytes does not decode");
  holder = std::move(*decoded);
  return holder;
}

// An INSERT source without documents still shows an empty "values" list.
Value::Object value_scan::ValueScanOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("valueScan");
  if (alias) o.emplace("alias", Value::string(*alias));
  // The documents of an INSERT are not listed.
  if (!insert_source || size() == 0) o.emplace("values", Value::array(values));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
