// What the operators of one request share: the request's record and identity, its evaluation
// context, the store access, the statement's arguments, the batch and exchange sizes and the
// feature word, and the two lists the statement's outcome is read from (the ids of the documents
// it changed and its warnings).
//
// Operators run as separate tasks of one request, so the two lists sit behind a mutex; it is held
// for one append or one copy and never across a wait, so taking it never parks a task for long.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "zql/access/collection_access.h"
#include "zql/flags/feature_flags.h"

namespace zelto::zql_shared {
class EvalContext;
}
namespace zelto::zql::request {
class Request;
}
namespace zelto::zql::access {
class StoreAccess;
}

namespace zelto::zql::execution {

// Who asked: what the evaluation context reports through `request_info`, and the statement text
// that log lines of the request name. The context hands the app id and the start time to its
// evaluation context, which reports them; its own identity keeps the uuid and the statement.
struct RequestIdentity {
  std::array<std::uint8_t, 16> uuid{};
  std::string app_id;
  std::string start_time;
  std::string statement;
};

using Warning = access::Warning;

class ExecutionContext {
 public:
  static constexpr std::size_t kDefaultBatchSize = 256;
  static constexpr std::size_t kDefaultCapacity = 256;
  // Warnings kept per request; the rest are only counted.
  static constexpr std::size_t kMaxWarnings = 10;

  struct Options {
    // Largest number of ids read from the store at once; 0 selects 256.
    std::size_t batch_size = 0;
    // Slots of every exchange the visitor creates; 0 selects 256.
    std::size_t capacity = 0;
    // The statement's named parameters; kept unchanged for the operators that read them.
    types::Value::Object arguments;
    // The feature word the statement runs under.
    flags::FeatureFlags feature_flags;
  };

  static std::shared_ptr<ExecutionContext> create(std::shared_ptr<request::Request> request, RequestIdentity identity,
                                                  std::shared_ptr<access::StoreAccess> store_access,
                                                  Options options);
  // The context of an engine's request: its identity is the record's own, read there (the
  // statement) or rendered from it when an expression asks (the evaluation context's texts).
  static std::shared_ptr<ExecutionContext> create(std::shared_ptr<request::Request> request,
                                                  std::shared_ptr<access::StoreAccess> store_access,
                                                  Options options);

  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;
  ~ExecutionContext();

  const std::shared_ptr<request::Request>& request() const noexcept { return request_; }
  const RequestIdentity& identity() const noexcept { return identity_; }
  const std::string& statement() const noexcept;
  const std::shared_ptr<const zql_shared::EvalContext>& eval_context() const noexcept { return eval_context_; }
  const std::shared_ptr<access::StoreAccess>& store_access() const noexcept { return store_access_; }
  std::size_t batch_size() const noexcept { return batch_size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  const types::Value::Object& arguments() const noexcept;
  flags::FeatureFlags feature_flags() const noexcept { return feature_flags_; }

  // Keeps the warning while fewer than ten are kept; otherwise only counts it.
  runtime::Task<void> add_warning(std::string text, types::Value value);
  // For a store that reports warnings beyond the ones it lists.
  void add_warnings_not_kept(std::uint64_t n) noexcept { warnings_not_kept_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t warnings_not_kept() const noexcept { return warnings_not_kept_.load(std::memory_order_relaxed); }

  runtime::Task<std::vector<Warning>> warnings();
  // True for the first evaluation failure that an operator of this request swallows, so that
  // it is logged once per request instead of once per row.
  bool note_swallowed_error() noexcept { return !swallowed_error_logged_.exchange(true, std::memory_order_relaxed); }
  runtime::Task<void> add_changed_ids(std::vector<types::DocumentId> ids);
  runtime::Task<std::vector<types::DocumentId>> changed_ids();
  // Both lists read together, under one hold of their lock, without a coroutine (the lock is never
  // held across a wait).
  struct Lists {
    std::vector<types::DocumentId> changed_ids;
    std::vector<Warning> warnings;
  };
  Lists lists();

 private:
  struct Key {};

 public:
  explicit ExecutionContext(Key) {}

 private:
  mutable std::mutex lists_mutex_;
  std::vector<types::DocumentId> changed_ids_;
  std::vector<Warning> warnings_;
  std::shared_ptr<request::Request> request_;
  RequestIdentity identity_;
  // Whether the statement is the request's text rather than the identity's.
  bool statement_of_request_ = false;
  std::shared_ptr<const zql_shared::EvalContext> eval_context_;
  std::shared_ptr<access::StoreAccess> store_access_;
  std::atomic<std::uint64_t> warnings_not_kept_{0};
  std::atomic<bool> swallowed_error_logged_{false};
  std::size_t batch_size_ = kDefaultBatchSize;
  std::size_t capacity_ = kDefaultCapacity;
  // Shared with the evaluation context, whose parameters read them: one copy per request.
  std::shared_ptr<const types::Value::Object> arguments_;
  flags::FeatureFlags feature_flags_;
};


}  // namespace zelto::zql::execution
