// Pieces the scan operators share: forwarding an error with the answer kept, and a store stream
// that is told to stop whenever the operator lets go of it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "runtime/task.h"
#include "types/value/value.h"
#include "zql/access/scan_descriptor.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::execution::scan {

// Sends `error` downstream; true when it was queued. A refusal is logged at DEBUG with
// `prefix` ("Failed to forward error: ", "Failed to send error: ") and the text handed back.
runtime::Task<bool> send_error(ItemSender& output, Error error, std::string_view prefix, std::string_view target);

// An error the operator could not deliver means there is no consumer left: stop both ends so a
// producer upstream does not wait for room that will never come.
void end_without_consumer(ItemSender& output, ItemReceiver& input);

// The collection scan with every parameter of its pushed condition given its argument's value
// (the store evaluates that condition on its own, without the request's arguments); nothing when
// the scan has no such parameter and goes to the store as it stands.
std::optional<access::ScanDescriptor> with_bound_parameters(const access::ScanDescriptor& scan,
                                                            const types::Value::Object& arguments);

// Owns the receiving end of a store stream. However the pass ends (end of stream, reset, stop,
// error, or the task being cancelled), the store's producer is told to stop, so no store scan
// outlives the pass that opened it.
template <class R>
class StoreStream {
 public:
  explicit StoreStream(std::unique_ptr<R> receiver) : receiver_(std::move(receiver)) {}
  StoreStream(StoreStream&&) noexcept = default;
  StoreStream& operator=(StoreStream&&) = delete;
  ~StoreStream() {
    if (receiver_) receiver_->stop();
  }
  R& operator*() const noexcept { return *receiver_; }
  R* operator->() const noexcept { return receiver_.get(); }

 private:
  std::unique_ptr<R> receiver_;
};

// The ids an evaluated id expression names: the elements of an array when it is the statement's
// only id expression (a list of ids), else the value itself as one id.
inline std::span<const types::Value> named_ids(const types::Value& value, bool only_expression) {
  const auto* elements = only_expression ? value.if_array() : nullptr;
  if (elements == nullptr) return std::span<const types::Value>(&value, 1);
  return std::span<const types::Value>(*elements);
}

}  // namespace zelto::zql::execution::scan
