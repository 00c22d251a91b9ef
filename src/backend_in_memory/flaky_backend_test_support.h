/*
 * Wraps an in-memory backend so that a test can make chosen calls fail: reads by a countdown,
 * writes, puts and commits by flags that hold until cleared. Both ways of starting a write meet in
 * `wrap`, which refuses the transaction or counts it, runs the hook and hands out a forwarding
 * transaction. That transaction refers back to the backend and looks at the flags on each call, so
 * a test may flip them while it is open, and the backend must outlive it.
 */
#pragma once
// For tests: an in-memory backend whose transactions fail on demand, counting write transactions.
#include <atomic>
#include <functional>
#include <memory>
#include <span>

#include "backend_in_memory/backend.h"
#include "store_backend/backend.h"
#include "store_backend/forwarding_test_support.h"

namespace zelto::backend_in_memory::testing {

// Forwards to an in-memory backend; fails what the test asks for and counts write transactions.
class FlakyBackend final : public store_backend::Backend {
 public:
  using Result = store_backend::Result<std::unique_ptr<store_backend::WriteTransaction>>;

  std::atomic<int> failing_reads = 0;  // the next this many read transactions fail
  std::atomic<bool> fail_writes = false;
  std::atomic<bool> fail_puts = false;
  std::atomic<bool> fail_commits = false;
  // Counts granted transactions only; a refusal or a failure of the inner backend leaves it
  // unchanged.
  std::atomic<int> writes = 0;
  // Runs as each write transaction is granted, with how many were granted before it; set before
  // anything uses the backend.
  std::function<void(int)> on_write;

  Task<store_backend::Result<std::unique_ptr<store_backend::ReadTransaction>>> read_transaction() override {
    // With the count at 2, two reads fail and the third reaches the inner backend.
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
      // The whole batch is refused before any entry is written.
      if (owner_.fail_puts) co_return std::unexpected(store_backend::BackendError::other("put refused"));
      co_return co_await inner_->put_batch(t, entries);
    }
    Task<store_backend::Result<void>> commit() override {
      // Returns before the inner commit, so nothing is published by this call.
      if (owner_.fail_commits) co_return std::unexpected(store_backend::BackendError::other("commit refused"));
      co_return co_await inner_->commit();
    }

   private:
    const FlakyBackend& owner_;
  };

  Task<Result> wrap(Result inner) {
    if (!inner) co_return inner;
    // The inner transaction has been granted by now, so even a refused request first waits its
    // turn; it is then dropped without a commit.
    if (fail_writes) co_return std::unexpected(store_backend::BackendError::other("write transaction refused"));
    // The hook gets 0 for the first grant, while `writes` already reads 1. It runs with the inner
    // write transaction held, so a hook that waited for another one from this backend would never
    // return.
    const int before = writes++;
    if (on_write) on_write(before);
    co_return std::make_unique<Txn>(std::move(*inner), *this);
  }

  std::shared_ptr<store_backend::Backend> inner_ = backend_in_memory::Backend::create();
};

}  // namespace zelto::backend_in_memory::testing
