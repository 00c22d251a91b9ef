/*
 * Renders an attachment error as text, debug form and chain of causes, and puts context messages
 * in front of it. `message`, `debug` and `source` each visit the variant and answer by the
 * alternative it holds. `context` first turns the whole error into a PeerErrorCause, then sets a
 * ContextCause before it and returns the pair as an Other. Reading such an Other gives the context
 * text, and its source leads back to the wrapped error.
 */
#include "peer/attachments/model/error.h"

namespace zelto::peer::attachments {

namespace peer_error_detail {
namespace {

class ContextCause final : public Cause {
 public:
  ContextCause(std::string context, DynError inner) : context_(std::move(context)), inner_(std::move(inner)) {}
  std::string message() const override { return context_; }
  std::string debug() const override {
    return "Context { context: \"" + context_ + "\", source: " + sync_docs::error::debug_of(inner_) + " }";
  }
  // The pointer stays owned by `inner_`, so it is good only while this cause is alive.
  const Cause* source() const override { return inner_.get(); }

 private:
  std::string context_;
  DynError inner_;
};

// The whole error as a cause: its text, its debug form and its source.
class PeerErrorCause final : public Cause {
 public:
  // `source_` is built from `e_`, not from the moved-out parameter. Members are initialized in
  // declaration order, so `e_` has to stay declared first.
  explicit PeerErrorCause(AttachmentPeerError e) : e_(std::move(e)), source_(e_.source()) {}
  std::string message() const override { return e_.message(); }
  std::string debug() const override { return e_.debug(); }
  const Cause* source() const override { return source_.get(); }

