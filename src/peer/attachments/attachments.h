#pragma once
// The attachment store of one application: the records of which attachments exist and which of
// their bytes are present (the metadata database in "zelto_attachments"), the files themselves in
// the attachment blob store rooted at that directory (one shard directory per 6-character prefix
// of the id text), the in-memory entries through which every read or change of a record goes, the
// host's fetch callbacks, what this peer holds as advertised to its peers, and the signals that
// wake the transfer sessions. Everything that works on attachments shares one component.
//
// Every method is const: the component's state is guarded by its own locks and atomics, so one
// shared component serves every task. The areas that add operations to it keep them in their
// own blocks below, each defined in its own folder.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "peer/attachments/availability/availability.h"
#include "peer/attachments/entry/entry.h"
#include "peer/attachments/entry/entry_cache.h"
#include "peer/attachments/entry/status.h"
#include "peer/attachments/fetch/resolve_callbacks.h"
#include "peer/attachments/model/error.h"
#include "peer/attachments/source.h"
#include "peer/attachments/worker/worker_msg.h"
#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "text_utils/passphrase.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "types/ids/attachment_id.h"
#include "types/ids/peer_id.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::backend_sqlite3::builder {
class OpeningAhead;
}

namespace zelto::peer::attachments {

class AttachmentMetadata;
using availability::LocalAvailability;
}  // namespace zelto::peer::attachments

namespace zelto::peer::transfer {
class AttachmentsPeer;
}  // namespace zelto::peer::transfer

namespace zelto::peer::attachments {

// A signal without payload.
struct Signal {
  friend bool operator==(const Signal&, const Signal&) = default;
};

class Attachments : public std::enable_shared_from_this<Attachments> {
  struct Passkey {};

 public:
  struct Parts {
    types::PeerId local_peer_id;
    // Rooted at the attachments directory.
    blob_storage::DynamicBlobStore blob_store;
    // None in every component this system builds.
    std::shared_ptr<const SharedBlobStore> shared_blob_store;
    // "zelto_attachments": the metadata database lives at its top.
    std::filesystem::path directory;
    service_registry::ServiceRegistry registry;
    // The instance's passphrase: the metadata database is encrypted under it, as the store is.
    // Only the opening of that database uses it; the component keeps no copy.
    std::optional<text_utils::Passphrase> passphrase;
    // That database's opening, when the instance began it earlier (AttachmentMetadata::open_ahead).
    std::shared_ptr<backend_sqlite3::builder::OpeningAhead> metadata_ahead;
  };

  // Opens the metadata store, puts fetches cut short back on the queue, removes empty shard
  // directories, loads what this peer holds and starts the worker. Fails when the metadata
  // store cannot be opened or migrated or the queue cannot be recovered; nothing of a failed
  // step is committed.
  static runtime::Task<std::expected<std::shared_ptr<Attachments>, AttachmentPeerError>> create(Parts parts);

  Attachments(Passkey, Parts parts);
  ~Attachments();
  Attachments(const Attachments&) = delete;
  Attachments& operator=(const Attachments&) = delete;

  // <first 6 characters of the id text>/<id text>, relative to the attachments directory.
  static std::filesystem::path internal_attachment_path(const types::AttachmentId& id);
  // The absolute path of the id's file (what the host is given).
  std::filesystem::path attachment_file_path(const types::AttachmentId& id) const;

  const types::PeerId& local_peer_id() const noexcept { return local_peer_id_; }
  const std::filesystem::path& directory() const noexcept { return directory_; }
  const service_registry::ServiceRegistry& registry() const noexcept { return registry_; }
  // Looked up at each use.
  std::shared_ptr<configuration::ParameterStore> parameters() const;
  utils::TaskExecutor executor() const;

