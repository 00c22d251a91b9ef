#include "peer/attachments/attachments.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "logging/log.h"
#include "peer/attachments/log_target.h"
#include "logging/panic.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/error.h"
#include "peer/attachments/worker/worker.h"

namespace zelto::peer::attachments {

namespace {

constexpr std::size_t kShardPrefixLen = 6;
// Shard directories checked at once by the start-up clean-up.
constexpr std::size_t kShardCleanupWidth = 64;

std::string short_peer(const types::PeerId& peer) { return types::PrefixPeerId{peer}.to_string(); }

}  // namespace

Attachments::Attachments(Passkey, Parts parts)
    : local_peer_id_(std::move(parts.local_peer_id)),
      blob_store_(std::move(parts.blob_store)),
      shared_blob_store_(std::move(parts.shared_blob_store)),
      directory_(std::move(parts.directory)),
      registry_(std::move(parts.registry)),
      // The time-out is read at each lookup.
      entries_(std::make_unique<EntryCache>([registry = registry_] {
        return registry.get<configuration::ParameterStore>()->get<std::uint64_t>("attachments_entry_cache_timeout_ms");
      })),
      resolve_callbacks_(std::make_unique<ResolveCallbacks>()),
      local_availability_(std::make_unique<runtime::RwLock<LocalAvailability>>()),
      queue_changed_(runtime::watch::channel(Signal{}).first),
      availability_changed_(runtime::watch::channel(Signal{}).first),
      auto_fetch_(parameters()->watch<bool>("attachments_auto_fetch")),
      data_sync_(parameters()->watch<bool>("data_sync_enabled")),
      outbound_incomplete_backoff_(
          parameters()->get<std::uint64_t>("attachments_outbound_data_incomplete_backoff_enabled") != 0),
      availability_filter_enabled_(parameters()->get<std::uint64_t>("attachments_availability_filter_enabled") != 0),
      worker_task_(nullptr) {}

Attachments::~Attachments() = default;

std::shared_ptr<configuration::ParameterStore> Attachments::parameters() const {
  return registry_.get<configuration::ParameterStore>();
}

utils::TaskExecutor Attachments::executor() const { return *registry_.get<utils::TaskExecutor>(); }

std::filesystem::path Attachments::internal_attachment_path(const types::AttachmentId& id) {
  const std::string text = id.to_string();
  // The shortest hash id (18 bytes) has a 24-character text.
  if (text.size() <= kShardPrefixLen) zelto::panic("an attachment id text longer than its shard prefix");
  return std::filesystem::path(text.substr(0, kShardPrefixLen)) / text;
}

std::filesystem::path Attachments::attachment_file_path(const types::AttachmentId& id) const {
  return directory_ / internal_attachment_path(id);
}

runtime::Task<std::expected<std::shared_ptr<Attachments>, AttachmentPeerError>> Attachments::create(Parts parts) {
  auto directory = parts.directory;
  auto registry = parts.registry;
  // The metadata store first: nothing else is set up for a directory whose database cannot be
  // opened or migrated.
  auto metadata = co_await AttachmentMetadata::open(directory, registry, std::exchange(parts.passphrase, std::nullopt),
                                                    std::exchange(parts.metadata_ahead, nullptr));
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));

  auto executor = *registry.get<utils::TaskExecutor>();
  auto [start_tx, start_rx] = runtime::oneshot::channel<std::weak_ptr<Attachments>>();
  auto [worker_tx, worker_rx] = runtime::mpsc::unbounded_channel<WorkerMsg>();
  // Spawned now but idle until it is handed the finished component: a construction that fails
  // below drops `start_tx` and the worker ends.
  auto worker_body = worker::worker_loop(std::move(start_rx), registry, std::move(worker_rx));
  auto worker_handle = std::make_shared<utils::KronTaskHandle<void>>(
      executor.spawn_scoped(utils::TaskSpan::named("attachments_worker"), std::move(worker_body)));

  auto self = std::make_shared<Attachments>(Passkey{}, std::move(parts));
  self->metadata_ = std::move(*metadata);
  self->worker_tx_.emplace(std::move(worker_tx));
  self->worker_task_.store(std::move(worker_handle));

  // Fetches cut short by the last run resume in their old order.
  auto recovered = co_await self->recover_queue();
  if (!recovered) co_return std::unexpected(std::move(recovered.error()));
  if (*recovered > 0) self->on_queue_changed();

  // Best effort: files left unrecorded stay on disk and are looked at again at the next start.
  auto adopted = co_await self->adopt_unrecorded_files();
  if (!adopted) {
    ZLOG_WARN(kAttachmentsTarget, "Failed to record the attachment files of the earlier layout",
              logging::display("error", adopted.error().message()));
  }

  co_await self->remove_empty_shard_dirs();

  auto loaded = co_await self->load_local_availability();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (*loaded) {
    std::optional<types::AttachmentId> none;
    co_await self->on_availability_changed(std::move(none));
  }

  // The worker may be gone already (its task failed to spawn); nothing to do then.
  std::weak_ptr<Attachments> weak = self;
  (void)std::move(start_tx).send(std::move(weak));
  co_return self;
}

