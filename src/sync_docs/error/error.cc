/*
 * Translates errors of the store, the backend, the blob store, records and metadata into the
 * outcomes that replication acts on, and renders those as text. The `from` overloads choose the
 * outcome by the kind of the incoming error: reset the session, disable it, reject the update
 * file, try again, or report an unexpected failure. Lower errors are kept as shared `Cause`
 * objects, with small adapters here for record and metadata errors. Each outcome type has a
 * message for people and a debug form that names the variant, and the stream operators print the
 * debug form. A change to what a message includes should be weighed against `source()`, which
 * exposes the rest of the chain.
 */
#include "sync_docs/error/error.h"

#include <fmt/format.h>

#include "blob_storage/error.h"
#include "crdt/causal/summary.h"
#include "crdt/error.h"
#include "store/error.h"
#include "store_backend/error.h"
#include "store_backend/metadata.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/record/error.h"
#include "types/debug_text.h"
#include "types/ids/document_id.h"
#include "types/overloaded.h"

namespace zelto::sync_docs::error {

namespace {

using zelto::types::Overloaded;

// A record error as a cause whose own source is the record error's inner error.
class RecordCause final : public Cause {
 public:
  // `e` has been moved from by the time the body runs, so the inner error is read from `e_`. It is
  // copied into a cause of its own; without an inner error `source_` stays null and the chain ends
  // here.
  explicit RecordCause(record::RecordError e) : e_(std::move(e)) {
    if (const auto* inner = e_.source()) source_ = std::make_shared<InnerCause>(*inner);
  }
  std::string message() const override { return e_.message(); }
  std::string debug() const override { return e_.debug(); }
  // The pointer belongs to this object and is valid only as long as it lives.
  const Cause* source() const override { return source_.get(); }

 private:
  // The inner error holds just two ready texts, so this adapter hands them out and does not
  // override source().
  class InnerCause final : public Cause {
   public:
    explicit InnerCause(record::RecordError::Inner i) : i_(std::move(i)) {}
    std::string message() const override { return i_.message; }
    std::string debug() const override { return i_.debug; }

   private:
    record::RecordError::Inner i_;
  };
  record::RecordError e_;
  DynError source_;
};

// A metadata error as a cause whose own source is the backend or CBOR error it wraps.
class MetadataCause final : public Cause {
 public:
  // Looks for a backend error first and a CBOR error only if there is none, so one source at most
  // is kept. With neither, `source_` stays null.
  explicit MetadataCause(store_backend::MetadataError e) : e_(std::move(e)) {
    if (const auto* b = e_.backend_error()) {
      source_ = wrap(*b);
    } else if (const auto* c = e_.cbor_error()) {
      source_ = std::make_shared<CborCause>(*c);
    }
  }
  std::string message() const override { return e_.message(); }
  std::string debug() const override { return e_.debug(); }
  const Cause* source() const override { return source_.get(); }
  const store_backend::MetadataError& get() const noexcept { return e_; }

 private:
  // Lets a plain CBOR error, which is copied in, take part in a chain of causes.
  class CborCause final : public Cause {
   public:
    explicit CborCause(cbor::Error e) : e_(std::move(e)) {}
    std::string message() const override { return e_.message; }
    std::string debug() const override { return e_.debug_string(); }

