// What the store access did with a request's transaction when it closed it.
#pragma once

#include <cstdint>
#include <optional>

namespace zelto::zql::access {

// How a request's transaction stands once the store access closed it.
class TransactionOutcome {
 public:
  enum class Kind : std::uint8_t {
    // No transaction of the request remains: none was needed, or it was rolled back.
    Ended = 0,
    // The caller's own read transaction stays open.
    ReadKept = 1,
    // The caller's own write transaction stays open.
    WriteKept = 2,
    // The store access committed its write transaction.
    Committed = 3,
  };

  // A response that evaluation makes before the store access closes the transaction.
  TransactionOutcome() noexcept : TransactionOutcome(Kind::Ended, std::nullopt) {}

  static TransactionOutcome ended() noexcept { return TransactionOutcome(Kind::Ended, std::nullopt); }
  static TransactionOutcome read_kept(std::uint64_t commit_id) noexcept {
    return TransactionOutcome(Kind::ReadKept, commit_id);
  }
  static TransactionOutcome write_kept() noexcept { return TransactionOutcome(Kind::WriteKept, std::nullopt); }
  static TransactionOutcome committed(std::uint64_t commit_id) noexcept {
    return TransactionOutcome(Kind::Committed, commit_id);
  }

  Kind kind() const noexcept { return kind_; }
  // The commit id of ReadKept and Committed.
  std::optional<std::uint64_t> commit_id() const noexcept { return commit_id_; }
  // The id of the transaction a request committed: the commit id of Committed only.
  std::optional<std::uint64_t> transaction_id() const noexcept {
    return kind_ == Kind::Committed ? commit_id_ : std::nullopt;
  }

  friend bool operator==(const TransactionOutcome&, const TransactionOutcome&) = default;

 private:
  TransactionOutcome(Kind kind, std::optional<std::uint64_t> commit_id) : kind_(kind), commit_id_(commit_id) {}
  Kind kind_;
  std::optional<std::uint64_t> commit_id_;
};

}  // namespace zelto::zql::access
