/*
 * Serves one constant row from code alone, with no state and no store behind it. The scan's
 * producer and the lookup both build the row through dual_value(), so they cannot disagree, while
 * the count is a separate literal that has to stay in step with them.
 */
#include "zql/datasource/dual.h"

#include <memory>
#include <string>
#include <utility>

namespace zelto::zql::datasource::dual {

namespace {

class DualProducer final : public ScanProducer {
 public:
  // The outcome can be dropped, as there is no second row to hold back after a refused send.
  runtime::Task<void> produce(DocumentSender& sender) override { (void)co_await send_document(sender, dual_value()); }
};

}  // namespace

types::Value dual_value() {
  types::Value::Object object;
  object.insert_or_assign(std::string("_id"), types::Value::string("1"));
  object.insert_or_assign(std::string("dummy"), types::Value::string("X"));
  return types::Value::object(std::move(object));
}

bool is_single_row_id(const types::Value& id) {
  const std::string* text = id.if_string();
  return text != nullptr && *text == "1";
}

runtime::Task<std::expected<access::ScanReceiverPtr, errors::Error>> Dual::collection_scan(const access::ScanDescriptor&) {
  co_return start_scan(std::make_unique<DualProducer>());
}

runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> Dual::get_by_id(std::vector<types::Value> ids) {
  std::vector<types::Value> rows;
  for (const auto& id : ids) {
    // An id given twice yields the row twice; the number 1 yields nothing, since only a string can
    // match.
    if (is_single_row_id(id)) rows.push_back(dual_value());
  }
  co_return scan_items(std::move(rows));
}

runtime::Task<std::expected<std::uint64_t, errors::Error>> Dual::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  co_return std::uint64_t{1};
}

}  // namespace zelto::zql::datasource::dual
