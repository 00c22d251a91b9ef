// A host's explicit transaction: a store transaction registered by id, and the handle that
// names it across calls. Begin, execute and complete run on the instance's runtime; every
// operation in flight shares the handle's state, so the host may free its handle meanwhile.
//
// A transaction whose handle and operations are all gone without a completion is rolled back
// then: a forgotten handle must not keep the instance's single write slot from every other
// writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/error.h"
#include "ffi/store/zql/response.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "store/error.h"

namespace zelto::ffi {

class Zelto;

inline constexpr std::string_view kTransactionTarget = "zeltoffi::store::zql::transaction";

enum class CompletionAction : std::int32_t { Commit = 0, Rollback = 1 };
// "commit", "rollback"
std::string_view completion_action_text(CompletionAction action) noexcept;

class TransactionState {
 public:
  TransactionState(std::shared_ptr<Zelto> instance, bool is_read_only, std::optional<std::string> hint,
                   store::error::Uuid id, std::uint64_t commit_id);
  TransactionState(const TransactionState&) = delete;
  TransactionState& operator=(const TransactionState&) = delete;
  // Rolls back a transaction nobody completed (logged as a warning).
  ~TransactionState();

  bool is_read_only() const noexcept { return is_read_only_; }
  const std::optional<std::string>& hint() const noexcept { return hint_; }
  const store::error::Uuid& id() const noexcept { return id_; }
  std::uint64_t commit_id() const noexcept { return commit_id_; }
  const std::shared_ptr<Zelto>& instance() const noexcept { return instance_; }
  // A receiver of the commit-id watch; none for a read transaction.
  std::optional<runtime::watch::Receiver<std::uint64_t>> commit_id_receiver() const;
  // Tells every result of the transaction its commit id.
  void publish_commit_id() const;
  void mark_completed() noexcept { completed_.store(true); }

 private:
  std::shared_ptr<Zelto> instance_;
  bool is_read_only_;
  std::optional<std::string> hint_;
  store::error::Uuid id_;
  std::uint64_t commit_id_;
  std::unique_ptr<runtime::watch::Sender<std::uint64_t>> commit_sender_;
  std::unique_ptr<runtime::watch::Receiver<std::uint64_t>> commit_receiver_;
  std::atomic<bool> completed_{false};
};

// The transaction information map: "hint" (when there is one), "is_read_only", "id".
std::vector<std::uint8_t> transaction_info_cbor(const std::optional<std::string>& hint, bool is_read_only,
                                                const store::error::Uuid& id);

runtime::Task<std::expected<std::shared_ptr<TransactionState>, FfiError>> begin_transaction(
    std::shared_ptr<Zelto> instance, bool is_read_only, std::optional<std::string> hint);
runtime::Task<std::expected<QueryResult, FfiError>> transaction_execute(std::shared_ptr<TransactionState> transaction,
                                                                       std::string text,
                                                                       std::optional<std::vector<std::uint8_t>> args);
runtime::Task<std::expected<CompletionAction, FfiError>> transaction_complete(
    std::shared_ptr<TransactionState> transaction, CompletionAction action);

}  // namespace zelto::ffi
