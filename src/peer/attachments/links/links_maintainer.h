#pragma once
// The links maintainer: the loop through which the attachment store learns which documents
// reference which attachment. It follows the document store's database events in commit order,
// gathers the attachment handles of every document a write transaction writes and, once that
// transaction has committed, has the links recorded by a link-job run. When its buffer of links
// not yet recorded reaches `attachments_links_maintainer_max_buffered_links`, and once at start,
// it falls back to a changes scan of the store instead.
//
// Its progress is the linked commit id: every document change committed at or below it has had
// its links recorded. The maintainer is the only writer of that watch; garbage collection and
// callers that must see a document's links before acting wait on it. When the maintainer stops,
// the watch closes and its waiting readers get an error. A scan and a job with links store the id
// they reach; the id that commits linking nothing (most) reached is stored once nothing is left to
// run and they wrote `kSaveLinkedAfterDocuments` documents or more, and by the attachment tasks'
// shutdown once it has told the maintainer to stop, so that the next start's changes scan does
// not read them again.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "backpress/channel.h"
#include "lume_peer_store/lume_peer_store.h"
#include "peer/attachments/links/link_job.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store/event.h"

namespace zelto::peer::attachments {
class Attachments;
}

namespace zelto::peer::attachments::links {

// A save is a metadata write transaction; a restart's changes scan reads each document of the
// commits not stored again, some microseconds each. A thousand of them is a few milliseconds.
inline constexpr std::uint64_t kSaveLinkedAfterDocuments = 1000;

// The linked commit id: absent until the first run succeeds; absent counts as 0 in comparisons.
using LinkedCommitId = std::optional<std::uint64_t>;
using LinkedCommitSender = runtime::watch::Sender<LinkedCommitId>;
using LinkedCommitReceiver = runtime::watch::Receiver<LinkedCommitId>;

// The highest linked commit id the maintainer knows to be stored, kept up to date for whoever
// looks at what it leaves behind once it has stopped.
using StoredLinkedCommit = std::shared_ptr<std::atomic<std::uint64_t>>;

// A run as the loop sees it: the commit id it reached, or the text of its error.
using RunResult = std::expected<std::uint64_t, std::string>;

// What the loop starts its runs with. The attachment store's form (link_recording.h) holds the
// component weakly; none means the component is gone and the maintainer stops.
class LinkRuns {
 public:
  virtual ~LinkRuns() = default;
  virtual std::optional<runtime::Task<RunResult>> changes_scan() = 0;
  virtual std::optional<runtime::Task<RunResult>> link_job(std::shared_ptr<const LinkJob> job) = 0;
  // Whether a run could start now (false: the component is gone). A job without links is
  // finished in the loop itself, without a run, once this holds.
  virtual bool can_run() const = 0;
  // Stores a linked commit id that runs of jobs without links reached (they store nothing
  // themselves). It completes with that id, also when storing it failed (logged): the stored id
  // only says where the next start's changes scan begins. None: there is nothing to store it in.
  virtual std::optional<runtime::Task<RunResult>> save_linked(std::uint64_t commit_id) {
    (void)commit_id;
    return std::nullopt;
  }
};

// The loop. `has_store` tells whether a document store backs the changes scan: only then does
// the maintainer start lagging (a changes scan first) and fall back to scans. Returns when the
// event channel closes, when the component is gone as a run is to start, or after
// `attachments_links_maintainer_max_link_attempts` consecutive failed runs; `linked` is dropped
// then, which closes the watch. `stored`, when given, follows the id the runs stored.
runtime::Task<void> run_links_maintainer(backpress::Receiver<store::event::DatabaseEvent> events, bool has_store,
                                         std::shared_ptr<LinkRuns> runs, service_registry::ServiceRegistry registry,
                                         LinkedCommitSender linked, StoredLinkedCommit stored = {});

// The maintainer of an application's attachment store (the body that "attachments_tasks" runs):
// link-job runs and changes scans record through `attachments`, scans read `store` when there is
// one.
runtime::Task<void> links_maintainer(backpress::Receiver<store::event::DatabaseEvent> events,
                                     std::optional<lume_peer_store::lume_peer_store::LumePeerStore> store,
                                     std::weak_ptr<Attachments> attachments, service_registry::ServiceRegistry registry,
                                     LinkedCommitSender linked, StoredLinkedCommit stored = {});

}  // namespace zelto::peer::attachments::links