 private:
  AttachmentPeerError e_;
  // Kept because AttachmentPeerError::source() hands out a DynError by value, while source() here
  // must return a plain pointer to something that outlives the call.
  DynError source_;
};

// Indexed by the numeric value of Kind, so the order must match the enum and the variant:
// Kind::Database is 4 and picks the fifth name. Add or move a kind in all three places together.
constexpr std::string_view kKindNames[] = {"NonMonotonicLastDocLinkCommitId",
                                           "PeerAlreadyExists",
                                           "IncompleteAttachment",
                                           "TokenNeverIssued",
                                           "Database",
                                           "BlobStoreError",
                                           "Hash",
                                           "Spawn",
                                           "DataSyncDisabledBySystemParameter",
                                           "AttachmentIdConversion",
                                           "Other"};

}  // namespace
}  // namespace peer_error_detail

DynError dyn_message(std::string message) { return sync_docs::error::dyn_error(std::move(message)); }

DynError with_context(DynError inner, std::string context) {
  return std::make_shared<peer_error_detail::ContextCause>(std::move(context), std::move(inner));
}

std::string_view to_string(AttachmentPeerError::Kind kind) noexcept { return peer_error_detail::kKindNames[static_cast<std::size_t>(kind)]; }

std::string_view AttachmentPeerError::variant_name() const noexcept { return to_string(kind()); }

AttachmentPeerError AttachmentPeerError::context(std::string context) const& {
  // `to_dyn` copies, so this error remains usable after the call.
  return Other{with_context(to_dyn(), std::move(context))};
}

AttachmentPeerError AttachmentPeerError::context(std::string context) && {
  // Moves this error into the cause instead of copying it; its value must not be relied on
  // afterwards.
  return Other{with_context(std::make_shared<peer_error_detail::PeerErrorCause>(std::move(*this)), std::move(context))};
}

AttachmentPeerError AttachmentPeerError::from_metadata(store_backend::MetadataError e) {
  // `backend` is a pointer obtained from `e`; the constructor takes its argument by value, so the
  // result owns a copy when `e` goes away.
  if (const auto* backend = e.backend_error()) return AttachmentPeerError(*backend);
  return Other{dyn_of(std::move(e))};
}

DynError AttachmentPeerError::to_dyn() const { return std::make_shared<peer_error_detail::PeerErrorCause>(*this); }

std::string AttachmentPeerError::message() const {
  // One overload per alternative; std::visit does not compile while a newly added alternative has
  // none.
  struct Visitor {
    std::string operator()(const NonMonotonicLastDocLinkCommitId& e) const {
      // The new value comes first, opposite to the field order: current 7 and new 3 read "New doc
      // link commit id 3 is less than current 7".
      return "New doc link commit id " + std::to_string(e.new_value) + " is less than current " +
             std::to_string(e.current);
    }
    std::string operator()(const PeerAlreadyExists& e) const {
      return "An AttachmentsPeer for remote `" + types::PrefixPeerId{e.peer}.to_string() + "` already exists";
    }
    std::string operator()(const IncompleteAttachment& e) const {
      return "Attempted to load the data from an incomplete attachment: " + e.id.to_string();
    }
    std::string operator()(const TokenNeverIssued& e) const {
      return "Token `" + std::to_string(e.token) + "` was never issued";
    }
    std::string operator()(const Database& e) const { return "Database error: " + e.error.message(); }
    std::string operator()(const BlobStoreError& e) const { return "BlobStore error: " + e.error.message(); }
    std::string operator()(const Hash& e) const { return "Error while calculating hash: " + e.error.message(); }
    std::string operator()(const Spawn& e) const { return "Error in task execution: " + e.error.message(); }
    std::string operator()(const DataSyncDisabledBySystemParameter&) const {
      return "Attachment blob sessions have been disabled by `DATA_SYNC_ENABLED = false` system parameter";
    }
    std::string operator()(const AttachmentIdConversion& e) const {
      return "Error in attachment ID conversion: " + e.error.message();
    }
    // No prefix here, so a context message reads exactly as it was given.
    std::string operator()(const Other& e) const { return sync_docs::error::message_of(e.error); }
  };
  return std::visit(Visitor{}, get());
}

std::string AttachmentPeerError::debug() const {
  struct Visitor {
    std::string operator()(const NonMonotonicLastDocLinkCommitId& e) const {
      return "NonMonotonicLastDocLinkCommitId { current: " + std::to_string(e.current) +
             ", new: " + std::to_string(e.new_value) + " }";
    }
    std::string operator()(const PeerAlreadyExists& e) const { return "PeerAlreadyExists(" + e.peer.debug() + ")"; }
    std::string operator()(const IncompleteAttachment& e) const { return "IncompleteAttachment(" + e.id.debug() + ")"; }
    std::string operator()(const TokenNeverIssued& e) const {
      return "TokenNeverIssued(" + std::to_string(e.token) + ")";
    }
    std::string operator()(const Database& e) const { return "Database(" + e.error.debug() + ")"; }
    std::string operator()(const BlobStoreError& e) const { return "BlobStoreError(" + dyn_of(e.error)->debug() + ")"; }
    std::string operator()(const Hash& e) const { return "Hash(" + e.error.debug() + ")"; }
    std::string operator()(const Spawn& e) const { return "Spawn(" + e.error.debug() + ")"; }
    std::string operator()(const DataSyncDisabledBySystemParameter&) const {
      return "DataSyncDisabledBySystemParameter";
    }
    std::string operator()(const AttachmentIdConversion& e) const {
      return "AttachmentIdConversion(" + e.error.debug() + ")";
    }
    std::string operator()(const Other& e) const { return "Other(" + sync_docs::error::debug_of(e.error) + ")"; }
  };
  return std::visit(Visitor{}, get());
}

DynError AttachmentPeerError::source() const {
  return std::visit(
      [](const auto& e) -> DynError {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, Other>) {
          // message() already shows the wrapped error's own text, so the chain goes on with what
          // lies behind it; returning `e.error` would tell the same text twice.
          return sync_docs::error::source_of(e.error);
        } else if constexpr (std::is_same_v<K, Database> || std::is_same_v<K, BlobStoreError> ||
                             std::is_same_v<K, Hash> || std::is_same_v<K, Spawn> ||
                             std::is_same_v<K, AttachmentIdConversion>) {
          // Wraps a fresh copy on each call, so the caller has to hold the returned DynError as
          // long as it uses pointers taken from it.
          return dyn_of(e.error);
        } else {
          return nullptr;
        }
      },
      get());
}

}  // namespace zelto::peer::attachments
