/*
 * Maps each error kind to the fixed text that the transfer error counters use as a label, and
 * passes the message through as the readable form.
 */
#include "peer/transfer/peer/peer_error.h"

namespace zelto::peer::transfer {

std::string_view error_label(const PeerError& e) noexcept {
  using K = PeerError::Kind;
  switch (e.kind()) {
    case K::NonMonotonicLastDocLinkCommitId: return "nonmonotonic_doc_link_commit_id";
    case K::PeerAlreadyExists: return "peer_already_exists";
    case K::IncompleteAttachment: return "incomplete_attachment";
    case K::TokenNeverIssued: return "token_never_issued";
    case K::Database: return "database";
    case K::BlobStoreError: return "blob_store";
    case K::Hash: return "hash";
    case K::Spawn: return "spawn";
    case K::DataSyncDisabledBySystemParameter: return "data_sync_disabled_by_system_parameter";
    case K::AttachmentIdConversion: return "attachment_id_conversion";
    case K::Other: return "other";
  }
  // Reached only for a value outside the listed kinds; the switch has no default, so compilers can
  // warn about an unhandled new kind.
  return "other";
}

std::string error_text(const PeerError& e) { return e.message(); }

}  // namespace zelto::peer::transfer
