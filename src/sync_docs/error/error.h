// The doc-sync error: what every doc-sync operation returns when it fails, and by its kind what
// the session must do about it. Operations never reset, disable or refuse by themselves; the
// session state reads the kind:
//   ResetRequired                   reset the replication state with the remote
//   DisableRequired                 move to the Disabled state
//   BadUpdateFile                   refuse (nack) the received update file
//   OutdatedSessionStateAssumption  refuse the update file: it was based on stale assumptions
//   UnexpectedFailure               fail
//   UpdateFileCreationInterrupted   try again later
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error_variant.h"
#include "sync_docs/cause/dyn.h"
#include "sync_docs/cause/reset_required.h"

namespace zelto::store_backend {
class BackendError;
class MetadataError;
}  // namespace zelto::store_backend
namespace zelto::sync_docs::record {
class RecordError;
}  // namespace zelto::sync_docs::record
namespace zelto::sync_docs::metadata {
class WriteTransactionError;
}  // namespace zelto::sync_docs::metadata
namespace zelto::blob_storage {
class BlobStoreError;
}  // namespace zelto::blob_storage
namespace zelto::store::error {
class Error;
}  // namespace zelto::store::error

namespace zelto::sync_docs::error {

// The kinds of DisableRequired, in order.
struct DisableRequiredKinds {
  struct UnsatisfiableQuery {
    DynError error;
  };
  struct HardDatabaseLimitExceeded {
    DynError error;
  };
  // A subscription the query-set compiler could not compile: either the permissions of one
  // collection, or one query. `subject` is the collection name or the query's text.
  struct UncompilableSubscription {
    enum class Kind : std::uint8_t { Permission, Query };
    Kind kind;
    std::string subject;
    DynError error;
  };
  // The record error that revealed a subscription query the peer cannot handle.
  struct UnsupportedSubscription {
    DynError error;
  };
  struct IdFilterCapacityExceeded {
    DynError error;
  };
  // `document_id` in its display form.
  struct TransactionTooLarge {
    std::string collection;
    std::string document_id;
  };
  // In declaration order.
  using Variant = std::variant<UnsatisfiableQuery, HardDatabaseLimitExceeded, UncompilableSubscription,
                               UnsupportedSubscription, IdFilterCapacityExceeded, TransactionTooLarge>;
};

// Why replication with this peer must stop until something changes locally.
class DisableRequired : public base::ErrorVariant<DisableRequiredKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  static DisableRequired uncompilable_permission(std::string collection, DynError e) {
    return UncompilableSubscription{UncompilableSubscription::Kind::Permission, std::move(collection), std::move(e)};
  }
  static DisableRequired uncompilable_query(std::string query, DynError e) {
    return UncompilableSubscription{UncompilableSubscription::Kind::Query, std::move(query), std::move(e)};
  }

  std::string_view variant_name() const noexcept;

  std::string message() const;
  std::string debug() const;
  // Only UnsupportedSubscription exposes a cause: the record error behind its fixed text.
  DynError source() const;

  friend bool operator==(const DisableRequired& a, const DisableRequired& b) {
    return a.index() == b.index() && a.message() == b.message();
  }
};

// A received update assumed a state of the local peer that is no longer current. The assumed and
// actual values are kept in their display forms; an actual epoch or session-sync marker is kept as
// its number too, for the receiver's decision whether a session sync must follow.
class OutdatedSessionStateAssumption {
 public:
  enum class Kind : std::uint8_t { LocalEpoch, LocalSubscriptions, LocalSessionBasis, UnconvertibleSubscriptionsHash };

