#pragma once
// The one error of the attachment store and of attachment transfer. It stays on this peer: what
// goes to a remote peer is only the error kind of a transfer message.
//
// A failure that needs its story told (which attachment, which step) is an `Other` holding a
// dynamic error with context messages: `with_context` puts a message in front of a cause, and
// the error's text is the outermost message while the causes stay reachable through `source`.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error_variant.h"
#include "cbor/error.h"
#include "blob_storage/error.h"
#include "store_backend/error.h"
#include "store_backend/metadata.h"
#include "sync_docs/cause/dyn.h"
#include "tlv/packagers/errors.h"
#include "types/ids/attachment_id.h"
#include "types/ids/peer_id.h"
#include "utils/kron.h"

namespace zelto::peer::attachments {

// A dynamic error: its text, its debug form and its chain of causes.
using DynError = sync_docs::error::DynError;
using Cause = sync_docs::error::Cause;

// A cause that is only a text.
DynError dyn_message(std::string message);
// Any error with message() (and, when it has them, debug() and source()) as a dynamic error.
template <class E>
DynError dyn_of(E error) {
  return sync_docs::error::wrap(std::move(error));
}
// A CBOR error is its text.
inline DynError dyn_of(cbor::Error error) { return dyn_message(std::move(error.message)); }
// `inner` behind the context message: the result's text is `context`, its source `inner`.
DynError with_context(DynError inner, std::string context);

struct AttachmentPeerErrorKinds {
  struct NonMonotonicLastDocLinkCommitId {
    std::uint64_t current = 0;
    std::uint64_t new_value = 0;
  };
  struct PeerAlreadyExists {
    types::PeerId peer;
  };
  struct IncompleteAttachment {
    types::AttachmentId id;
  };
  struct TokenNeverIssued {
    std::uint64_t token = 0;
  };
  struct Database {
    store_backend::BackendError error;
  };
  struct BlobStoreError {
    blob_storage::BlobStoreError error;
  };
  struct Hash {
    tlv::packagers::errors::HashFunctionError error;
  };
  struct Spawn {
    utils::KronTaskError error;
  };
  struct DataSyncDisabledBySystemParameter {};
  struct AttachmentIdConversion {
    types::AttachmentIdConversionError error;
  };
  struct Other {
    DynError error;
  };
  using Variant = std::variant<NonMonotonicLastDocLinkCommitId, PeerAlreadyExists, IncompleteAttachment,
                               TokenNeverIssued, Database, BlobStoreError, Hash, Spawn,
                               DataSyncDisabledBySystemParameter, AttachmentIdConversion, Other>;
};

class AttachmentPeerError : public base::ErrorVariant<AttachmentPeerErrorKinds> {
 public:
  // The variants in order; the value is the variant's index.
  enum class Kind : std::uint8_t {
    NonMonotonicLastDocLinkCommitId = 0,
    PeerAlreadyExists = 1,
    IncompleteAttachment = 2,
    TokenNeverIssued = 3,
    Database = 4,
    BlobStoreError = 5,
    Hash = 6,
    Spawn = 7,
    DataSyncDisabledBySystemParameter = 8,
    AttachmentIdConversion = 9,
    Other = 10,
  };

  using ErrorVariant::ErrorVariant;
  // Each wrapped error becomes its variant; a dynamic error is an Other.
  AttachmentPeerError(store_backend::BackendError e) : ErrorVariant(Database{std::move(e)}) {}  // NOLINT
  AttachmentPeerError(blob_storage::BlobStoreError e) : ErrorVariant(BlobStoreError{std::move(e)}) {}  // NOLINT
  AttachmentPeerError(tlv::packagers::errors::HashFunctionError e) : ErrorVariant(Hash{std::move(e)}) {}  // NOLINT
  AttachmentPeerError(utils::KronTaskError e) : ErrorVariant(Spawn{std::move(e)}) {}  // NOLINT
  AttachmentPeerError(types::AttachmentIdConversionError e)  // NOLINT
      : ErrorVariant(AttachmentIdConversion{std::move(e)}) {}
  AttachmentPeerError(DynError e) : ErrorVariant(Other{std::move(e)}) {}  // NOLINT

  static AttachmentPeerError non_monotonic_last_doc_link_commit_id(std::uint64_t current, std::uint64_t new_value) {
    return NonMonotonicLastDocLinkCommitId{current, new_value};
  }
  static AttachmentPeerError peer_already_exists(types::PeerId peer) { return PeerAlreadyExists{std::move(peer)}; }
  static AttachmentPeerError incomplete_attachment(types::AttachmentId id) { return IncompleteAttachment{std::move(id)}; }
  static AttachmentPeerError token_never_issued(std::uint64_t token) { return TokenNeverIssued{token}; }
  static AttachmentPeerError data_sync_disabled() { return DataSyncDisabledBySystemParameter{}; }
  static AttachmentPeerError other(DynError e) { return Other{std::move(e)}; }
  // An Other that is only a text.
  static AttachmentPeerError other(std::string message) { return Other{dyn_message(std::move(message))}; }
  // An Other telling `context`, caused by this error (which it keeps whole as its source).
  AttachmentPeerError context(std::string context) const&;
  AttachmentPeerError context(std::string context) &&;
  // A metadata-view failure: a backend error stays one (Database), the rest is an Other.
  static AttachmentPeerError from_metadata(store_backend::MetadataError e);

  Kind kind() const noexcept { return static_cast<Kind>(index()); }
  // "NonMonotonicLastDocLinkCommitId", ..., "Other".
  std::string_view variant_name() const noexcept;

  // The display text of the variant (Other: the wrapped error's own text).
  std::string message() const;
  // The variant name with its fields: NonMonotonicLastDocLinkCommitId { current: 3, new: 2 },
  // Database(<its debug form>), DataSyncDisabledBySystemParameter.
  std::string debug() const;
  // Database, BlobStoreError, Hash, Spawn and AttachmentIdConversion: the wrapped error; Other:
  // the wrapped error's own source; the rest: none.
  DynError source() const;
  // The error as a dynamic cause (the chain a context can be put in front of).
  DynError to_dyn() const;
};

std::string_view to_string(AttachmentPeerError::Kind kind) noexcept;

}  // namespace zelto::peer::attachments
