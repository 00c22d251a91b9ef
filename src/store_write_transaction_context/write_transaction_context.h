#pragma once
// Who a writer is, and which writer the store is serving: every write transaction carries a
// WriteTransactionContext, and the store's SharedWriteTransactionContext knows the context of the
// writer that entered last and how many writers still wait. Diagnostics use both to say which
// writer blocks which; nothing here decides admission.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "time/instant.h"

namespace zelto::store_write_transaction_context {

// The kind of writer, with the payload the opener attaches (passed on unchanged in the Started
// event). The text form never shows the payload.
class TxnOriginator {
 public:
  enum class Kind : std::uint8_t { User, Replication, Internal, OvlReplication, RemoteQuery };
  using ReplicationPayload = std::array<std::uint8_t, 16>;
  using OvlPayload = std::shared_ptr<const std::vector<std::uint8_t>>;

  static TxnOriginator user() { return TxnOriginator(Kind::User, std::monostate{}); }
  static TxnOriginator replication(ReplicationPayload payload) { return TxnOriginator(Kind::Replication, payload); }
  static TxnOriginator internal() { return TxnOriginator(Kind::Internal, std::monostate{}); }
  static TxnOriginator ovl_replication(OvlPayload payload) {
    return TxnOriginator(Kind::OvlReplication, std::move(payload));
  }
  static TxnOriginator remote_query() { return TxnOriginator(Kind::RemoteQuery, std::monostate{}); }

  Kind kind() const noexcept { return kind_; }
  // User and RemoteQuery writers act for a user; the others for the system.
  bool is_user() const noexcept { return kind_ == Kind::User || kind_ == Kind::RemoteQuery; }
  const ReplicationPayload* replication_payload() const noexcept { return std::get_if<ReplicationPayload>(&payload_); }
  const OvlPayload* ovl_payload() const noexcept { return std::get_if<OvlPayload>(&payload_); }

  // "User", "Replication", "Internal", "OvlReplication", "RemoteQuery".
  std::string_view text() const noexcept;

  friend bool operator==(const TxnOriginator& a, const TxnOriginator& b) noexcept;

 private:
  TxnOriginator(Kind k, std::variant<std::monostate, ReplicationPayload, OvlPayload> p)
      : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<std::monostate, ReplicationPayload, OvlPayload> payload_;
};

class CurrentOperationHintGuard;

// One per write transaction. Originator and description are fixed; the transaction id and the
// start are set once, when the writer enters; the operation hint comes and goes.
class WriteTransactionContext : public std::enable_shared_from_this<WriteTransactionContext> {
 public:
  explicit WriteTransactionContext(TxnOriginator originator, std::optional<std::string> description = std::nullopt)
      : originator_(std::move(originator)), description_(std::move(description)) {}
  // Callers build a context and hand it over by value before it is shared; the moved-from one
  // keeps nothing.
  WriteTransactionContext(WriteTransactionContext&& o) noexcept;
  WriteTransactionContext& operator=(WriteTransactionContext&&) = delete;

  const TxnOriginator& originator() const noexcept { return originator_; }
  const std::optional<std::string>& description() const noexcept { return description_; }
  std::optional<std::uint64_t> txn_id() const;

  // Time since the writer entered; nothing before.
  std::optional<time::Duration> active_for() const;
  // A copy of the hint; nothing when there is none or when it is being changed right now (a
  // diagnostic read never waits for the writer).
  std::optional<std::string> current_operation_hint() const;
  // Sets the hint unless one is set already (nested operations keep the outermost one).
  std::optional<CurrentOperationHintGuard> try_set_current_operation_hint(std::string hint);

  // "Replication (integrate-update-diff-batch-flush) [txn_id: 42]"; "User" before entering
  // and without a description.
  std::string to_string() const;

 private:
  friend class WriteTransactionContextHandle;
  friend class CurrentOperationHintGuard;

  TxnOriginator originator_;
  std::optional<std::string> description_;
  mutable std::shared_mutex hint_mu_;
  std::optional<std::string> hint_;
  mutable std::mutex started_mu_;
  std::optional<time::Instant> started_;
  mutable std::shared_mutex txn_id_mu_;
  std::optional<std::uint64_t> txn_id_;
};

// Clears the hint it set when dropped.
class CurrentOperationHintGuard {
 public:
  explicit CurrentOperationHintGuard(std::shared_ptr<WriteTransactionContext> ctx) : ctx_(std::move(ctx)) {}
  CurrentOperationHintGuard(CurrentOperationHintGuard&&) noexcept = default;
  CurrentOperationHintGuard& operator=(CurrentOperationHintGuard&&) = delete;
  ~CurrentOperationHintGuard();

 private:
  std::shared_ptr<WriteTransactionContext> ctx_;
};

// The context of the writer that entered most recently; exists while some writer holds a handle.
struct ActiveSlot {
  mutable std::shared_mutex mu;
  std::shared_ptr<WriteTransactionContext> context;
};

// Counts a waiting writer once, however the registration ends (entering, or being dropped).
class RegistrationGuard {
 public:
  explicit RegistrationGuard(std::shared_ptr<std::atomic<std::uint64_t>> waiting) : waiting_(std::move(waiting)) {}
  RegistrationGuard(const RegistrationGuard&) = delete;
  RegistrationGuard& operator=(const RegistrationGuard&) = delete;
  ~RegistrationGuard() { release(); }
  void release() noexcept;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> waiting_;
  std::atomic<bool> released_{false};
};

// What a writer holds: the active slot, its own context and its registration.
class WriteTransactionContextHandle {
 public:
  WriteTransactionContextHandle(std::shared_ptr<ActiveSlot> slot, std::shared_ptr<WriteTransactionContext> ctx,
                                std::shared_ptr<RegistrationGuard> guard, std::shared_ptr<std::atomic<std::uint64_t>> waiting)
      : slot_(std::move(slot)), context_(std::move(ctx)), guard_(std::move(guard)), waiting_(std::move(waiting)) {}

  // Marks the writer as the active one: its id, the slot, its start; it no longer waits.
  void enter_context(std::uint64_t txn_id) const;
  std::uint64_t waiting_count() const noexcept { return waiting_->load(); }
  std::shared_ptr<WriteTransactionContext> active() const;
  const std::shared_ptr<WriteTransactionContext>& context() const noexcept { return context_; }

 private:
  std::shared_ptr<ActiveSlot> slot_;
  std::shared_ptr<WriteTransactionContext> context_;
  std::shared_ptr<RegistrationGuard> guard_;
  std::shared_ptr<std::atomic<std::uint64_t>> waiting_;
};

class SharedWriteTransactionContext {
 public:
  SharedWriteTransactionContext() : waiting_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  // Registers a waiting writer (the waiting count goes up by one).
  WriteTransactionContextHandle register_context(WriteTransactionContext context);
  std::uint64_t waiting_count() const noexcept { return waiting_->load(); }

 private:
  std::mutex holder_mu_;
  std::weak_ptr<ActiveSlot> holder_;
  std::shared_ptr<std::atomic<std::uint64_t>> waiting_;
};

}  // namespace zelto::store_write_transaction_context
