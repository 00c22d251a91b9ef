/*
 * Runs document and attachment replication over overlay streams. create publishes the local
 * protocol range, builds one OverlaySessions per service and starts a listener for each that turns
 * mesh events into link_up and link_down calls. For a connected stream, OverlaySessions calls the
 * run function it was given, and run_doc_stream or run_blob_stream then checks the peer, sets up a
 * session and drives it until the stream loop ends. The session tasks share one constant Context,
 * and shutdown stops the listeners before the sessions.
 */
#include "peer/overlay/overlay_replication.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "auth/identity_source.h"
#include "auth/link/peer_address.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "peer/overlay/blob_stream.h"
#include "peer/overlay/stream_loop.h"
#include "peer/service/session/unified_session.h"
#include "sync_docs/index_generator/index_generator.h"
#include "sync_docs/protocol/sync_negotiation.h"
#include "sync_docs/session/doc_session.h"
#include "transports/connect/protocol_chooser.h"
#include "types/ids/zelto_metadata.h"
#include "utils/task_executor.h"

namespace zelto::peer::overlay {

namespace {

using logging::field;
namespace proto = sync_docs::protocol;

// The readable overlay address of a key; it is used here for log fields, while checks compare the
// key itself.
std::string address_text(const base::PeerPubkey& key) { return auth::link::PeerAddress::from(key).to_string(); }

// What every session task of one service shares.
struct Context {
  service_registry::ServiceRegistry registry;
  std::shared_ptr<service::replication::ReplicationApps> apps;
  // May be null, in which case create sets up no blob sessions and run_blob_stream is never
  // called.
  std::shared_ptr<transfer::BlobApps> blob_apps;
  // Read once in create and constant from then on, so every document stream negotiates with the
  // same range and flags that were published.
  LocalProtocol local;
};

// The link's verified peer behind a stream, when the stream names the same key: a stream whose
// link says nothing of its peer cannot be negotiated with or granted anything.
std::shared_ptr<const link2::host::LinkPeer> verified_peer(const link2::host::IStream& stream) {
  auto peer = stream.link_peer();
  if (!peer || peer->key != stream.peer_pubkey()) return nullptr;
  return peer;
}

// Takes one document stream from connection to end: verify the peer, negotiate, get the
// application, activate and create the session, then loop. A step that fails logs its reason and
// returns, which ends the task without a session. Both parameters are taken by value so that the
// coroutine frame keeps the context and the stream alive across its suspensions.
runtime::Task<void> run_doc_stream(std::shared_ptr<const Context> ctx, SessionStream s) {
  const base::PeerPubkey remote = s.stream->peer_pubkey();
  const std::string remote_text = address_text(remote);
  const std::string direction(to_string(s.direction));
  ZLOG_DEBUG(kOverlayTarget, "OVL doc sync stream connected - extracting stream information",
             field("direction", direction), field("remote", remote_text),
             field("topic", std::string(s.stream->topic().view())));
  // Comes before the negotiation because the remote's metadata is read from the link peer, and a
  // null result leaves nothing to read.
  auto link = verified_peer(*s.stream);
  if (!link) {
    ZLOG_WARN(kOverlayTarget, "failed to access internal stream API needed for protocol negotiation",
              field("direction", direction), field("remote_peer_address", remote_text),
              field("error", "the stream carries no verified link peer"));
    co_return;
  }
  const types::ZeltoMetadata metadata(link->zelto_metadata);
  auto negotiated = negotiate_protocol(metadata.get_raw(proto::SyncNegotiation::kKey), ctx->local.min, ctx->local.max,
                                       ctx->local.flags, direction, remote_text);
  if (!negotiated) {
    // Only a trace, since negotiate_protocol has already warned with the reason.
    ZLOG_TRACE(kOverlayTarget, "negotiation failed, already logged");
    co_return;
  }
  // No identity record of the remote travels on the link: its key is the one the link proved, and
  // its rights are what the permission registry grants that key (asked afresh at each check).
  ZLOG_DEBUG(kOverlayTarget, "remote identity taken from the verified link, permissions from the permission registry",
             field("direction", direction), field("remote", remote_text));
  auto identity = ctx->registry.get<auth::identity_source::IdentitySource>();
  // The application is chosen by the local identity's app id; nothing the remote sent has a say in
  // it.
  const std::string app_name = (**identity).app_id();
  auto getting = ctx->apps->get_or_create(app_name);
  auto app = co_await std::move(getting);
  if (!app) {
    ZLOG_WARN(kOverlayTarget, "failed to get or create application", field("direction", direction),
              field("remote", remote_text), field("error", app.error()), field("app_name", app_name));
    co_return;
  }
  ZLOG_DEBUG(kOverlayTarget, "got application instance, activating doc session", field("direction", direction),
             field("remote", remote_text), field("app_name", app_name));
  // The activation follows identity changes only of a presented record; there is none here.
  auto no_identity = runtime::watch::channel<std::shared_ptr<const auth::identity_data::IdentityData>>(nullptr);
  // Carries the outcome of the negotiation into the activation: the codes of the remote's known
  // flags and the agreed version, along with the key the link proved.
  service::replication::DocSessionActivation activation{negotiated->remote_flags.codes(), remote, nullptr,
                                                        std::move(no_identity.second), negotiated->version};
  auto activating = (*app)->activate_doc_session(std::move(activation));
  auto activated = co_await std::move(activating);
  if (!activated) {
    ZLOG_WARN(kOverlayTarget, "failed to activate doc session", field("direction", direction),
              field("remote", remote_text), field("error", activated.error()));
    co_return;
  }
  ZLOG_DEBUG(kOverlayTarget, "successfully activated doc session", field("direction", direction),
             field("remote", remote_text));
  std::unique_ptr<sync_docs::index_generator::IndexGenerator> indices =
      std::make_unique<sync_docs::index_generator::RngIndexGenerator>();
  auto creating = sync_docs::session::DocSession::create(std::move(*activated), std::move(indices), "ovl");
  auto made = co_await std::move(creating);
  if (!made) {
    ZLOG_WARN(kOverlayTarget, "failed to create doc session", field("direction", direction),
              field("remote", remote_text), field("error", made.error().message()));
    co_return;
  }
  ZLOG_DEBUG(kOverlayTarget, "successfully created doc session, starting session loop", field("direction", direction),
             field("remote", remote_text));
  // Declared before the stream session, which keeps a reference to it: locals are destroyed in
  // reverse order, so the reference stays valid to the end.
  service::session::UnifiedSyncSession unified(std::move(*made));
  // Gets the same version as the activation above, so the message encoding matches what the
  // session was activated with.
  DocSyncStreamSession session(unified, negotiated->version);
  // Returns when the stream is finished. The loop's result is dropped, as nothing is left to do
  // but release the sessions and the stream with this frame.
  auto looping = run_stream_loop(session, s, std::string(kDocSyncService));
  (void)co_await std::move(looping);
}

// The attachment counterpart of run_doc_stream. It negotiates no version: once the link peer is
// verified, the remote's permissions decide whether a session is created. As there, a step that
// fails ends the task.
runtime::Task<void> run_blob_stream(std::shared_ptr<const Context> ctx, SessionStream s) {
  const base::PeerPubkey remote = s.stream->peer_pubkey();
  const std::string remote_text = address_text(remote);
  const std::string direction(to_string(s.direction));
  ZLOG_DEBUG(kOverlayTarget, "OVL blob stream connected - extracting stream information", field("direction", direction),
             field("remote", remote_text), field("topic", std::string(s.stream->topic().view())));
  // Only the presence of a verified peer matters here, as the link's metadata is not read for
  // attachments. The check has to come before the permission lookup, which relies on the stream's
  // key being the one the link proved.
  if (!verified_peer(*s.stream)) {
    ZLOG_WARN(kOverlayTarget, "OVL blob sync: the stream carries no verified link peer", field("direction", direction),
              field("remote", remote_text));
    co_return;
  }
  auto identity = ctx->registry.get<auth::identity_source::IdentitySource>();
  const std::string app_name = (**identity).app_id();
  auto getting = ctx->blob_apps->get_or_create(app_name);
  auto app = co_await std::move(getting);
  if (!app) {
    ZLOG_INFO(kOverlayTarget, "OVL blob sync: failed to get or create application", field("direction", direction),
              field("remote", remote_text), field("error", app.error()), field("app_name", app_name));
    co_return;
  }
  // What the registry grants the key the link proved; a peer it knows nothing of gets no session.
  auto asking = (**identity).get_peer_permissions(remote);
  auto permissions = co_await std::move(asking);
  // An answer without compiled permissions is treated like no answer, since the session is created
  // from the compiled form.
  if (!permissions || !permissions->compiled) {
    ZLOG_WARN(kOverlayTarget, "Failed to acquire AttachmentsPeer: the permission registry knows no permissions for the peer",
              field("direction", direction), field("remote", remote_text));
    co_return;
  }
  // The local key comes first and the remote's second, both as key text and not as the overlay
  // address used in the logs.
  transfer::SessionPeers peers{(**identity).peer_id().key.to_string(), remote.to_string()};
  auto creating = (*app)->create_session(types::PeerId{remote}, permissions->compiled, std::move(peers));
  auto made = co_await std::move(creating);
  if (!made) {
    ZLOG_WARN(kOverlayTarget, "Failed to acquire AttachmentsPeer: " + made.error().message());
    co_return;
  }
  // The creation has two layers: an error was handled above, while an empty success means there is
  // no session to run and ends the task quietly.
  if (!*made) co_return;  // the application keeps no attachments
  ZLOG_DEBUG(kOverlayTarget, "starting session message loop", field("direction", direction), field("remote", remote_text));
  // The adapter refers to the session owned by `made`, which stays in this frame until the loop is
  // over.
  BlobStreamSession session(**made);
  auto looping = run_stream_loop(session, s, std::string(kBlobService));
  (void)co_await std::move(looping);
}

// Both services run on the same OverlaySessions code, and these texts are what tells their log
// lines apart.
OverlayTexts doc_texts() {
  OverlayTexts t;
  t.rejected_incoming = "rejecting incoming OVL replication connection - active session already exists";
  t.equal_addresses = "skipping connection attempt - peer addresses are unexpectedly equal";
  t.not_initiating = "not initiating OVL doc sync connection - remote peer should initiate";
  t.initiating = "initiating OVL doc sync connection";
  t.resumed = "OVL doc sync: route recovered during grace period, resuming existing connector";
  t.rejected_outgoing = "rejecting outgoing OVL replication connection - active session already exists";
  t.entering_grace = "OVL doc sync: L2 link dropped, entering route-loss grace period";
  t.signal_failed = "failed to signal OVL replication session to shut down after grace period";
  t.grace_expired = "OVL doc sync: route-loss grace period expired, shutting down session";
  t.entry_missing = "OVL replication session entry missing after shutdown";
  t.task_shut_down = "OVL replication session task has shut down";
  t.bus_gone = "OVL replication connector task shutting down, bus service no longer available";
  t.connect_failed = "failed to connect to remote peer for OVL replication";
  t.connected = "successfully connected to remote peer for OVL replication";
  t.removed = "removed OVL replication session from active sessions";
  return t;
}

OverlayTexts blob_texts() {
  OverlayTexts t;
  t.rejected_incoming = "rejecting incoming OVL blob connection: active session already exists";
  t.bind_failed = "failed to bind blob topic";
  t.equal_addresses = "OVL blob sync: skipping connection attempt - peer addresses are unexpectedly equal";
  t.not_initiating = "not initiating OVL blob sync connection - remote peer should initiate";
  t.initiating = "initiating OVL blob sync connection";
  t.resumed = "OVL blob sync: route recovered, resuming existing connector";
  t.rejected_outgoing = "rejecting outgoing OVL blob connection: active session already exists";
  t.entering_grace = "OVL blob sync: link dropped, entering route-loss grace period";
  t.signal_failed = "failed to signal OVL blob session to shut down on peer disconnection";
  t.grace_expired = "OVL blob sync: route-loss grace period expired, shutting down session";
  t.entry_missing = "OVL blob session entry missing after shutdown";
  t.task_shut_down = "OVL blob session task has shut down";
  t.bus_gone = "OVL blob sync mesh event listener shutting down, bus service no longer available";
  t.connect_failed = "failed to connect to remote peer for OVL blob sync";
  t.connected = "successfully connected to remote peer for OVL blob sync";
  t.removed = "removed OVL blob sync session from active sessions";
  return t;
}

}  // namespace

// Collects what create builds step by step, so that the finished object can be constructed in one
// move.
struct OverlayReplication::Parts {
  LocalProtocol local;
  // Null when the peer has no blob applications; blob_listener is then empty as well.
  std::shared_ptr<OverlaySessions> blobs;
  std::shared_ptr<OverlaySessions> docs;
  std::optional<utils::KronTaskHandle<void>> blob_listener;
  std::optional<utils::KronTaskHandle<void>> doc_listener;
};

OverlayReplication::OverlayReplication(Parts parts)
    : local_(std::move(parts.local)),
      blobs_(std::move(parts.blobs)),
      docs_(std::move(parts.docs)),
      blob_listener_(std::move(parts.blob_listener)),
      doc_listener_(std::move(parts.doc_listener)) {}

OverlayReplication::~OverlayReplication() = default;

// Forwards mesh events to one service's sessions until the event stream ends or the sessions are
// gone. It holds them weakly, so a waiting listener does not keep them alive. The parameters are
// by value because the task outlives the call that spawned it.
runtime::Task<void> overlay_event_listener(transports::MeshEventStream events, std::weak_ptr<OverlaySessions> weak) {
  for (;;) {
    auto next = co_await events.next();
    if (!next) co_return;
    // Locked anew for each event and released before the next wait, so ownership is held only
    // while one event is handled.
    auto sessions = weak.lock();
    if (!sessions) co_return;
    switch (next->kind) {
      case transports::MeshEventKind::OverlayUp:
        // The flag says the link offers overlay replication; without it nothing is dialled.
        sessions->link_up(next->peer, next->overlay_flag() != 0);
        break;
      case transports::MeshEventKind::OverlayDown: sessions->link_down(next->peer); break;
      // Events of legacy links are passed over, as the sessions here follow overlay links only.
      case transports::MeshEventKind::LegacyUp:
      case transports::MeshEventKind::LegacyDown: break;
    }
  }
}

// The order matters: the local range is read first, then published, then the sessions are built,
// and the listeners start last, so that no link event can arrive before there are sessions to take
// it. The required services and inputs are fetched and checked before anything is published or
// started.
runtime::Task<std::shared_ptr<OverlayReplication>> OverlayReplication::create(OverlayReplicationInputs in) {
  auto identity = in.registry.get<auth::identity_source::IdentitySource>();
  auto executor = in.registry.get<utils::TaskExecutor>();
  auto params = in.registry.get<configuration::ParameterStore>();
  auto chooser = in.registry.get<transports::ProtocolVersionChooser>();
  // The document applications and the mesh state are required. Blob applications are optional:
  // without them only documents are replicated.
  if (!in.apps) zelto::panic("overlay replication needs the peer's applications");
  if (!in.tracker) zelto::panic("overlay replication needs the mesh state");

  // The range narrowed to what the active flags require, as every connection offers it; the
  // chooser publishes it when it changed.
  auto asking = (*chooser)->protocol_info((**identity).app_id());
  auto info = co_await std::move(asking);
  if (!info) zelto::panic("this only errors on active flag error, which should not happen");
  Parts parts;
  // The same three values go into the published field below, so this side judges a remote by
  // exactly what it announces about itself.
  parts.local = LocalProtocol{info->min_version, info->max_version, proto::ProtocolFlags::from_raw(info->flags)};

  // Announced by every link from now on: the links read the block when they start.
  {
    auto negotiation = proto::SyncNegotiation::from_local_capabilities(info->min_version, info->max_version, info->flags);
    // The metadata block belongs to the shared identity, so it is changed only under its mutex.
    // The inner scope releases the lock as soon as the field is set.
    std::lock_guard lock((**identity).zelto_metadata_mutex());
    if (!(**identity).zelto_metadata().set(negotiation)) zelto::panic("encoding DocSyncNegotiation is infallible");
  }

  // Shared ownership lets each session task keep the context for as long as it runs, independent
  // of this coroutine's frame.
  auto ctx = std::make_shared<const Context>(Context{in.registry, in.apps, in.blob_apps, parts.local});
  const base::PeerPubkey local_key = (**identity).peer_id().key;

  if (in.blob_apps) {
    OverlaySessionsOptions blob{
        .executor = *executor,
        .service = std::string(kBlobService),
        .topic = std::string(kBlobTopic),
        .endpoint = in.endpoint,
        .local = local_key,
        .run = [ctx](SessionStream s) { return run_blob_stream(ctx, std::move(s)); },
        .data_sync = params->watch<bool>("data_sync_enabled"),
        // An attachment session stops as soon as its link goes.
        .grace_period = [] { return std::optional<std::chrono::milliseconds>(); },
        .texts = blob_texts(),
    };
    parts.blobs = OverlaySessions::create(std::move(blob));
  }
  // Set up like the blob sessions but with its own topic, task and texts, and with a grace period:
  // a document session can outlast a short loss of its link, where an attachment session cannot.
  OverlaySessionsOptions docs{
      .executor = *executor,
      .service = std::string(kDocSyncService),
      .topic = std::string(kDocSyncTopic),
      .endpoint = in.endpoint,
      .local = local_key,
      .run = [ctx](SessionStream s) { return run_doc_stream(ctx, std::move(s)); },
      .data_sync = params->watch<bool>("data_sync_enabled"),
      // Read each time a link goes, so a change applies from the next loss.
      .grace_period =
          [params = *params] {
            // The lambda owns its copy of the store handle because it is called long after this
            // coroutine has returned.
            return std::optional<std::chrono::milliseconds>(
                configuration::to_duration(params.get<configuration::Milliseconds>("route_loss_grace_period_ms")));
          },
      .texts = doc_texts(),
  };
  parts.docs = OverlaySessions::create(std::move(docs));

  if (parts.blobs) {
    // Each listener has a subscription of its own, so neither takes events away from the other.
    // The sessions are passed as a weak pointer, which leaves `parts` as the owner.
    parts.blob_listener.emplace(executor->spawn_scoped(
        utils::TaskSpan::named("blob_sync_mesh_event_listener", logging::Level::Debug,
                               field("service", std::string(kBlobService))),
        overlay_event_listener(in.tracker->subscribe(), parts.blobs)));
  }
  parts.doc_listener.emplace(executor->spawn_scoped(
      utils::TaskSpan::named("ovl_doc_sync_mesh_event_listener", logging::Level::Debug,
                             field("service", std::string(kDocSyncService))),
      overlay_event_listener(in.tracker->subscribe(), parts.docs)));
  co_return std::make_shared<OverlayReplication>(std::move(parts));
}

// Ends both services one after the other: the document sessions are told to stop only once the
// blob sessions have finished.
runtime::Task<shutdown::Residue> OverlayReplication::shutdown() {
  // The listeners first, so that no link event starts a session while the sessions end.
  blob_listener_.reset();
  doc_listener_.reset();
  // Null when the peer was created without blob applications.
  if (blobs_) {
    auto ending = blobs_->shutdown();
    co_await std::move(ending);
  }
  if (docs_) {
    auto ending = docs_->shutdown();
    co_await std::move(ending);
  }
  // Both waits are over by now, so an empty residue is returned.
  co_return shutdown::Residue();
}

}  // namespace zelto::peer::overlay
