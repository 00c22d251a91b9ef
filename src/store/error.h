#pragma once
// The store error: every failure of store, transaction, collection and replication-store
// operations. Each variant has a fixed English message (message()), a debug form naming the
// variant and its fields (debug()), and, where it wraps another error, that error as its source.
// The C interface and replication read variant and message, so both are a contract.
#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "crdt/error.h"
#include "shutdown/until_shutdown.h"
#include "store/document_error.h"
#include "store_backend/error.h"
#include "store_backend/metadata.h"
#include "tlv/errors.h"
#include "types/ids/document_id.h"

namespace zelto::store::error {

// A dynamic error value: a message with an optional context and source.
using DynError = std::shared_ptr<const tlv::errors::Cause>;
// A dynamic error of just a message.
DynError dyn_error(std::string message);

// Invalid timeseries names.
class TsError {
 public:
  enum class Kind : std::uint8_t { InvalidInput, MissingPrefix };
  static TsError invalid_input(std::string name) { return TsError(Kind::InvalidInput, std::move(name)); }
  static TsError missing_prefix() { return TsError(Kind::MissingPrefix, {}); }
  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const TsError&, const TsError&) = default;

 private:
  TsError(Kind k, std::string n) : kind_(k), name_(std::move(n)) {}
  Kind kind_;
  std::string name_;
};

// A transaction id of a transaction registered in the store (version-4 UUID).
using Uuid = std::array<std::uint8_t, 16>;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string uuid_text(const Uuid& id);

class Error {
 public:
  // Variant order is the contract's numbering.
  enum class Kind : std::uint8_t {
    DatabaseError = 0,
    MetadataError = 1,
    InvalidCollectionName = 2,
    DocumentSizeLimitError = 3,
    TimeseriesError = 4,
    MigrationError = 5,
    CRDTDocumentError = 6,
    DocumentError = 7,
    SpecialActorIdError = 8,
    KeysLimitError = 9,
    UnsatisfiableQuery = 10,
    SyncScopeWrite = 11,
    HardLimitExceeded = 12,
    TransactionTooLarge = 13,
    AtomicityFailure = 14,
    NoReadTransactionFoundWithId = 15,
    NoWriteTransactionActive = 16,
    NoWriteTransactionFoundWithId = 17,
    UntilShutdownError = 18,
    ZeltoAlreadyShutDown = 19,
    OtherError = 20,
  };

  // Plain conversions from the wrapped errors.
  Error(store_backend::BackendError e) : Error(Kind::DatabaseError, Payload(std::move(e))) {}
  Error(store_backend::MetadataError e) : Error(Kind::MetadataError, Payload(std::move(e))) {}
  Error(TsError e) : Error(Kind::TimeseriesError, Payload(std::move(e))) {}
  Error(document::Error e) : Error(Kind::DocumentError, Payload(std::move(e))) {}
  Error(shutdown::UntilShutdownError e) : Error(Kind::UntilShutdownError, Payload(std::move(e))) {}

