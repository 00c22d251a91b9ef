#pragma once
// Where a session learns who the remote is: its peer id, whether its identity is a wildcard, and
// what it may read and write. Either a peer id whose permissions the local identity source knows
// (the remote is never a wildcard then), or a watch of the identity data the remote presented,
// which changes when it presents new credentials; every answer is read from its current value.
#include <memory>
#include <variant>

#include "auth/identity_data/identity_data.h"
#include "auth/identity_source.h"
#include "auth/permissions_certificate/registry.h"
#include "base/peer_pubkey.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "sync_docs/error/error.h"

namespace zelto::sync_docs::update {
// The session's memo of compiled permissions (session_cache.h).
class CompiledPermissionCache;
}  // namespace zelto::sync_docs::update

namespace zelto::sync_docs::documents_peer {

// What ended a wait for a permission change.
enum class PermissionChange : std::uint8_t {
  // The remote's permissions may differ from what was last read.
  MayHaveChanged,
  // Nobody can report a change any more: the identity source's change channel or the identity
  // data watch was closed.
  SourceGone,
};

class PermissionSource {
 public:
  // The remote known by its peer id; its permissions are what the identity source grants it.
  struct PeerIdWithIdentitySource {
    base::PeerPubkey peer_id;
    auth::identity_source::IdentitySource identity_source;
  };
  // The identity data the remote presented, followed as it changes.
  struct IdentityDataWatch {
    runtime::watch::Receiver<auth::identity_data::IdentityData> identity_data;
  };

  explicit PermissionSource(PeerIdWithIdentitySource s) : form_(std::move(s)) {}
  explicit PermissionSource(IdentityDataWatch s) : form_(std::move(s)) {}
  PermissionSource(PermissionSource&&) noexcept = default;
  PermissionSource& operator=(PermissionSource&&) = delete;

  // The remote peer id. Identity data that carries no peer key (it came from the remote) is an
  // unexpected failure of the session, never a crash.
  error::Result<base::PeerPubkey> get_remote_peer_id() const;
  // Always false for a peer id; the current identity data's wildcard flag otherwise.
  bool is_remote_wildcard() const;
  // The remote's permission, compiled and as it is. A peer id asks the identity source (an
  // identity source that knows no permission for it fails the call: nothing is granted by
  // default); identity data compiles its current permission through the session's memo under
  // the label "remote".
  runtime::Task<error::Result<auth::PeerPermissions>> get_remote_permissions(update::CompiledPermissionCache& cache) const;
  // Completes when the remote's permissions may have changed, or when the source of changes is
  // gone. A lost change (the subscriber fell behind) counts as a change.
  runtime::Task<PermissionChange> permission_change_notifier();

  bool is_identity_data() const noexcept { return std::holds_alternative<IdentityDataWatch>(form_); }

 private:
  std::variant<PeerIdWithIdentitySource, IdentityDataWatch> form_;
};

}  // namespace zelto::sync_docs::documents_peer
