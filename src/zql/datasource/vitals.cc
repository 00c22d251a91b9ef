/*
 * Presents the engine's live counters and timers as a collection of a single row that is computed
 * on demand. A scan hands a producer to the scan machinery and the row is built when that producer
 * runs; a lookup builds its rows directly. Collection and producer share ownership of the server
 * id and the counters, so a started scan does not depend on the collection staying alive.
 */
#include "zql/datasource/vitals.h"

#include <atomic>
#include <utility>

#include "logging/panic.h"
#include "zql/datasource/dual.h"

namespace zelto::zql::datasource::vitals {

namespace {

class VitalsProducer final : public ScanProducer {
 public:
  VitalsProducer(std::shared_ptr<const std::string> server_id, std::shared_ptr<const query_vitals::Vitals> vitals)
      : server_id_(std::move(server_id)), vitals_(std::move(vitals)) {}
  // The row is built when the scan runs, so it shows the counters of that moment and not of the
  // collection_scan call. The result of the send is dropped because no second document follows.
  runtime::Task<void> produce(DocumentSender& sender) override {
    (void)co_await send_document(sender, vitals_value(*server_id_, *vitals_));
  }

 private:
  std::shared_ptr<const std::string> server_id_;
  std::shared_ptr<const query_vitals::Vitals> vitals_;
};

// One load serves both the test and the stored number, so a counter that moves meanwhile cannot
// put a 0 in the row.
void put_counter(types::Value::Object& object, const char* key, const std::atomic<std::uint64_t>& counter) {
  const std::uint64_t n = counter.load(std::memory_order_acquire);
  if (n != 0) object.insert_or_assign(std::string(key), types::Value::u64(n));
}

void put_timer(types::Value::Object& object, const char* key, const query_vitals::Timer& timer) {
  const query_vitals::VitalStats stats = timer.stats();
  // The maximum decides for the whole timer: while it is 0, none of the timer's figures appear.
  if (stats.max != 0) object.insert_or_assign(std::string(key), stats.to_value_object());
}

}  // namespace

types::Value vitals_value(const std::string& server_id, const query_vitals::Vitals& vitals) {
  types::Value::Object object;
  // Written without put_counter, which would drop the field at 0 requests.
  object.insert_or_assign(std::string("requests"), types::Value::u64(vitals.requests.load(std::memory_order_acquire)));
  put_counter(object, "failed", vitals.failed);
  put_counter(object, "other", vitals.other);
  put_counter(object, "selects", vitals.selects);
  put_counter(object, "inserts", vitals.inserts);
  put_counter(object, "updates", vitals.updates);
  put_counter(object, "deletes", vitals.deletes);
  put_timer(object, "parse_time", vitals.parse_time);
  put_timer(object, "plan_time", vitals.plan_time);
  put_timer(object, "execution_time", vitals.execution_time);
  object.insert_or_assign(std::string("_id"), types::Value::string(server_id.empty() ? std::string("1") : server_id));
  return types::Value::object(std::move(object));
}

Vitals::Vitals(std::shared_ptr<const std::string> server_id, std::shared_ptr<const query_vitals::Vitals> vitals)
    : server_id_(std::move(server_id)), vitals_(std::move(vitals)) {
  // Tests the members, since the parameters have been moved from. Later code dereferences both
  // pointers without a check and relies on this one.
  if (!server_id_ || !vitals_) zelto::panic("the vitals collection is built over the engine's vitals");
}

types::Value Vitals::value() const { return vitals_value(*server_id_, *vitals_); }

runtime::Task<std::expected<access::ScanReceiverPtr, errors::Error>> Vitals::collection_scan(const access::ScanDescriptor&) {
  co_return start_scan(std::make_unique<VitalsProducer>(server_id_, vitals_));
}

// Ids that do not match add nothing, so the result can be shorter than the list. A repeated id
// gives a row each time, with the counters read anew.
runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> Vitals::get_by_id(
    std::vector<types::Value> ids) {
  std::vector<types::Value> rows;
  for (const auto& id : ids) {
    if (dual::is_single_row_id(id)) rows.push_back(value());
  }
  co_return scan_items(std::move(rows));
}

runtime::Task<std::expected<std::uint64_t, errors::Error>> Vitals::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  co_return std::uint64_t{1};
}

}  // namespace zelto::zql::datasource::vitals