  // The blob store until the component is shut down; afterwards the until-shutdown error naming
  // `action`.
  std::expected<shutdown::GuardSome<blob_storage::DynamicBlobStore>, shutdown::UntilShutdownError> blob_store(
      std::string_view action) const {
    return blob_store_.try_borrow_to(action);
  }
  const std::shared_ptr<const SharedBlobStore>& shared_blob_store() const noexcept { return shared_blob_store_; }
  AttachmentMetadata& metadata() const noexcept { return *metadata_; }
  const std::shared_ptr<AttachmentMetadata>& shared_metadata() const noexcept { return metadata_; }
  const EntryCache& entries() const noexcept { return *entries_; }
  const ResolveCallbacks& resolve_callbacks() const noexcept { return *resolve_callbacks_; }
  // Behind the asynchronous read-write lock every transfer session shares.
  runtime::RwLock<LocalAvailability>& local_availability() const noexcept { return *local_availability_; }

  // ---- switches and watches
  bool auto_fetch() const { return *auto_fetch_.borrow(); }
  runtime::watch::Receiver<bool> watch_auto_fetch() const { return auto_fetch_; }
  bool data_sync_enabled() const { return *data_sync_.borrow(); }
  runtime::watch::Receiver<bool> watch_data_sync_enabled() const { return data_sync_; }
  // Both read once at construction; non-zero means on.
  bool outbound_incomplete_backoff_enabled() const noexcept { return outbound_incomplete_backoff_; }
  bool availability_filter_enabled() const noexcept { return availability_filter_enabled_; }
  // Transfer sessions wait on these for work and for changes of what this peer holds.
  runtime::watch::Receiver<Signal> subscribe_queue_changed() const { return queue_changed_.subscribe(); }
  runtime::watch::Receiver<Signal> subscribe_availability_changed() const {
    return availability_changed_.subscribe();
  }
  // The Outbound transfers installed in all transfer state machines of this component.
  std::atomic<std::uint64_t>& active_outbound_transfers() const noexcept { return active_outbound_; }

  // Wakes every transfer session waiting for work; never waits.
  void on_queue_changed() const;
  // With an id (its record just got its first valid bytes): adds it to what this peer holds.
  // Then tells the sessions. Does nothing when the availability filter is switched off.
  runtime::Task<void> on_availability_changed(std::optional<types::AttachmentId> id) const;

  // ---- the peer registry: at most one transfer state machine per remote peer
  // Registers the peer, or PeerAlreadyExists (logged at error level) when it has one.
  std::expected<void, AttachmentPeerError> register_peer(const types::PeerId& peer) const;
  void deregister_peer(const types::PeerId& peer) const;
  // The transfer state machine of a remote peer, or PeerAlreadyExists: registers the peer, then
  // builds the machine, whose end deregisters it (defined with the state machine).
  std::expected<std::unique_ptr<transfer::AttachmentsPeer>, AttachmentPeerError> create_peer(
      const types::PeerId& remote) const;

  // ---- the worker
  // Dropped silently when the worker is gone.
  void send_to_worker(WorkerMsg msg) const;

  // ---- entries and the host's fetch requests (kept by the entry cache and the callback
  // registry; these only hand over what they need)
  runtime::Task<std::expected<std::optional<AttachmentStatus>, AttachmentPeerError>> get_attachment_status(
      types::AttachmentId id) const;
  // A complete or partial attachment to serve (completed from the shared store when it can be).
  runtime::Task<std::expected<std::optional<AttachmentHandle>, AttachmentPeerError>> get_attachment_for_transfer(
      types::AttachmentId id) const;
  // The token when the callback was registered; none when it was answered at once.
  runtime::Task<std::expected<std::optional<std::uint64_t>, AttachmentPeerError>> resolve_attachment(
      types::AttachmentId id, ResolveCallback callback) const;
  // Blocks the calling thread; TokenNeverIssued for a token not issued yet.
  std::expected<void, AttachmentPeerError> cancel_resolve(const types::AttachmentId& id, std::uint64_t token) const;
  runtime::Task<void> notify_callbacks_progress(AttachmentHandle handle) const;
  runtime::Task<void> notify_callbacks_deleted(types::AttachmentId id) const;
  // Puts an attachment that a peer stopped fetching back on the queue; whether it went back.
  runtime::Task<std::expected<bool, AttachmentPeerError>> return_to_queue_if_incomplete(types::AttachmentId id) const;
  // The same through the worker, for callers that cannot wait.
  void send_return_to_queue_if_incomplete(types::AttachmentId id) const;
  // The completion from the shared store as the entry operations take it (empty without one).
  CompleteFromShared complete_from_shared() const;
  // Drops the idle entries whose time-out has passed.
  void gc_handles() const { entries_->gc_handles(); }