  static OutdatedSessionStateAssumption local_epoch(std::string assumed, std::string actual,
                                                    std::optional<std::uint64_t> actual_value = std::nullopt) {
    return {Kind::LocalEpoch, std::move(assumed), std::move(actual), nullptr, actual_value};
  }
  static OutdatedSessionStateAssumption local_subscriptions(std::string assumed, std::string actual) {
    return {Kind::LocalSubscriptions, std::move(assumed), std::move(actual), nullptr};
  }
  static OutdatedSessionStateAssumption local_session_basis(std::string assumed, std::string actual,
                                                            std::optional<std::uint64_t> actual_value = std::nullopt) {
    return {Kind::LocalSessionBasis, std::move(assumed), std::move(actual), nullptr, actual_value};
  }
  static OutdatedSessionStateAssumption unconvertible_subscriptions_hash(DynError e) {
    return {Kind::UnconvertibleSubscriptionsHash, {}, {}, std::move(e)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& assumed() const noexcept { return assumed_; }
  const std::string& actual() const noexcept { return actual_; }
  // The actual local epoch, or the marker of the actual local session sync, when known.
  std::optional<std::uint64_t> actual_value() const noexcept { return actual_value_; }
  const DynError& error() const noexcept { return error_; }

  std::string message() const;
  std::string debug() const;

  friend bool operator==(const OutdatedSessionStateAssumption& a, const OutdatedSessionStateAssumption& b) {
    return a.kind_ == b.kind_ && a.message() == b.message();
  }

 private:
  OutdatedSessionStateAssumption(Kind k, std::string assumed, std::string actual, DynError e,
                                 std::optional<std::uint64_t> actual_value = std::nullopt)
      : kind_(k),
        assumed_(std::move(assumed)),
        actual_(std::move(actual)),
        error_(std::move(e)),
        actual_value_(actual_value) {}
  Kind kind_;
  std::string assumed_, actual_;
  DynError error_;
  std::optional<std::uint64_t> actual_value_;
};

enum class UpdateFileCreationInterrupted : std::uint8_t { AtomicityFailure, InitialDiffLimitExceeded };
std::string_view message(UpdateFileCreationInterrupted e) noexcept;
std::string_view debug_name(UpdateFileCreationInterrupted e) noexcept;

class Error {
 public:
  enum class Kind : std::uint8_t {
    ResetRequired,
    DisableRequired,
    BadUpdateFile,
    OutdatedSessionStateAssumption,
    UnexpectedFailure,
    UpdateFileCreationInterrupted,
  };

  Error(ResetRequired e) : kind_(Kind::ResetRequired), payload_(std::move(e)) {}
  Error(DisableRequired e) : kind_(Kind::DisableRequired), payload_(std::move(e)) {}
  Error(OutdatedSessionStateAssumption e) : kind_(Kind::OutdatedSessionStateAssumption), payload_(std::move(e)) {}
  Error(UpdateFileCreationInterrupted e) : kind_(Kind::UpdateFileCreationInterrupted), payload_(e) {}
  static Error bad_update_file(DynError e) { return Error(Kind::BadUpdateFile, std::move(e)); }
  static Error unexpected_failure(DynError e) { return Error(Kind::UnexpectedFailure, std::move(e)); }
  template <class E>
    requires(!std::is_convertible_v<E, DynError>)
  static Error unexpected_failure(E e) {
    return unexpected_failure(wrap(std::move(e)));
  }

  // The conversions that apply wherever a lower-level failure reaches doc-sync code.
  static Error from(store_backend::BackendError e);
  static Error from(blob_storage::BlobStoreError e);
  static Error from(store::error::Error e);
  static Error from(record::RecordError e);
  // Session metadata: an unreadable stored value resets, a full id filter disables.
  static Error from(store_backend::MetadataError e);
  static Error from(metadata::WriteTransactionError e);

  Kind kind() const noexcept { return kind_; }
  const ResetRequired* reset_required() const noexcept { return std::get_if<ResetRequired>(&payload_); }
  const DisableRequired* disable_required() const noexcept { return std::get_if<DisableRequired>(&payload_); }
  const OutdatedSessionStateAssumption* outdated_assumption() const noexcept {
    return std::get_if<OutdatedSessionStateAssumption>(&payload_);
  }
  const UpdateFileCreationInterrupted* interrupted() const noexcept {
    return std::get_if<UpdateFileCreationInterrupted>(&payload_);
  }
  // The wrapped error of BadUpdateFile and UnexpectedFailure.
  const DynError* wrapped() const noexcept { return std::get_if<DynError>(&payload_); }

  std::string message() const;
  std::string debug() const;
  DynError source() const;

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.message() == b.message(); }

 private:
  using Payload = std::variant<ResetRequired, DisableRequired, DynError, OutdatedSessionStateAssumption,
                               UpdateFileCreationInterrupted>;
  Error(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, Error>;

// Preparing to resume a stored session: either the session must be reset, or something else
// failed.
class PrepareResumeError {
 public:
  PrepareResumeError(ResetRequired e) : payload_(std::move(e)) {}
  static PrepareResumeError unexpected_failure(DynError e) { return PrepareResumeError(std::move(e)); }

  static PrepareResumeError from(store_backend::BackendError e);
  static PrepareResumeError from(blob_storage::BlobStoreError e);
  // Resuming cannot continue from an unreadable value or a full id filter: both reset.
  static PrepareResumeError from(store_backend::MetadataError e);
  static PrepareResumeError from(metadata::WriteTransactionError e);

  const ResetRequired* reset_required() const noexcept { return std::get_if<ResetRequired>(&payload_); }
  const DynError* unexpected() const noexcept { return std::get_if<DynError>(&payload_); }

  std::string message() const;
  std::string debug() const;
  DynError source() const;

 private:
  explicit PrepareResumeError(DynError e) : payload_(std::move(e)) {}
  std::variant<ResetRequired, DynError> payload_;
};

std::ostream& operator<<(std::ostream& os, const DisableRequired& e);
std::ostream& operator<<(std::ostream& os, const OutdatedSessionStateAssumption& e);
std::ostream& operator<<(std::ostream& os, const Error& e);
std::ostream& operator<<(std::ostream& os, const PrepareResumeError& e);

}  // namespace zelto::sync_docs::error
