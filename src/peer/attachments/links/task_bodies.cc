/*
 * Turns one attachment component into the coroutines its background tasks run: link recording,
 * garbage collection, a last save at shutdown and a wait for a commit to be linked.
 * `make_task_bodies` creates two commit-id watches and hands their sending ends to the maintainer
 * and the janitor through a shared `Channels`. The generic loops run elsewhere and reach the
 * component through `ComponentRuns` and `ComponentJanitorPorts`, which upgrade a weak reference
 * for one piece of work and answer `nullopt` once the component is gone. Errors are turned into
 * strings on the way out. The maintainer's saves and the shutdown save compare progress through
 * one shared atomic.
 */
#include "peer/attachments/links/task_bodies.h"

#include <atomic>
#include <string>
#include <utility>

#include "peer/attachments/attachments.h"
#include "peer/attachments/links/check_doc_has_attachment.h"
#include "lume_peer_store/background_read.h"
#include "logging/log.h"

namespace zelto::peer::attachments::links {

namespace task_bodies_cc {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;

constexpr std::string_view kLogTarget = "zelto::peer::attachments::links";

// The `shared_ptr` parameter lives in the coroutine frame, so the component stays alive across
// each suspension until the scan ends. The two runs below rely on the same thing.
runtime::Task<RunResult> scan_run(std::shared_ptr<Attachments> attachments, Store store) {
  auto target = link_target(*attachments);
  auto scanned = co_await process_changes(std::move(store), std::move(target));
  if (!scanned) co_return std::unexpected(scanned.error().message());
  co_return *scanned;
}

runtime::Task<RunResult> job_run(std::shared_ptr<Attachments> attachments, std::shared_ptr<const LinkJob> job) {
  auto target = link_target(*attachments);
  auto recorded = co_await process_link_job(std::move(target), std::move(job));
  if (!recorded) co_return std::unexpected(recorded.error().message());
  co_return *recorded;
}

// The result is the commit id passed in, not something read back from the metadata.
runtime::Task<RunResult> save_run(std::shared_ptr<Attachments> attachments, std::uint64_t commit_id) {
  auto target = link_target(*attachments);
  co_await save_linked_commit_id(target, commit_id);
  co_return commit_id;
}

class ComponentRuns final : public LinkRuns {
 public:
  // `store` may be empty: link jobs and saves still run then, and just the changes scan is
  // unavailable.
  ComponentRuns(std::weak_ptr<Attachments> attachments, std::optional<Store> store)
      : attachments_(std::move(attachments)), store_(std::move(store)) {}
  std::optional<runtime::Task<RunResult>> changes_scan() override {
    auto attachments = attachments_.lock();
    if (!attachments || !store_) return std::nullopt;
    // The store handle is copied, not moved, so that a later scan finds `store_` still usable.
    return scan_run(std::move(attachments), *store_);
  }
  std::optional<runtime::Task<RunResult>> link_job(std::shared_ptr<const LinkJob> job) override {
    auto attachments = attachments_.lock();
    if (!attachments) return std::nullopt;
    return job_run(std::move(attachments), std::move(job));
  }
  // A snapshot: the last strong reference may go right after this returns true, which is why the
  // methods that start a run lock again and may still answer `nullopt`.
  bool can_run() const override { return !attachments_.expired(); }
  std::optional<runtime::Task<RunResult>> save_linked(std::uint64_t commit_id) override {
    auto attachments = attachments_.lock();
    if (!attachments) return std::nullopt;
    return save_run(std::move(attachments), commit_id);
  }

 private:
  std::weak_ptr<Attachments> attachments_;
  std::optional<Store> store_;
};

// `state` is a bare pointer into the caller's ports object, so that object must outlive this
// coroutine. `blobs` stays in the frame because the target built from it keeps just a pointer to
// the blob store.
runtime::Task<std::expected<gc::GcCounts, std::string>> collect_once(std::shared_ptr<Attachments> attachments,
                                                                     Store store, gc::GcState* state) {
  auto blobs = attachments->blob_store("collect attachment garbage");
  if (!blobs) co_return std::unexpected(blobs.error().message());
  auto target = gc_target(*attachments, **blobs);
  StoreDocChecker checker(std::move(store));
  auto counts = co_await gc::garbage_collect(target, checker, *state);
  if (!counts) co_return std::unexpected(counts.error().debug());
  co_return *counts;
}

class ComponentJanitorPorts final : public gc::JanitorPorts {
 public:
  ComponentJanitorPorts(Store store, std::weak_ptr<Attachments> attachments)
      : store_(std::move(store)), attachments_(std::move(attachments)) {}
  // Opens a background read transaction merely to learn its id; the component is not needed. The
  // coroutine uses `store_` through `this`, so the ports must live until it finishes.
  runtime::Task<std::expected<std::uint64_t, std::string>> current_commit_id() override {
    auto txn = co_await lume_peer_store::background_read_transaction(store_);
    if (!txn) co_return std::unexpected(txn.error().message());
    co_return txn->id();
  }
  std::optional<runtime::Task<std::expected<gc::GcCounts, std::string>>> collect() override {
    auto attachments = attachments_.lock();
    if (!attachments) return std::nullopt;
    return collect_once(std::move(attachments), store_, &state_);
  }