  // ---- creation from local content
  // The only way an attachment is made from local content. Content already held completely
  // writes nothing (a Move then leaves its source in place). The id always names the bytes
  // that were stored: a host file is hashed as it is copied into the store.
  runtime::Task<std::expected<AttachmentHandle, AttachmentPeerError>>
  new_attachment_from_source(AttachmentSource source) const;

  // The content of a complete attachment, read through the blob store.
  runtime::Task<std::expected<std::vector<std::uint8_t>, AttachmentPeerError>> read_complete_attachment(
      AttachmentHandle handle) const;

  // ---- completion from a shared blob store
  // Without a shared store the handle comes back unchanged, at once.
  runtime::Task<std::expected<MaybeCompleteHandle, AttachmentPeerError>> try_complete_handle_from_shared_with_retry(
      AttachmentHandleMut handle, std::uint32_t attempt) const;

  // Shuts its parts down in order; the metadata store, the entries, the callbacks and the shared
  // store live until the component is dropped.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

  // --- entries ---
  // --- end entries ---

  // Start-up clean-up: removes the shard directories that hold no file; never fails.
  runtime::Task<void> remove_empty_shard_dirs() const;
  // Removes one shard directory when it is empty; never fails.
  runtime::Task<void> remove_shard_dir_if_empty(std::filesystem::path shard_dir) const;

  // --- links ---
  // --- end links ---

  // --- queue ---
  // --- end queue ---

  // --- transfer ---
  // --- end transfer ---

 private:
  // Construction steps: the in-flight markers back on the queue (how many); the stored records
  // with valid bytes into the local availability (whether it changed).
  runtime::Task<std::expected<std::uint64_t, AttachmentPeerError>> recover_queue() const;
  runtime::Task<std::expected<bool, AttachmentPeerError>> load_local_availability() const;
  // Records the files that the earlier store left at <shard>/<id text> without records, once per
  // directory; see layout.cc.
  runtime::Task<std::expected<void, AttachmentPeerError>> adopt_unrecorded_files() const;
  // One lookup in the shared store, and the completion from a copy it holds.
  runtime::Task<std::expected<MaybeCompleteHandle, AttachmentPeerError>> do_try_complete_handle_from_shared_with_retry(
      AttachmentHandleMut handle, std::uint32_t attempt, std::shared_ptr<const SharedBlobStore> shared) const;
  runtime::Task<std::expected<MaybeCompleteHandle, AttachmentPeerError>> fill_from_shared(types::AttachmentId id,
                                                                                          std::uint64_t len) const;

  types::PeerId local_peer_id_;
  shutdown::UntilShutdown<blob_storage::DynamicBlobStore> blob_store_;
  std::shared_ptr<const SharedBlobStore> shared_blob_store_;
  std::filesystem::path directory_;
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<AttachmentMetadata> metadata_;
  std::unique_ptr<EntryCache> entries_;
  std::unique_ptr<ResolveCallbacks> resolve_callbacks_;
  std::unique_ptr<runtime::RwLock<LocalAvailability>> local_availability_;
  runtime::watch::Sender<Signal> queue_changed_;
  runtime::watch::Sender<Signal> availability_changed_;
  runtime::watch::Receiver<bool> auto_fetch_;
  runtime::watch::Receiver<bool> data_sync_;
  bool outbound_incomplete_backoff_ = true;
  bool availability_filter_enabled_ = true;
  mutable std::atomic<std::uint64_t> active_outbound_{0};
  mutable std::mutex peers_mu_;
  mutable std::set<types::PeerId> peers_;
  std::optional<runtime::mpsc::Sender<WorkerMsg>> worker_tx_;
  mutable std::mutex worker_tx_mu_;
  shutdown::UntilShutdown<std::shared_ptr<utils::KronTaskHandle<void>>> worker_task_;
};

}  // namespace zelto::peer::attachments