runtime::Task<std::expected<std::uint64_t, AttachmentPeerError>> Attachments::recover_queue() const {
  // Most openings find no fetch cut short: a read tells, and only a queue to put back takes a
  // write transaction (whose commit would write the database even with nothing moved).
  {
    auto read = co_await metadata_->read_transaction();
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto inflight = co_await metadata_->has_inflight(**read);
    (void)co_await (*read)->rollback();
    if (!inflight) co_return std::unexpected(std::move(inflight.error()));
    if (!*inflight) co_return 0;
  }
  auto txn = co_await metadata_->write_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto moved = co_await metadata_->recover_queue(**txn);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  auto committed = co_await (*txn)->commit();
  if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
  co_return *moved;
}

runtime::Task<std::expected<bool, AttachmentPeerError>> Attachments::load_local_availability() const {
  auto availability = co_await local_availability_->write();
  const std::uint64_t before = availability->counter();
  auto txn = co_await metadata_->read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto records = co_await metadata_->records_stream(**txn);
  while (auto batch = co_await records.next_batch()) {
    if (!*batch) co_return std::unexpected(std::move(batch->error()));
    for (const auto& stored : **batch) {
      // Partial attachments count: a peer may fetch the bytes they hold.
      if (stored.attachment.valid_len() > 0) availability->add_id(stored.id);
    }
  }
  co_return availability->counter() != before;
}

void Attachments::on_queue_changed() const {
  ZLOG_TRACE(kAttachmentsTarget, short_peer(local_peer_id_) + ": On queue changed");
  queue_changed_.send_replace(Signal{});
}

runtime::Task<void> Attachments::on_availability_changed(std::optional<types::AttachmentId> id) const {
  if (!availability_filter_enabled_) co_return;
  ZLOG_TRACE(kAttachmentsTarget, short_peer(local_peer_id_) + ": On Availability changed");
  if (id) {
    auto availability = co_await local_availability_->write();
    availability->add_id(*id);
  }
  availability_changed_.send_replace(Signal{});
}

std::expected<void, AttachmentPeerError> Attachments::register_peer(const types::PeerId& peer) const {
  std::lock_guard lock(peers_mu_);
  if (!peers_.insert(peer).second) {
    auto error = AttachmentPeerError::peer_already_exists(peer);
    ZLOG_ERROR(kAttachmentsTarget, error.message());
    return std::unexpected(std::move(error));
  }
  return {};
}

void Attachments::deregister_peer(const types::PeerId& peer) const {
  std::lock_guard lock(peers_mu_);
  peers_.erase(peer);
}

void Attachments::send_to_worker(WorkerMsg msg) const {
  std::lock_guard lock(worker_tx_mu_);
  if (!worker_tx_) return;
  (void)worker_tx_->try_send(std::move(msg));
}

runtime::Task<void> Attachments::remove_shard_dir_if_empty(std::filesystem::path shard_dir) const {
  auto store = blob_store_.try_borrow_to("remove a shard directory");
  if (!store) co_return;
  auto removed = co_await (*store)->remove_dir(shard_dir);
  if (removed) co_return;
  if (const auto* io = removed.error().io_error()) {
    if (io->code == std::errc::no_such_file_or_directory || io->code == std::errc::directory_not_empty) co_return;
  }
  ZLOG_DEBUG(kAttachmentsTarget, "Failed to remove shard directory", logging::field("shard_dir", shard_dir.string()),
             logging::display("error", removed.error().message()));
}

runtime::Task<void> Attachments::remove_empty_shard_dirs() const {
  auto store = blob_store_.try_borrow_to("remove empty shard directories");
  if (!store) co_return;
  std::filesystem::path root;
  auto dirs = co_await (*store)->get_child_dirs(root);
  if (!dirs) {
    ZLOG_DEBUG(kAttachmentsTarget, "Failed to list shard directories while removing empty shard dirs",
               logging::display("error", dirs.error().message()));
    co_return;
  }
  // One listing at a time is enough here: the blob store runs each on the blocking pool, and
  // start-up waits for the whole pass anyway. The width bounds how many are listed per round.
  for (std::size_t begin = 0; begin < dirs->size(); begin += kShardCleanupWidth) {
    const std::size_t end = std::min(dirs->size(), begin + kShardCleanupWidth);
    for (std::size_t i = begin; i < end; ++i) {
      std::filesystem::path dir = (*dirs)[i];
      auto files = co_await (*store)->get_child_files(dir);
      if (!files) {
        ZLOG_DEBUG(kAttachmentsTarget, "Failed to list files in shard directory while removing empty shard dirs",
                   logging::field("shard_dir", dir.string()), logging::display("error", files.error().message()));
        continue;
      }
      if (files->empty()) co_await remove_shard_dir_if_empty(std::move(dir));
    }
  }
}

runtime::Task<shutdown::Residue> Attachments::shutdown() const {
  std::vector<shutdown::Residue> parts;
  // The blob store shuts its back end down and is let go, so that what it holds in the
  // directory (an encrypted store's lock) goes with the instance's close.
  if (auto store = blob_store_.try_borrow_to("shut the attachment blob store down")) {
    parts.push_back(co_await (*store)->shutdown());
  }
  parts.push_back(co_await blob_store_.shutdown());
  {
    std::lock_guard lock(peers_mu_);
    peers_.clear();
  }
  {
    auto availability = co_await local_availability_->write();
    parts.push_back(co_await availability->shutdown());
  }
  // Emptying the cell drops the worker's handle, which aborts it. Its channel stays open.
  parts.push_back(co_await worker_task_.shutdown());
  co_return shutdown::make_composite(std::move(parts));
}

}  // namespace zelto::peer::attachments
