/*
 * Turns a store error into text and a chain of causes. An Error is a kind plus a variant payload;
 * the switch on the kind decides which payload alternative to read, and the result is a full
 * message, a reduced log text, a debug form or the wrapped cause. The typed accessors look only at
 * the payload and give null or nullopt when it holds something else. Kind and payload must
 * therefore stay paired as the factories in the header pair them, because the switches read the
 * payload without a fallback.
 */
#include "store/error.h"
#include "types/ids/uuid.h"

#include <fmt/format.h>

namespace zelto::store::error {

namespace {

using Cause = tlv::errors::Cause;

// Wraps a concrete error in a newly allocated cause on each call, so two calls to source() on the
// same error can return different pointers. Compare causes by content, not by address.
template <class E>
std::shared_ptr<const Cause> cause_of(const E& e) {
  return std::make_shared<tlv::errors::CauseOf<E>>(e);
}

// Puts the text in double quotes and a backslash before each quote or backslash: the three
// characters a"b become "a\"b". Other characters, line breaks included, pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// A DynError may be null, since the factories accept one unchecked. The message then becomes empty
// and the debug form None, so a migration error built from null reads "Migration error: " and
// "MigrationError(None)".
std::string dyn_message(const DynError& e) { return e ? e->message() : std::string(); }
std::string dyn_debug(const DynError& e) { return e ? e->debug() : std::string("None"); }

// The debug form of an optional UUID: None, or Some(<hyphenated>).
std::string optional_uuid_debug(const std::optional<Uuid>& id) {
  return id ? fmt::format("Some({})", uuid_text(*id)) : std::string("None");
}

// A non-owning view of a cause that lives inside a shared dynamic error (OtherError's source).
class BorrowedCause final : public Cause {
 public:
  // The inner pointer must not be null, as the overrides dereference it unchecked; Error::source()
  // tests it before building this object. It must also belong to the owner, or holding the owner
  // would not keep it alive.
  BorrowedCause(DynError owner, const Cause* inner) : owner_(std::move(owner)), inner_(inner) {}
  std::string message() const override { return inner_->message(); }
  std::string debug() const override { return inner_->debug(); }
  const Cause* source() const override { return inner_->source(); }