  static Error database(store_backend::BackendError e) { return Error(std::move(e)); }
  // The metadata error reported as a database failure (epoch reads and writes).
  static Error database_from_metadata(store_backend::MetadataError e) {
    return Error(Kind::DatabaseError, Payload(std::move(e)));
  }
  // The database error without a backend error behind it (e.g. "Epoch not initialized").
  static Error database_message(std::string message) { return Error(store_backend::BackendError::other(std::move(message))); }
  static Error metadata(store_backend::MetadataError e) { return Error(std::move(e)); }
  static Error invalid_collection_name(DynError e) { return Error(Kind::InvalidCollectionName, Payload(std::move(e))); }
  static Error document_size_limit(types::DocumentId id, std::uint64_t size, std::uint64_t limit) {
    return Error(Kind::DocumentSizeLimitError, Payload(SizeLimit{std::move(id), size, limit}));
  }
  static Error timeseries(TsError e) { return Error(std::move(e)); }
  static Error migration(DynError e) { return Error(Kind::MigrationError, Payload(std::move(e))); }
  static Error crdt_document(types::DocumentId id, crdt::Error source) {
    return Error(Kind::CRDTDocumentError, Payload(CrdtDoc{std::move(id), std::move(source)}));
  }
  static Error document(document::Error e) { return Error(std::move(e)); }
  static Error special_actor_id() { return Error(Kind::SpecialActorIdError, Payload(std::monostate{})); }
  static Error keys_limit(std::uint64_t given, std::uint64_t max) {
    return Error(Kind::KeysLimitError, Payload(std::pair<std::uint64_t, std::uint64_t>(given, max)));
  }
  static Error unsatisfiable_query(DynError e) { return Error(Kind::UnsatisfiableQuery, Payload(std::move(e))); }
  static Error sync_scope_write(DynError e) { return Error(Kind::SyncScopeWrite, Payload(std::move(e))); }
  static Error hard_limit_exceeded(DynError e) { return Error(Kind::HardLimitExceeded, Payload(std::move(e))); }
  static Error transaction_too_large(std::shared_ptr<const std::string> collection, types::DocumentId document_id) {
    return Error(Kind::TransactionTooLarge, Payload(TooLarge{std::move(collection), std::move(document_id)}));
  }
  static Error atomicity_failure() { return Error(Kind::AtomicityFailure, Payload(std::monostate{})); }
  static Error no_read_transaction_found_with_id(Uuid id) {
    return Error(Kind::NoReadTransactionFoundWithId, Payload(NoWrite{id, std::nullopt}));
  }
  static Error no_write_transaction_active() { return Error(Kind::NoWriteTransactionActive, Payload(std::monostate{})); }
  static Error no_write_transaction_found_with_id(Uuid provided_id, std::optional<Uuid> found_id) {
    return Error(Kind::NoWriteTransactionFoundWithId, Payload(NoWrite{provided_id, found_id}));
  }
  static Error until_shutdown(shutdown::UntilShutdownError e) { return Error(std::move(e)); }
  static Error already_shut_down() { return Error(Kind::ZeltoAlreadyShutDown, Payload(std::monostate{})); }
  static Error other(DynError e) { return Error(Kind::OtherError, Payload(std::move(e))); }

  Kind kind() const noexcept { return kind_; }
  // Payload access (null when the variant carries no such payload).
  const store_backend::BackendError* backend_error() const noexcept;
  const store_backend::MetadataError* metadata_error() const noexcept;
  const document::Error* document_error() const noexcept;
  const TsError* ts_error() const noexcept;
  const DynError* dyn() const noexcept;
  // The CRDT error of CRDTDocumentError.
  const crdt::Error* crdt_document_error() const noexcept;
  // The document id of CRDTDocumentError.
  const types::DocumentId* crdt_document_id() const noexcept;
  // The collection and the document of TransactionTooLarge.
  std::optional<std::pair<std::string_view, const types::DocumentId*>> too_large() const noexcept;
  // The size and the limit of DocumentSizeLimitError.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size_and_limit() const noexcept;

  std::string message() const;
  std::string debug() const;
  // What a log line may show: the message where it holds nothing of a user's documents (the
  // database's own failures, transaction ids, counts), else the kind alone, since the message
  // names a document id, a collection or a value.
  std::string log_text() const;
  // The wrapped error; OtherError passes its dynamic error's own source through.
  std::shared_ptr<const tlv::errors::Cause> source() const;

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.message() == b.message(); }

 private:
  struct SizeLimit {
    types::DocumentId id;
    std::uint64_t size, limit;
  };
  struct CrdtDoc {
    types::DocumentId id;
    crdt::Error source;
  };
  struct TooLarge {
    std::shared_ptr<const std::string> collection;
    types::DocumentId document_id;
  };
  struct NoWrite {
    Uuid provided_id;
    std::optional<Uuid> found_id;
  };
  using Payload = std::variant<std::monostate, store_backend::BackendError, store_backend::MetadataError,
                               DynError, SizeLimit, TsError, CrdtDoc, document::Error, std::pair<std::uint64_t, std::uint64_t>,
                               TooLarge, NoWrite, shutdown::UntilShutdownError>;
  Error(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);  // debug form (gtest)

template <class T>
using Result = std::expected<T, Error>;

}  // namespace zelto::store::error

template <>
struct fmt::formatter<zelto::store::error::Error> : fmt::formatter<std::string_view> {
  auto format(const zelto::store::error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
