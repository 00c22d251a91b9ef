#pragma once
// The store change listener: one commit notification per committed write transaction that
// changed documents, offered to any number of subscribers through a lossy broadcast.
//
// The listener reads the store's database events without loss (so a busy listener holds
// committers back); subscribers that fall behind lose intermediate notifications but never hold
// the listener back. Replication uses the notifications to wake its sessions.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "backpress/channel.h"
#include "reriziduv/channel.h"
#include "runtime/channel.h"
#include "store/event.h"
#include "time/instant.h"
#include "types/ids/document_id.h"
#include "utils/kron.h"

namespace zelto::configuration {
class ParameterStore;
}
namespace zelto::utils {
class TaskExecutor;
}

namespace zelto::store::wakeup {

// The documents a commit changed: "Known" (collection name, document id) pairs, or "Unknown"
// when there were too many to list.
class AffectedDocs {
 public:
  using Set = std::set<std::pair<std::string, types::DocumentId>>;
  static AffectedDocs unknown() { return AffectedDocs(std::nullopt); }
  static AffectedDocs known() { return AffectedDocs(Set{}); }

  bool is_known() const noexcept { return docs_.has_value(); }
  // The pairs of a Known set (empty for Unknown).
  const Set& docs() const noexcept;
  std::size_t count() const noexcept { return docs_ ? docs_->size() : 0; }
  // Inserts the pair; a set that then holds more than `max` pairs becomes Unknown.
  void insert(std::string collection, types::DocumentId id, std::uint64_t max);
  // "Unknown" or "Known { count: 2 }".
  std::string debug() const;

 private:
  explicit AffectedDocs(std::optional<Set> d) : docs_(std::move(d)) {}
  std::optional<Set> docs_;
};

struct CommitEvent {
  AffectedDocs affected_docs;
  std::uint64_t commit_id = 0;
  time::Instant event_time;
  std::string debug() const;
};
using SharedCommitEvent = std::shared_ptr<const CommitEvent>;

namespace flush_support {
// A flush request completes when the listener releases its last reference to it: once every
// database event sent before the request has been handled.
struct FlushRequest {
  explicit FlushRequest(runtime::oneshot::Sender<std::monostate> done) : done_(std::move(done)) {}
  runtime::oneshot::Sender<std::monostate> done_;
};
using SharedFlushRequest = std::shared_ptr<FlushRequest>;
}  // namespace flush_support

class StoreChangeListener {
 public:
  StoreChangeListener(backpress::Receiver<event::DatabaseEvent> events, const utils::TaskExecutor& executor,
                      const configuration::ParameterStore& params);
  StoreChangeListener(const StoreChangeListener&) = delete;
  StoreChangeListener& operator=(const StoreChangeListener&) = delete;
  ~StoreChangeListener();

  // Receives the commit events sent after the call; closed at once when the listener has ended.
  reriziduv::Receiver<SharedCommitEvent> subscribe() const;
  // Completes once every database event sent before the call has been handled.
  runtime::Task<void> flush() const;

 private:
  StoreChangeListener(backpress::Receiver<event::DatabaseEvent> events, const utils::TaskExecutor& executor,
                      const configuration::ParameterStore& params,
                      std::pair<runtime::mpsc::Sender<flush_support::SharedFlushRequest>,
                                runtime::mpsc::Receiver<flush_support::SharedFlushRequest>>
                          flush);

  reriziduv::Receiver<SharedCommitEvent> template_;
  runtime::mpsc::Sender<flush_support::SharedFlushRequest> flush_tx_;
  std::optional<utils::KronTaskHandle<void>> task_;
};

}  // namespace zelto::store::wakeup
