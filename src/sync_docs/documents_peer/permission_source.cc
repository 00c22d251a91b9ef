/*
 * Answers who the remote peer is, what it may do and when that may have changed, from one of two
 * forms held in `form_`. One form is a fixed peer id whose permissions are asked of an identity
 * source; the other is a watch on identity data that carries the permission itself. Each method
 * branches on the form, and the watch form takes a fresh snapshot per call, so answers from
 * separate calls may belong to different identities.
 */
#include "sync_docs/documents_peer/permission_source.h"

#include "cbor/codec.h"
#include "sync_docs/cause/dyn.h"
#include "sync_docs/documents_peer/session_cache.h"

namespace zelto::sync_docs::documents_peer {
namespace {

// The current identity data; the watch's read lock is held only while the shared record is
// taken.
auth::identity_data::IdentityData current(const runtime::watch::Receiver<auth::identity_data::IdentityData>& rx) {
  return *rx.borrow();
}

}  // namespace

error::Result<base::PeerPubkey> PermissionSource::get_remote_peer_id() const {
  if (const auto* s = std::get_if<PeerIdWithIdentitySource>(&form_)) return s->peer_id;
  auto id = current(std::get<IdentityDataWatch>(form_).identity_data).peer_id();
  // The identity data may fail to yield a peer id; the fixed form above cannot fail.
  if (!id) return std::unexpected(error::Error::unexpected_failure(std::move(id.error())));
  return std::move(*id);
}

bool PermissionSource::is_remote_wildcard() const {
  // A fixed peer id names one peer, so this form is never a wildcard.
  if (std::holds_alternative<PeerIdWithIdentitySource>(form_)) return false;
  return current(std::get<IdentityDataWatch>(form_).identity_data).is_wildcard();
}

runtime::Task<error::Result<auth::PeerPermissions>> PermissionSource::get_remote_permissions(
    update::CompiledPermissionCache& cache) const {
  // The identity source returns permissions ready for use, so `cache` is not touched in this form.
  if (const auto* s = std::get_if<PeerIdWithIdentitySource>(&form_)) {
    auto permissions = co_await s->identity_source->get_peer_permissions(s->peer_id);
    // An unknown peer is an error here, not a peer with empty permissions.
    if (!permissions) {
      co_return std::unexpected(error::Error::unexpected_failure(
          error::dyn_error("the identity source knows no permissions for peer " + s->peer_id.to_string())));
    }
    co_return std::move(*permissions);
  }
  // The snapshot keeps its record alive while the permission is decoded, even if the watch moves
  // on meanwhile.
  const auto identity = current(std::get<IdentityDataWatch>(form_).identity_data);
  // The record keeps the permission as the remote presented it; what does not read grants
  // nothing and fails the call.
  auto permission = cbor::from_bytes<auth::Permission>(identity->permission.cbor);
  if (!permission) {
    co_return std::unexpected(error::Error::unexpected_failure(
        error::dyn_error("the remote identity's permission does not read: " + permission.error().message)));
  }
  // Compiled before the permission is moved into the shared pointer below. The result carries both
  // the compiled form and the permission it came from.
  auto compiled = cache.compile_permission_memoized(*permission, "remote");
  if (!compiled) co_return std::unexpected(std::move(compiled.error()));
  co_return auth::PeerPermissions{std::move(*compiled), std::make_shared<const auth::Permission>(std::move(*permission))};
}

// Completes once, at the first change or when the source is gone; a caller that wants further
// changes calls it again. The result says only that permissions may differ, so they have to be
// fetched anew.
runtime::Task<PermissionChange> PermissionSource::permission_change_notifier() {
  if (auto* s = std::get_if<PeerIdWithIdentitySource>(&form_)) {
    // The subscription starts with this call.
    auto changes = co_await s->identity_source->subscribe_to_permission_changes();
    auto next = co_await changes.recv();
    // A receiver that fell behind lost changes: they may concern this peer.
    if (next || next.error().kind == runtime::broadcast::RecvError::Kind::lagged) {
      co_return PermissionChange::MayHaveChanged;
    }
    // Any receive error other than lagging is reported as the end of the source.
    co_return PermissionChange::SourceGone;
  }
  auto changed = co_await std::get<IdentityDataWatch>(form_).identity_data.changed();
  co_return changed ? PermissionChange::MayHaveChanged : PermissionChange::SourceGone;
}

}  // namespace zelto::sync_docs::documents_peer
