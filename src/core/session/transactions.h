// The host's explicit transactions: a store transaction registered by id, begun, run statements
// in, completed and listed here. Every operation in flight shares the transaction's record, so
// the host may let go of its handle meanwhile.
//
// A transaction whose every share is gone without a completion is rolled back then: a forgotten
// handle must not keep the instance's single write slot from every other writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/error.h"
#include "core/session/parts.h"
#include "core/session/statements.h"
#include "core/store_access/core_access.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "store/error.h"

namespace zelto::core::session {

inline constexpr std::string_view kTransactionTarget = "zeltoffi::store::zql::transaction";

enum class CompletionAction : std::int32_t { Commit = 0, Rollback = 1 };
// "commit", "rollback"
std::string_view completion_action_text(CompletionAction action) noexcept;

class Transaction {
 public:
  Transaction(std::shared_ptr<const Parts> parts, bool is_read_only, std::optional<std::string> hint,
              store::error::Uuid id, std::uint64_t commit_id);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back a transaction nobody completed (logged as a warning).
  ~Transaction();

  bool is_read_only() const noexcept { return is_read_only_; }
  const std::optional<std::string>& hint() const noexcept { return hint_; }
  const store::error::Uuid& id() const noexcept { return id_; }
  std::uint64_t commit_id() const noexcept { return commit_id_; }
  // What a statement's store access refers to.
  store_access::TransactionRef ref() const noexcept;
  // A receiver of the commit-id watch, on which the commit id is published once the transaction
  // committed; none for a read transaction.
  std::optional<runtime::watch::Receiver<std::uint64_t>> commit_id_receiver() const;

 private:
  friend class Transactions;
  void publish_commit_id() const;
  void mark_completed() noexcept { completed_.store(true); }

  std::shared_ptr<const Parts> parts_;
  bool is_read_only_;
  std::optional<std::string> hint_;
  store::error::Uuid id_;
  std::uint64_t commit_id_;
  std::unique_ptr<runtime::watch::Sender<std::uint64_t>> commit_sender_;
  std::unique_ptr<runtime::watch::Receiver<std::uint64_t>> commit_receiver_;
  std::atomic<bool> completed_{false};
};

// A transaction open in the store's registry.
struct OpenTransaction {
  store::error::Uuid id;
  std::optional<std::string> hint;
  bool is_read_only = false;
};

class Transactions {
 public:
  Transactions(std::shared_ptr<const Parts> parts, Statements statements);

  runtime::Task<std::expected<std::shared_ptr<Transaction>, Error>> begin(bool is_read_only,
                                                                         std::optional<std::string> hint) const;
  // One statement inside the transaction (Statements::execute with the transaction's reference).
  runtime::Task<std::expected<Response, Error>> execute(std::shared_ptr<Transaction> transaction, std::string text,
                                                        std::optional<Arguments> arguments) const;
  // Commits or rolls back. Whatever the store answers, the transaction is no longer open under its
  // id afterwards; only a failed commit of a transaction still registered is an error.
  runtime::Task<std::expected<CompletionAction, Error>> complete(std::shared_ptr<Transaction> transaction,
                                                                 CompletionAction action) const;
  // The open transactions, the write transaction first; none once the instance is closed.
  std::vector<OpenTransaction> list() const;

 private:
  std::shared_ptr<const Parts> parts_;
  Statements statements_;
};

}  // namespace zelto::core::session