   private:
    cbor::Error e_;
  };
  store_backend::MetadataError e_;
  DynError source_;
};

// Used by both MetadataError conversions below, so that Error and PrepareResumeError carry the
// same kind of cause.
DynError metadata_cause(store_backend::MetadataError e) { return std::make_shared<MetadataCause>(std::move(e)); }

}  // namespace

// ------------------------------------------------------------------------- DisableRequired

std::string_view DisableRequired::variant_name() const noexcept {
  using D = DisableRequired;
  using SV = std::string_view;
  // There is no catch-all handler, so a new alternative does not compile until it is named here.
  // The handlers return string_view because std::visit needs one common return type; the views
  // point at literals and do not expire.
  return std::visit(Overloaded{
                        [](const D::UnsatisfiableQuery&) { return SV("UnsatisfiableQuery"); },
                        [](const D::HardDatabaseLimitExceeded&) { return SV("HardDatabaseLimitExceeded"); },
                        [](const D::UncompilableSubscription&) { return SV("UncompilableSubscription"); },
                        [](const D::UnsupportedSubscription&) { return SV("UnsupportedSubscription"); },
                        [](const D::IdFilterCapacityExceeded&) { return SV("IdFilterCapacityExceeded"); },
                        [](const D::TransactionTooLarge&) { return SV("TransactionTooLarge"); },
                    },
                    get());
}

// Most variants put the wrapped error's text into the message. UnsupportedSubscription gives a
// fixed text instead, and its error is reached through source().
std::string DisableRequired::message() const {
  using D = DisableRequired;
  return std::visit(
      Overloaded{
          [](const D::UnsatisfiableQuery& v) { return "Unsatisfiable query: " + message_of(v.error); },
          [](const D::HardDatabaseLimitExceeded& v) { return "Hard database limit exceeded: " + message_of(v.error); },
          [](const D::UncompilableSubscription& v) {
            // `subject` holds a collection name for Permission and the query text otherwise. With
            // the subject "cars", the first reads "unable to compile permissions for cars: ...",
            // the second puts it in quotes: unable to compile query "cars": ...
            return v.kind == D::UncompilableSubscription::Kind::Permission
                       ? "unable to compile permissions for " + v.subject + ": " + message_of(v.error)
                       : "unable to compile query \"" + v.subject + "\": " + message_of(v.error);
          },
          [](const D::UnsupportedSubscription&) {
            // Made a std::string explicitly, because the other handlers return one and std::visit
            // does not accept differing return types.
            return std::string("ZQL subscription query is not supported in this peer version");
          },
          [](const D::IdFilterCapacityExceeded& v) { return message_of(v.error); },
          [](const D::TransactionTooLarge& v) {
            return "Transaction too large: collection=" + v.collection + ", document_id=" + v.document_id;
          },
      },
      get());
}

std::string DisableRequired::debug() const {
  using D = DisableRequired;
  // Kept as a local string because the `wrapped` helper and the handlers capture it by reference;
  // they all run before this method returns.
  const std::string name(variant_name());
  auto wrapped = [&name](const DynError& e) { return name + "(" + debug_of(e) + ")"; };
  return std::visit(
      Overloaded{
          [&](const D::UnsatisfiableQuery& v) { return wrapped(v.error); },
          [&](const D::HardDatabaseLimitExceeded& v) { return wrapped(v.error); },
          [&](const D::UncompilableSubscription& v) {
            const bool permission = v.kind == D::UncompilableSubscription::Kind::Permission;
            // The doubled braces are fmt escapes for single ones. A permission error on the
            // subject "cars" gives the shape UncompilableSubscription(Permission { collection:
            // "cars", error: ... }).
            return fmt::format("{}({} {{ {}: {}, error: {} }})", name, permission ? "Permission" : "Query",
                               permission ? "collection" : "query", types::debug_quote(v.subject), debug_of(v.error));
          },
          [&](const D::UnsupportedSubscription& v) { return wrapped(v.error); },
          [&](const D::IdFilterCapacityExceeded& v) { return wrapped(v.error); },
          [&](const D::TransactionTooLarge& v) {
            // The collection goes through debug_quote, while the document id is already text and
            // is printed as it is.
            return fmt::format("{} {{ collection: {}, document_id: {} }}", name, types::debug_quote(v.collection),
                               v.document_id);
          },
      },
      get());
}

// Only UnsupportedSubscription has a source, since its message leaves the error out. The other
// variants return null: their messages already contain the wrapped error's text, or, for
// TransactionTooLarge, there is no wrapped error.
DynError DisableRequired::source() const {
  if (auto* v = get_if<UnsupportedSubscription>()) return v->error;
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const DisableRequired& e) { return os << e.debug(); }

// ------------------------------------------------------------------------- OutdatedSessionStateAssumption

std::string OutdatedSessionStateAssumption::message() const {
  // The first three kinds use `assumed_` and `actual_`; the last uses only `error_`. A new kind
  // has to state which of these fields it fills, and needs a case both here and in debug().
  switch (kind_) {
    case Kind::LocalEpoch:
      return "The received update was based on an outdated assumption of the local epoch - assumed local: " +
             assumed_ + ", actual local: " + actual_;
    case Kind::LocalSubscriptions:
      return "The received update was based on an outdated assumption of the local subscriptions - assumed local: " +
             assumed_ + ", actual local: " + actual_;
    case Kind::LocalSessionBasis:
      return "The received update was based on an outdated assumption of the local session basis - assumed local "
             "session sync: " +
             assumed_ + ", actual local session sync: " + actual_;
    case Kind::UnconvertibleSubscriptionsHash:
      return "The received update was based on an assumed subscriptions hash, but the local subscriptions cannot be "
             "converted into a record hash. A new update is expected to stipulate the assumed basis using an "
             "AssumedRecipientBasis record. " +
             message_of(error_);
  }
  // Reached only if `kind_` holds a value outside the cases above; the result is then an empty
  // string.
  return {};
}

std::string OutdatedSessionStateAssumption::debug() const {
  switch (kind_) {
    case Kind::LocalEpoch: return fmt::format("LocalEpoch {{ assumed: {}, actual: {} }}", assumed_, actual_);
    case Kind::LocalSubscriptions:
      return fmt::format("LocalSubscriptions {{ assumed: {}, actual: {} }}", assumed_, actual_);
    case Kind::LocalSessionBasis:
      return fmt::format("LocalSessionBasis {{ assumed: {}, actual: {} }}", assumed_, actual_);
    case Kind::UnconvertibleSubscriptionsHash: return "UnconvertibleSubscriptionsHash(" + debug_of(error_) + ")";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const OutdatedSessionStateAssumption& e) { return os << e.debug(); }

// ------------------------------------------------------------------------- UpdateFileCreationInterrupted

std::string_view message(UpdateFileCreationInterrupted e) noexcept {
  // Error::message() and Error::source() both build on this text, so a change here shows in both.
  switch (e) {
    case UpdateFileCreationInterrupted::AtomicityFailure:
      return "The store could not maintain atomicity guarantees for the current transaction";
    case UpdateFileCreationInterrupted::InitialDiffLimitExceeded:
      return "The diff count limit for an initial update was exceeded";
  }
  return {};
}

std::string_view debug_name(UpdateFileCreationInterrupted e) noexcept {
  // A two-way choice: whatever is not AtomicityFailure is named InitialDiffLimitExceeded. A third
  // enumerator would need a branch of its own.
  return e == UpdateFileCreationInterrupted::AtomicityFailure ? "AtomicityFailure" : "InitialDiffLimitExceeded";
}

// ------------------------------------------------------------------------- Error

Error Error::from(store_backend::BackendError e) { return unexpected_failure(wrap(std::move(e))); }

Error Error::from(blob_storage::BlobStoreError e) { return unexpected_failure(wrap(std::move(e))); }

Error Error::from(store::error::Error e) {
  using K = store::error::Error::Kind;
  // Each case returns only if the details it needs are present. Otherwise it breaks out to the
  // end, where the error is kept whole as an unexpected failure, so no error is lost for lack of
  // details.
  switch (e.kind()) {
    case K::CRDTDocumentError: {
      const crdt::Error* c = e.crdt_document_error();
      const types::DocumentId* id = e.crdt_document_id();
      if (c != nullptr && id != nullptr) {
        // A reset is asked for only when the CRDT error carries both reference summaries and the
        // document id is known. Other CRDT document errors count as unexpected failures.
        if (auto summaries = c->reference_summaries()) {
          return ResetRequired::invalid_reference_diff(*id, *summaries->first, *summaries->second);
        }
      }
      break;
    }
    case K::UnsatisfiableQuery:
      if (const auto* d = e.dyn()) return DisableRequired(DisableRequired::UnsatisfiableQuery{*d});
      break;
    case K::HardLimitExceeded:
      if (const auto* d = e.dyn()) return DisableRequired(DisableRequired::HardDatabaseLimitExceeded{*d});
      break;
    case K::TransactionTooLarge:
      if (auto t = e.too_large()) {
        // Copies the collection name and renders the id as text, so the result holds nothing that
        // points into `e`.
        return DisableRequired(DisableRequired::TransactionTooLarge{std::string(t->first), t->second->to_string()});
      }
      break;
    // Becomes the "Try again" outcome rather than a failure. It carries just the enumerator, so
    // the details of the store error are dropped.
    case K::AtomicityFailure: return UpdateFileCreationInterrupted::AtomicityFailure;
    default: break;
  }
  // The only place where `e` is moved from; the pointers taken in the cases above look into it and
  // must not be used after this.
  return unexpected_failure(wrap(std::move(e)));
}

Error Error::from(record::RecordError e) {
  using K = record::RecordError::Kind;
  // The kinds are listed without a default, so that a compiler with switch warnings on points out
  // a new kind. Without a case, it would be blamed on the update file by the return below.
  switch (e.kind()) {
    case K::UnsupportedSubscriptionError:
      // An unsupported subscription disables replication rather than marking the file as bad. The
      // whole record error is kept as the cause, with its inner error below it.
      return DisableRequired(DisableRequired::UnsupportedSubscription{std::make_shared<RecordCause>(std::move(e))});
    case K::PoisonedWriter: return unexpected_failure(std::make_shared<RecordCause>(std::move(e)));
    case K::IoError:
    case K::IncompatibleError:
    case K::DeserializationError:
    case K::SerializationError: break;
  }
  // I/O, incompatibility, deserialization and serialization errors all end here as a bad update
  // file.
  return bad_update_file(std::make_shared<RecordCause>(std::move(e)));
}

Error Error::from(store_backend::MetadataError e) {
  // Metadata that cannot be decoded leads to a reset; other metadata errors, such as those of the
  // backend, are unexpected failures. The kind is read before `e` is moved into the cause.
  if (e.kind() == store_backend::MetadataError::Kind::Deserialization) {
    return ResetRequired::malformed_metadata(metadata_cause(std::move(e)));
  }
  return unexpected_failure(metadata_cause(std::move(e)));
}

Error Error::from(metadata::WriteTransactionError e) {
  // A full id filter disables replication here, while the same error gives a reset in
  // PrepareResumeError::from.
  if (const auto* full = e.filter_full()) {
    return DisableRequired(DisableRequired::IdFilterCapacityExceeded{dyn_error(full->message)});
  }
  // Passes a copy to the MetadataError overload, so undecodable metadata met inside a write
  // transaction also ends as a reset.
  if (const auto* m = e.metadata()) return from(*m);
  return unexpected_failure(dyn_error(e.message()));
}

std::string Error::message() const {
  // `kind_` has to agree with the alternative held in `payload_`, or std::get throws
  // std::bad_variant_access. The payload type alone is not enough to choose the text:
  // BadUpdateFile and UnexpectedFailure both hold a DynError.
  switch (kind_) {
    case Kind::ResetRequired: return "Replication reset required: " + std::get<ResetRequired>(payload_).message();
    case Kind::DisableRequired:
      return "Replication must transition to Disabled state: " + std::get<DisableRequired>(payload_).message();
    case Kind::BadUpdateFile: return "The received update file was bad: " + message_of(std::get<DynError>(payload_));
    case Kind::OutdatedSessionStateAssumption: return std::get<OutdatedSessionStateAssumption>(payload_).message();
    case Kind::UnexpectedFailure: return "Unexpected failure occurred: " + message_of(std::get<DynError>(payload_));
    case Kind::UpdateFileCreationInterrupted:
      // The qualifier is needed: inside this class, a plain `message` finds the member function,
      // which hides the free function of that name.
      return "The operation could not be completed. Try again: " +
             std::string(error::message(std::get<UpdateFileCreationInterrupted>(payload_)));
  }
  return {};
}

std::string Error::debug() const {
  // Nests the payload's own debug text, for example
  // UpdateFileCreationInterrupted(AtomicityFailure).
  switch (kind_) {
    case Kind::ResetRequired: return "ResetRequired(" + std::get<ResetRequired>(payload_).debug() + ")";
    case Kind::DisableRequired: return "DisableRequired(" + std::get<DisableRequired>(payload_).debug() + ")";
    case Kind::BadUpdateFile: return "BadUpdateFile(" + debug_of(std::get<DynError>(payload_)) + ")";
    case Kind::OutdatedSessionStateAssumption:
      return "OutdatedSessionStateAssumption(" + std::get<OutdatedSessionStateAssumption>(payload_).debug() + ")";
    case Kind::UnexpectedFailure: return "UnexpectedFailure(" + debug_of(std::get<DynError>(payload_)) + ")";
    case Kind::UpdateFileCreationInterrupted:
      return "UpdateFileCreationInterrupted(" +
             std::string(debug_name(std::get<UpdateFileCreationInterrupted>(payload_))) + ")";
  }
  return {};
}

DynError Error::source() const {
  switch (kind_) {
    // The reset error itself becomes the next link of the chain, although message() already
    // includes its text.
    case Kind::ResetRequired: return wrap(std::get<ResetRequired>(payload_));
    case Kind::DisableRequired: return wrap(std::get<DisableRequired>(payload_));
    // Goes past the payload to the cause beneath it, since the payload's own text is already in
    // message(). For a record error that is its inner error, if it has one.
    case Kind::BadUpdateFile: return source_of(std::get<DynError>(payload_));
    case Kind::UpdateFileCreationInterrupted: {
      auto e = std::get<UpdateFileCreationInterrupted>(payload_);
      // An enumerator is not a Cause, so its text is wrapped in a new one on each call.
      return dyn_error(std::string(error::message(e)));
    }
    case Kind::OutdatedSessionStateAssumption:
    // The chain ends here even though UnexpectedFailure holds a cause; that cause is visible only
    // through message() and debug().
    case Kind::UnexpectedFailure: return nullptr;
  }
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.debug(); }

// ------------------------------------------------------------------------- PrepareResumeError

PrepareResumeError PrepareResumeError::from(store_backend::BackendError e) {
  return unexpected_failure(wrap(std::move(e)));
}

PrepareResumeError PrepareResumeError::from(blob_storage::BlobStoreError e) {
  return unexpected_failure(wrap(std::move(e)));
}

PrepareResumeError PrepareResumeError::from(store_backend::MetadataError e) {
  // The same split as in Error::from: only undecodable metadata asks for a reset.
  if (e.kind() == store_backend::MetadataError::Kind::Deserialization) {
    return PrepareResumeError(ResetRequired::malformed_metadata(metadata_cause(std::move(e))));
  }
  return unexpected_failure(metadata_cause(std::move(e)));
}

PrepareResumeError PrepareResumeError::from(metadata::WriteTransactionError e) {
  if (const auto* full = e.filter_full()) {
    // This type knows two outcomes, a required reset and an unexpected failure, and has none for
    // disabling. A full id filter is therefore reported as an irrecoverable session.
    return PrepareResumeError(ResetRequired::irrecoverable_session(dyn_error(full->message)));
  }
  if (const auto* m = e.metadata()) return from(*m);
  return unexpected_failure(dyn_error(e.message()));
}

std::string PrepareResumeError::message() const {
  // Passes the text on without a prefix, unlike Error::message(), which would put "Replication
  // reset required: " before it.
  if (auto* r = reset_required()) return r->message();
  // A null reset_required() means that the payload is the DynError, so this std::get relies on
  // there being no third alternative.
  return message_of(std::get<DynError>(payload_));
}

std::string PrepareResumeError::debug() const {
  if (auto* r = reset_required()) return "ResetRequired(" + r->debug() + ")";
  return "UnexpectedFailure(" + debug_of(std::get<DynError>(payload_)) + ")";
}

DynError PrepareResumeError::source() const {
  // Message() shows the text of the reset error itself, so the chain starts one level below it.
  // Error::source() differs: it returns the reset error first.
  if (auto* r = reset_required()) return r->source();
  return source_of(std::get<DynError>(payload_));
}

std::ostream& operator<<(std::ostream& os, const PrepareResumeError& e) { return os << e.debug(); }

}  // namespace zelto::sync_docs::error