 private:
  Store store_;
  std::weak_ptr<Attachments> attachments_;
  // Carried from one collection to the next: each `collect` passes the same object, and a new
  // janitor starts with a fresh one.
  gc::GcState state_;
};

// The ends of the two commit-id watches the bodies hand over once.
struct Channels {
  std::optional<LinkedCommitSender> linked_tx;
  std::optional<LinkedCommitReceiver> linked_rx;
  std::optional<LinkedCommitSender> collected_tx;
  std::optional<LinkedCommitReceiver> collected_rx;
  std::optional<backpress::Receiver<store::event::DatabaseEvent>> events;
};

// Once the maintainer is told to stop: stores the linked commit id it reached beyond the one its
// runs stored. Commits that link nothing are stored only in bulk while it runs: without this, the
// next start's changes scan reads their documents again, and a start that closes before that scan
// ends (a short-lived instance) leaves them to the one after it. A run that was still finishing
// may have stored a later id meanwhile, which stays.
runtime::Task<void> store_reached(LinkedCommitReceiver linked, StoredLinkedCommit stored,
                                  std::weak_ptr<Attachments> attachments) {
  // No id yet counts as 0. With 40 reached and 30 stored, 40 is written below; with 40 and 40, or
  // with nothing reached and 0 stored, there is nothing to do.
  const std::uint64_t reached = linked.borrow()->value_or(0);
  if (reached <= stored->load(std::memory_order_relaxed)) co_return;
  auto component = attachments.lock();
  if (!component) co_return;
  auto persisted = co_await update_last_doc_link_commit_id(link_target(*component), reached);
  // A non-monotonic refusal means an id at least as recent is already there, so it is not logged
  // as a failure.
  if (!persisted && persisted.error().kind() != AttachmentPeerError::Kind::NonMonotonicLastDocLinkCommitId) {
    ZLOG_ERROR(kLogTarget, "Failed to update latest linked commit ID", logging::field("max_processed_commit_id", reached),
               logging::field("error", persisted.error().message()));
  }
}

// Each wait reads the watch through a receiver of its own: waiting marks what it has seen.
runtime::Task<bool> wait_linked(LinkedCommitReceiver linked, std::uint64_t commit) {
  // Waiting for commit 12, no value (read as 0) and 11 do not satisfy this, while 15 does: ids may
  // jump past the one awaited. The result is false if the wait ends with an error instead.
  auto reached = [commit](const LinkedCommitId& v) { return v.value_or(0) >= commit; };
  auto caught_up = co_await linked.wait_for(reached);
  co_return caught_up.has_value();
}

}  // namespace task_bodies_cc

using namespace task_bodies_cc;

// The component must already be owned by a `shared_ptr`, or `shared_from_this` throws. The
// callback's strong reference also keeps the bare `entries` pointer valid while the target exists,
// so a target stored inside the component would keep it alive forever.
LinkTarget link_target(const Attachments& attachments) {
  LinkTarget t;
  t.metadata = attachments.shared_metadata();
  t.entries = &attachments.entries();
  t.params = attachments.parameters();
  t.on_queue_changed = [a = attachments.shared_from_this()] { a->on_queue_changed(); };
  return t;
}

// As in `link_target`, a callback holds the component, here `notify_deleted`. `blobs` is a bare
// pointer that the caller must keep valid for as long as the target is used.
gc::GcTarget gc_target(const Attachments& attachments, const blob_storage::DynamicBlobStore& blobs) {
  gc::GcTarget t;
  auto self = attachments.shared_from_this();
  t.metadata = attachments.shared_metadata();
  t.entries = &attachments.entries();
  t.params = attachments.parameters();
  t.blobs = &blobs;
  t.path_of = [](const types::AttachmentId& id) { return Attachments::internal_attachment_path(id); };
  t.notify_deleted = [self](types::AttachmentId id) { return self->notify_callbacks_deleted(std::move(id)); };
  return t;
}

runtime::Task<void> links_maintainer(backpress::Receiver<store::event::DatabaseEvent> events, std::optional<Store> store,
                                     std::weak_ptr<Attachments> attachments, service_registry::ServiceRegistry registry,
                                     LinkedCommitSender linked, StoredLinkedCommit stored) {
  const bool has_store = store.has_value();
  auto runs = std::make_shared<ComponentRuns>(std::move(attachments), std::move(store));
  co_await run_links_maintainer(std::move(events), has_store, std::move(runs), std::move(registry), std::move(linked),
                                std::move(stored));
}

AttachmentsTasks::Bodies make_task_bodies(backpress::Receiver<store::event::DatabaseEvent> events,
                                          std::optional<Store> store, std::weak_ptr<Attachments> attachments,
                                          service_registry::ServiceRegistry registry) {
  // Shared by the bodies below, so that an end which can be handed over once is taken when its
  // body is called, not when it is built.
  auto channels = std::make_shared<Channels>();
  {
    auto [tx, rx] = runtime::watch::channel<LinkedCommitId>(std::nullopt);
    channels->linked_tx.emplace(std::move(tx));
    channels->linked_rx.emplace(std::move(rx));
  }
  {
    auto [tx, rx] = runtime::watch::channel<LinkedCommitId>(std::nullopt);
    channels->collected_tx.emplace(std::move(tx));
    channels->collected_rx.emplace(std::move(rx));
  }
  channels->events.emplace(std::move(events));
  AttachmentsTasks::Bodies bodies;
  if (store) {
    bodies.janitor = [channels, store = *store, attachments, registry](QueueCleanupSender cleanup) {
      // Copied, so that `channels` keeps a receiver of its own.
      auto linked = *channels->linked_rx;
      auto collected = std::move(*channels->collected_tx);
      // A moved-from `optional` still reports a value; the reset marks the sender as taken. This
      // body must therefore be called at most once, as must the maintainer's, which empties
      // `events` and `linked_tx` the same way.
      channels->collected_tx.reset();
      return gc::janitor(store, attachments, registry, std::move(linked), std::move(collected), std::move(cleanup));
    };
  }
  // The same atomic goes to the maintainer and to `after_stop`, which compares it with the id
  // reached. It starts at 0, meaning nothing stored yet.
  auto stored = std::make_shared<std::atomic<std::uint64_t>>(0);
  bodies.links_maintainer = [channels, store, attachments, registry, stored]() {
    auto events = std::move(*channels->events);
    channels->events.reset();
    auto linked = std::move(*channels->linked_tx);
    channels->linked_tx.reset();
    return links_maintainer(std::move(events), store, attachments, registry, std::move(linked), stored);
  };
  // Only a store's maintainer stores the id: only its next start scans from it.
  if (store) {
    // The receiver is copied now, apart from the one in `channels`, and still gives the last id
    // sent when the maintainer has ended.
    bodies.after_stop = [linked = *channels->linked_rx, stored, attachments]() {
      return store_reached(linked, stored, attachments);
    };
  }
  // Set with or without a store. Passing the captured receiver by value gives each call its own
  // copy, so concurrent waits do not disturb one another.
  bodies.wait_linked = [linked = *channels->linked_rx](std::uint64_t commit) {
    return wait_linked(linked, commit);
  };
  bodies.keep = channels;
  return bodies;
}

}  // namespace zelto::peer::attachments::links

namespace zelto::peer::attachments::gc {

// Wraps the store and the weak reference in ports, so waiting between cycles does not keep the
// component alive. Sharing ownership of the ports with the loop keeps the state that `collect`
// points into valid.
runtime::Task<void> janitor(lume_peer_store::lume_peer_store::LumePeerStore store, std::weak_ptr<Attachments> attachments,
                            service_registry::ServiceRegistry registry, links::LinkedCommitReceiver linked,
                            links::LinkedCommitSender collected, QueueCleanupSender queue_cleanup) {
  auto ports = std::make_shared<links::task_bodies_cc::ComponentJanitorPorts>(std::move(store), std::move(attachments));
  co_await run_janitor(std::move(ports), std::move(registry), std::move(linked), std::move(collected),
                       std::move(queue_cleanup));
}

}  // namespace zelto::peer::attachments::gc
