#pragma once
// For the peer's flag tests: a document store on the virtual clock over an in-memory backend whose
// transactions fail on demand, and the log lines of the flag operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_in_memory/backend.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/test_instance.h"
#include "peer/single_app/protocol_flags.h"
#include "store_backend/forwarding_test_support.h"

namespace zelto::peer::single_app::testing {

// Forwards to an in-memory backend; fails what the test asks for and counts write transactions.
class FlakyBackend final : public store_backend::Backend {
 public:
  using Result = store_backend::Result<std::unique_ptr<store_backend::WriteTransaction>>;

  std::atomic<int> failing_reads = 0;  // the next this many read transactions fail
  std::atomic<bool> fail_writes = false;
  std::atomic<bool> fail_puts = false;
  std::atomic<bool> fail_commits = false;
  std::atomic<int> writes = 0;

  Task<store_backend::Result<std::unique_ptr<store_backend::ReadTransaction>>> read_transaction() override {
    if (failing_reads > 0) {
      --failing_reads;
      co_return std::unexpected(store_backend::BackendError::other("read transaction refused"));
    }
    co_return co_await inner_->read_transaction();
  }
  Task<Result> write_transaction() override { co_return co_await wrap(co_await inner_->write_transaction()); }
  Task<Result> write_transaction_no_timeout() override {
    co_return co_await wrap(co_await inner_->write_transaction_no_timeout());
  }
  std::uint64_t max_batch_size() const override { return inner_->max_batch_size(); }

 private:
  class Txn final : public store_backend::forwarding::ForwardingWriteTransaction {
   public:
    Txn(std::unique_ptr<store_backend::WriteTransaction> inner, const FlakyBackend& owner)
        : ForwardingWriteTransaction(std::move(inner)), owner_(owner) {}
    Task<store_backend::Result<void>> put(const store_backend::Table& t, store_backend::ByteView key,
                                          store_backend::ByteView value, bool tomb) override {
      if (owner_.fail_puts) co_return std::unexpected(store_backend::BackendError::other("put refused"));
      co_return co_await inner_->put(t, key, value, tomb);
    }
    Task<store_backend::Result<void>> put_batch(const store_backend::Table& t,
                                                std::span<const store_backend::PutEntry> entries) override {
      if (owner_.fail_puts) co_return std::unexpected(store_backend::BackendError::other("put refused"));
      co_return co_await inner_->put_batch(t, entries);
    }
    Task<store_backend::Result<void>> commit() override {
      if (owner_.fail_commits) co_return std::unexpected(store_backend::BackendError::other("commit refused"));
      co_return co_await inner_->commit();
    }

   private:
    const FlakyBackend& owner_;
  };

  Task<Result> wrap(Result inner) {
    if (!inner) co_return inner;
    if (fail_writes) co_return std::unexpected(store_backend::BackendError::other("write transaction refused"));
    ++writes;
    co_return std::make_unique<Txn>(std::move(*inner), *this);
  }

  std::shared_ptr<store_backend::Backend> inner_ = backend_in_memory::Backend::create();
};

struct FlagsStore {
  FlagsStore() {
    auto opened = inst.vt.run(Store::open_with_backend(backend, 1, inst.registry, {}));
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    store.emplace(std::move(*opened));
    backend->writes = 0;  // the opening's own
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return inst.vt.run(std::move(task));
  }
  std::vector<ProtocolFlag> stored() {
    auto flags = run(stored_active_flags(*store));
    EXPECT_TRUE(flags.has_value()) << flags.error().message();
    std::sort(flags->begin(), flags->end());
    return *flags;
  }
  // The lines the flag operations logged, at every level.
  std::vector<logging::CaptureSink::Record> lines() const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink->events()) {
      if (e.target == kSingleAppTarget) out.push_back(e);
    }
    return out;
  }

  lume_peer_store::testing::VirtualInstance inst;
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks{{sink}};
  std::shared_ptr<FlakyBackend> backend = std::make_shared<FlakyBackend>();
  std::optional<Store> store;
};

}  // namespace zelto::peer::single_app::testing
