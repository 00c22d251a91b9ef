#pragma once
// The in-memory backend: every table lives in process memory, nothing on disk.
//
// The store is an immutable map from table name to immutable table, published through one
// shared pointer; each table keeps its rows in persistent maps (persistent_map.h) whose copies
// share their nodes. A read transaction takes the published pointer under the store mutex
// (constant time, no row copied) and sees exactly that snapshot for its whole life, whatever
// the store does afterwards. The single write transaction starts from the current map; a change
// copies only the path to the changed row, so every snapshot and every open stream keeps its
// own state. Commit publishes the transaction's map; dropping a write transaction without
// commit publishes nothing.
//
// Query-language index tables are not offered (ZqlIndexingUnavailable).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store_backend/backend.h"

namespace zelto::backend_in_memory {

namespace detail {
struct StoreState;
}

class Backend final : public store_backend::Backend {
 public:
  template <class T>
  using Task = runtime::Task<T>;
  template <class T>
  using Result = store_backend::Result<T>;

  // The largest batch the in-memory backend accepts (the SQLite backend's default).
  static constexpr std::uint64_t kMaxBatchSize = 1000;

  class Builder {
   public:
    // The in-memory backend has no database facts to report; a callback is kept but never
    // called.
    using Callback = std::function<void()>;
    Builder with_callback(Callback callback) &&;
    // Durability has no meaning in memory; the watch is accepted and ignored.
    Builder with_relaxed_durability_watch(runtime::watch::Receiver<bool> watch) &&;
    Builder rebuildable() &&;
    Task<Result<std::shared_ptr<Backend>>> build() &&;

   private:
    friend class Backend;
    Builder() = default;
    Callback callback_;
  };

  // A fresh, empty store holding only the metadata table.
  Backend();
  static std::shared_ptr<Backend> create() { return std::make_shared<Backend>(); }
  // The directory and registry are not used: the store lives in memory.
  static Builder builder(std::filesystem::path dir, service_registry::ServiceRegistry registry);
  // Nothing is ever on disk: false.
  static Task<bool> exists(std::filesystem::path dir);
  // Nothing is ever on disk: succeeds.
  static Task<Result<void>> delete_(std::filesystem::path dir);

  Task<Result<std::unique_ptr<store_backend::ReadTransaction>>> read_transaction() override;
  // Waits for the running write transaction to end (no begin time-out in memory).
  Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction() override;
  Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction_no_timeout() override;
  std::uint64_t max_batch_size() const override { return kMaxBatchSize; }

  // A backend sharing this one's store (backends are shared handles; clones see one store).
  std::shared_ptr<Backend> clone() const;

 private:
  explicit Backend(std::shared_ptr<detail::StoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StoreState> state_;
};

}  // namespace zelto::backend_in_memory