 private:
  // Never read, but needed: this reference keeps the dynamic error alive, and with it the cause
  // that inner_ points into, even after the Error that produced it is gone.
  DynError owner_;
  const Cause* inner_;
};

}  // namespace

DynError dyn_error(std::string message) { return std::make_shared<tlv::errors::MessageCause>(std::move(message)); }

std::string TsError::message() const {
  if (kind_ == Kind::InvalidInput) return "Timeseries Error: Invalid timeseries name " + name_;
  return "Timeseries is missing required prefix $TS_";
}

// The name appears only for InvalidInput and is escaped by quoted(), whereas message() appends it
// raw. For MissingPrefix the factory leaves the name empty, so neither form prints it.
std::string TsError::debug() const {
  if (kind_ == Kind::InvalidInput) return "InvalidInput(" + quoted(name_) + ")";
  return "MissingPrefix";
}

std::string uuid_text(const Uuid& id) {
  return types::uuid_text(id);
}

// The returned pointer refers into this Error's payload, as with the other pointer accessors here.
// It dangles once the Error is destroyed or assigned over.
const crdt::Error* Error::crdt_document_error() const noexcept {
  auto* p = std::get_if<CrdtDoc>(&payload_);
  return p != nullptr ? &p->source : nullptr;
}

const types::DocumentId* Error::crdt_document_id() const noexcept {
  auto* p = std::get_if<CrdtDoc>(&payload_);
  return p != nullptr ? &p->id : nullptr;
}

std::optional<std::pair<std::string_view, const types::DocumentId*>> Error::too_large() const noexcept {
  auto* p = std::get_if<TooLarge>(&payload_);
  if (p == nullptr) return std::nullopt;
  // A null collection gives an empty view, so a caller can't tell it from a collection with an
  // empty name. The view refers to the shared string and doesn't extend its life.
  return std::pair(p->collection ? std::string_view(*p->collection) : std::string_view(), &p->document_id);
}

// Answers for the document size limit only. KeysLimitError also carries two numbers, but in a
// different payload type, so it yields nullopt here.
std::optional<std::pair<std::uint64_t, std::uint64_t>> Error::size_and_limit() const noexcept {
  auto* p = std::get_if<SizeLimit>(&payload_);
  if (p == nullptr) return std::nullopt;
  return std::pair(p->size, p->limit);
}

// Null for a DatabaseError made by database_from_metadata(), so the kind alone doesn't prove that
// a backend error is present.
const store_backend::BackendError* Error::backend_error() const noexcept {
  return std::get_if<store_backend::BackendError>(&payload_);
}
// Non-null for a MetadataError and also for a DatabaseError built from metadata; check kind() to
// tell the two apart.
const store_backend::MetadataError* Error::metadata_error() const noexcept {
  return std::get_if<store_backend::MetadataError>(&payload_);
}
const document::Error* Error::document_error() const noexcept { return std::get_if<document::Error>(&payload_); }
const TsError* Error::ts_error() const noexcept { return std::get_if<TsError>(&payload_); }
// There are two levels of null: the outer pointer is null when the payload is not a dynamic error,
// while the DynError it points to may itself be null.
const DynError* Error::dyn() const noexcept { return std::get_if<DynError>(&payload_); }

// Equality of two Errors compares kind and this text, so a change of wording or of the values
// shown also changes which errors compare equal.
std::string Error::message() const {
  switch (kind_) {
    case Kind::DatabaseError:
      // DatabaseError is the one kind with two possible payloads. The backend error is tried
      // first; otherwise the payload must be the metadata error, and std::get throws if it is
      // neither.
      if (auto* b = backend_error()) return "Database error: " + b->message();
      return "Database error: " + std::get<store_backend::MetadataError>(payload_).message();
    case Kind::MetadataError: return "Metadata error: " + metadata_error()->message();
    case Kind::InvalidCollectionName: return "Invalid collection name: " + dyn_message(*dyn());
    case Kind::DocumentSizeLimitError: {
      const auto& p = std::get<SizeLimit>(payload_);
      return fmt::format("Document `_id = {}` size is {} bytes and exceeds limit of {} bytes", p.id.to_string(), p.size,
                         p.limit);
    }
    case Kind::TimeseriesError: return "Timeseries error: " + ts_error()->message();
    case Kind::MigrationError: return "Migration error: " + dyn_message(*dyn());
    case Kind::CRDTDocumentError: {
      const auto& p = std::get<CrdtDoc>(payload_);
      return fmt::format("Document CRDT error for document {}: {}", p.id.to_string(), p.source.message());
    }
    case Kind::DocumentError: return "Document error: " + document_error()->message();
    case Kind::SpecialActorIdError: return "Unable to create special ActorId";
    case Kind::KeysLimitError: {
      const auto& p = std::get<std::pair<std::uint64_t, std::uint64_t>>(payload_);
      // The given count comes first, then the maximum: keys_limit(120, 100) ends in "120/100".
      return fmt::format("Exceeded maximum number of keys for by_ids methods: {}/{}", p.first, p.second);
    }
    case Kind::UnsatisfiableQuery: return "Unsatisfiable query: " + dyn_message(*dyn());
    case Kind::SyncScopeWrite: return "Unable to set sync scope: " + dyn_message(*dyn());
    case Kind::HardLimitExceeded: return "Hard limit exceeded: " + dyn_message(*dyn());
    case Kind::TransactionTooLarge: {
      const auto& p = std::get<TooLarge>(payload_);
      return fmt::format("Transaction too large: collection={}, document_id={}", p.collection ? *p.collection : "",
                         p.document_id.to_string());
    }
    case Kind::AtomicityFailure:
      return "The store implementation could not maintain atomicity guarantees for the current transaction. The "
             "transaction must be retried";
    case Kind::NoReadTransactionFoundWithId:
      // Read and write lookups share the NoWrite payload. For reads found_id is always empty, so
      // only the provided id is printed.
      return "No read transaction found with provided id: " + uuid_text(std::get<NoWrite>(payload_).provided_id);
    case Kind::NoWriteTransactionActive: return "No active write transaction";
    case Kind::NoWriteTransactionFoundWithId: {
      const auto& p = std::get<NoWrite>(payload_);
      return fmt::format("No active write transaction found with id {}. Active write transaction id: {}",
                         uuid_text(p.provided_id), optional_uuid_debug(p.found_id));
    }
    case Kind::UntilShutdownError: return std::get<shutdown::UntilShutdownError>(payload_).message();
    case Kind::ZeltoAlreadyShutDown: return "Zelto already shut down";
    case Kind::OtherError: return dyn_message(*dyn());
  }
  // Reached only if kind_ holds a value outside the enumeration. Without a default label,
  // compilers that warn about unhandled enumerators can point out a kind added later.
  return {};
}

// A new kind must be placed deliberately: in the first group its whole message reaches the log,
// further down only its name or chosen details.
std::string Error::log_text() const {
  switch (kind_) {
    case Kind::DatabaseError:
    case Kind::MetadataError:
    case Kind::SpecialActorIdError:
    case Kind::KeysLimitError:
    case Kind::AtomicityFailure:
    case Kind::NoReadTransactionFoundWithId:
    case Kind::NoWriteTransactionActive:
    case Kind::NoWriteTransactionFoundWithId:
    case Kind::UntilShutdownError:
    case Kind::ZeltoAlreadyShutDown: return message();
    case Kind::DocumentSizeLimitError: {
      const auto& p = std::get<SizeLimit>(payload_);
      // Leaves out the document id that message() includes and keeps the two numbers.
      return fmt::format("Document size is {} bytes and exceeds limit of {} bytes", p.size, p.limit);
    }
    case Kind::InvalidCollectionName: return "InvalidCollectionName";
    case Kind::TimeseriesError: return "TimeseriesError";
    case Kind::MigrationError: return "MigrationError";
    case Kind::CRDTDocumentError:
      // Logs only the name of the CRDT error's kind, neither its message nor the document id.
      return fmt::format("CRDTDocumentError({})", crdt::error_kind_name(std::get<CrdtDoc>(payload_).source.kind()));
    case Kind::DocumentError: return "DocumentError(" + document_error()->log_text() + ")";
    case Kind::UnsatisfiableQuery: return "UnsatisfiableQuery";
    case Kind::SyncScopeWrite: return "SyncScopeWrite";
    case Kind::HardLimitExceeded: return "HardLimitExceeded";
    case Kind::TransactionTooLarge: return "TransactionTooLarge";
    case Kind::OtherError: return "OtherError";
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::DatabaseError:
      if (auto* b = backend_error()) return "DatabaseError(" + b->debug() + ")";
      return "DatabaseError(" + std::get<store_backend::MetadataError>(payload_).debug() + ")";
    case Kind::MetadataError: return "MetadataError(" + metadata_error()->debug() + ")";
    case Kind::InvalidCollectionName: return "InvalidCollectionName(" + dyn_debug(*dyn()) + ")";
    case Kind::DocumentSizeLimitError: {
      const auto& p = std::get<SizeLimit>(payload_);
      // Doubled braces are fmt's escape for literal ones, so the output looks like
      // "DocumentSizeLimitError { id: ..., size: 300, limit: 256 }".
      return fmt::format("DocumentSizeLimitError {{ id: {}, size: {}, limit: {} }}", p.id.debug(), p.size, p.limit);
    }
    case Kind::TimeseriesError: return "TimeseriesError(" + ts_error()->debug() + ")";
    case Kind::MigrationError: return "MigrationError(" + dyn_debug(*dyn()) + ")";
    case Kind::CRDTDocumentError: {
      const auto& p = std::get<CrdtDoc>(payload_);
      return fmt::format("CRDTDocumentError {{ id: {}, source: {} }}", p.id.debug(), p.source.debug());
    }
    case Kind::DocumentError: return "DocumentError(" + document_error()->debug() + ")";
    case Kind::SpecialActorIdError: return "SpecialActorIdError";
    case Kind::KeysLimitError: {
      const auto& p = std::get<std::pair<std::uint64_t, std::uint64_t>>(payload_);
      return fmt::format("KeysLimitError({}, {})", p.first, p.second);
    }
    case Kind::UnsatisfiableQuery: return "UnsatisfiableQuery(" + dyn_debug(*dyn()) + ")";
    case Kind::SyncScopeWrite: return "SyncScopeWrite(" + dyn_debug(*dyn()) + ")";
    case Kind::HardLimitExceeded: return "HardLimitExceeded(" + dyn_debug(*dyn()) + ")";
    case Kind::TransactionTooLarge: {
      const auto& p = std::get<TooLarge>(payload_);
      // A null collection prints as a pair of empty quotes, the same as an empty name.
      return fmt::format("TransactionTooLarge {{ collection: {}, document_id: {} }}",
                         quoted(p.collection ? *p.collection : ""), p.document_id.debug());
    }
    case Kind::AtomicityFailure: return "AtomicityFailure";
    case Kind::NoReadTransactionFoundWithId:
      return "NoReadTransactionFoundWithId(" + uuid_text(std::get<NoWrite>(payload_).provided_id) + ")";
    case Kind::NoWriteTransactionActive: return "NoWriteTransactionActive";
    case Kind::NoWriteTransactionFoundWithId: {
      const auto& p = std::get<NoWrite>(payload_);
      return fmt::format("NoWriteTransactionFoundWithId {{ provided_id: {}, found_id: {} }}", uuid_text(p.provided_id),
                         optional_uuid_debug(p.found_id));
    }
    case Kind::UntilShutdownError:
      return "UntilShutdownError(" + std::get<shutdown::UntilShutdownError>(payload_).debug_string() + ")";
    case Kind::ZeltoAlreadyShutDown: return "ZeltoAlreadyShutDown";
    case Kind::OtherError: return "OtherError(" + dyn_debug(*dyn()) + ")";
  }
  return {};
}

std::shared_ptr<const Cause> Error::source() const {
  switch (kind_) {
    case Kind::DatabaseError:
      if (auto* b = backend_error()) return cause_of(*b);
      return cause_of(std::get<store_backend::MetadataError>(payload_));
    case Kind::MetadataError: return cause_of(*metadata_error());
    case Kind::InvalidCollectionName:
    case Kind::MigrationError:
    case Kind::UnsatisfiableQuery:
    case Kind::SyncScopeWrite:
    // Hands out the stored pointer itself, sharing ownership rather than wrapping it again. It is
    // null if the error was built from a null DynError.
    case Kind::HardLimitExceeded: return *dyn();
    case Kind::TimeseriesError: return cause_of(*ts_error());
    case Kind::CRDTDocumentError: return cause_of(std::get<CrdtDoc>(payload_).source);
    case Kind::DocumentError: return cause_of(*document_error());
    case Kind::OtherError: {
      const auto& e = *dyn();
      // The message of OtherError already is the dynamic error's own text, so returning that error
      // as the source would repeat it in a printed chain. Its source is returned instead, or null
      // if there is none.
      if (!e || !e->source()) return nullptr;
      return std::make_shared<BorrowedCause>(e, e->source());
    }
    // Unlike the switches above, this one has a default, so a new kind that wraps an error
    // silently reports no source until it gets a case.
    default: return nullptr;
  }
}

// Streams print the debug form, while the fmt formatter in the header prints message(), so the
// same error reads differently through each.
std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.debug(); }

}  // namespace zelto::store::error
