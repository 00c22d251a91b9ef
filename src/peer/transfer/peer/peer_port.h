// What the per-remote transfer state machine needs of the attachment store of its application,
// seen through a narrow interface: the state machine stays a plain object driven by its session,
// and tests drive it against a store of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/headroom_bytes.h"
#include "blob_storage/blob_store.h"
#include "configuration/store.h"
#include "peer/transfer/peer/backoff.h"
#include "peer/transfer/peer/peer_error.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "types/ids/attachment_id.h"
#include "types/ids/document_id.h"
#include "types/ids/peer_id.h"

namespace zelto::peer::transfer {

using types::AttachmentId;

template <class T>
using PeerResult = std::expected<T, PeerError>;

// A byte range (offset, length).
using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

// A read view of one attachment's record, taken through a shared handle on its entry.
class AttachmentView {
 public:
  virtual ~AttachmentView() = default;
  virtual const AttachmentId& id() const = 0;
  virtual std::uint64_t len() const = 0;
  // Bytes held locally.
  virtual std::uint64_t valid_len() const = 0;
  virtual bool is_complete() const = 0;
  // The ranges not held, ascending.
  virtual std::vector<ByteRange> missing_ranges() const = 0;
  // The held bytes at `offset` or the first held byte after it, at most `max` of them, all
  // before the next gap: (start, length); length 0 when nothing is held from `offset` on.
  virtual ByteRange valid_range(std::uint64_t offset, std::uint64_t max) const = 0;
};
using AttachmentRef = std::shared_ptr<const AttachmentView>;

// What the remote said it holds. It starts unfiltered: every id may be there.
class RemoteAvailabilityView {
 public:
  virtual ~RemoteAvailabilityView() = default;
  virtual bool is_unfiltered() const = 0;
  virtual bool may_contain(const AttachmentId& id) const = 0;
  // Adds one id the remote listed; no effect while unfiltered.
  virtual void add_id(const AttachmentId& id) = 0;
};

// A change notification the state machine waits on without ever marking a change seen by
// merely waiting: a wait that is dropped half-way leaves nothing behind.
class ChangeWatch {
 public:
  ChangeWatch() = default;
  template <class T>
  explicit ChangeWatch(runtime::watch::Receiver<T> rx) : inner_(std::make_unique<Typed<T>>(std::move(rx))) {}

  bool has_changed() const { return inner_ && inner_->has_changed(); }
  void mark_seen() {
    if (inner_) inner_->mark_seen();
  }
  // The sender is gone and no change is left unseen: wait_change would report false at once.
  bool is_closed() const { return inner_ && inner_->is_closed(); }
  // `n` is told of every change and of the sender's end; without a source, of nothing.
  void notify_on(const runtime::Notify& n) {
    if (inner_) inner_->notify_on(n);
  }
  // Completes when a change not yet seen exists (true) or the sender is gone (false); marks
  // nothing seen. Without a source it never completes.
  runtime::Task<bool> wait_change() const;

 private:
  struct Inner {
    virtual ~Inner() = default;
    virtual bool has_changed() const = 0;
    virtual void mark_seen() = 0;
    virtual bool is_closed() const = 0;
    virtual void notify_on(const runtime::Notify& n) = 0;
    virtual runtime::Task<bool> wait_change() const = 0;
  };
  template <class T>
  struct Typed final : Inner {
    explicit Typed(runtime::watch::Receiver<T> r) : rx(std::move(r)) {}
    bool has_changed() const override { return rx.has_changed(); }
    void mark_seen() override { (void)rx.borrow_and_update(); }
    bool is_closed() const override { return rx.is_closed(); }
    void notify_on(const runtime::Notify& n) override { rx.notify_on(n); }
    runtime::Task<bool> wait_change() const override {
      // A copy remembers what this receiver saw, and marks only itself.
      auto copy = rx;
      auto r = co_await copy.changed();
      co_return r.has_value();
    }
    runtime::watch::Receiver<T> rx;
  };
  std::unique_ptr<Inner> inner_;
};

struct AttachmentLink {
  std::string collection;
  types::DocumentId document;
};

// The outcome of writing one run of received bytes.
struct UpdateOutcome {
  // The attachment after the update; null when its record is gone.
  AttachmentRef attachment;
  bool ranges_changed = false;
  bool written = false;
};

// The record's state as a back-off timer looks at it.
enum class RecordState : std::uint8_t { Missing, Complete, IncompleteInflight, IncompleteIdle };

// What the local availability holds beyond a cursor.
struct LocalAvailabilityChanges {
  // Either a list of ids (possibly empty: nothing to send) or the encoded filter, shared by
  // every session that sends it.
  std::variant<std::vector<AttachmentId>, std::shared_ptr<const std::vector<std::uint8_t>>> changes;
  // The availability's counter now.
  std::uint64_t counter = 0;
};

// Whether the remote may receive an attachment through one document that links it.
class CheckPermission {
 public:
  virtual ~CheckPermission() = default;
  virtual runtime::Task<PeerResult<bool>> has_read_permission(const std::string& collection,
                                                              const types::DocumentId& document,
                                                              const AttachmentId& attachment) const = 0;
};

// The attachment store of one application as the transfer state machines of its remotes use it.
class PeerPort {
 public:
  virtual ~PeerPort() = default;

  virtual const types::PeerId& local_peer_id() const = 0;
  // Read at every use: the transfer parameters may change while a session runs.
  virtual const configuration::ParameterStore& parameters() const = 0;
  // Fixed when the store was made.
  virtual bool availability_filter_enabled() const = 0;
  virtual bool outbound_data_incomplete_backoff_enabled() const = 0;
  // Outbound transfers being served to all remotes together.
  virtual std::atomic<std::uint64_t>& active_outbound() const = 0;

  virtual ChangeWatch subscribe_queue_changes() const = 0;
  virtual ChangeWatch subscribe_availability_changes() const = 0;

  virtual std::unique_ptr<RemoteAvailabilityView> unfiltered_remote_availability() const = 0;
  // The remote's encoded filter; an undecodable one is an Other error.
  virtual PeerResult<std::unique_ptr<RemoteAvailabilityView>> decode_remote_availability(
      const std::vector<std::uint8_t>& data) const = 0;
  virtual runtime::Task<LocalAvailabilityChanges> local_availability_changes(std::optional<std::uint64_t> cursor) const = 0;

  // The next incomplete attachment to fetch from this remote, claimed for it; null for none.
  virtual runtime::Task<PeerResult<AttachmentRef>> dequeue_incomplete(const Backoffs& backoffs,
                                                                      const RemoteAvailabilityView& remote) const = 0;
  // A complete or partial attachment to serve; null when there is none.
  virtual runtime::Task<PeerResult<AttachmentRef>> get_attachment_for_transfer(const AttachmentId& id) const = 0;
  // `len` bytes at `offset`, read behind the room a chunk frame's head takes (kChunkHeadRoom).
  virtual runtime::Task<PeerResult<base::HeadroomBytes>> read_exact(const AttachmentId& id, std::uint64_t offset,
                                                                   std::uint64_t len) const = 0;
  virtual runtime::Task<PeerResult<bool>> return_to_queue_if_incomplete(const AttachmentId& id) const = 0;
  // Does not wait: the store's worker does it.
  virtual void send_return_to_queue_if_incomplete(const AttachmentId& id) const = 0;
  virtual runtime::Task<PeerResult<UpdateOutcome>> update_attachment(const AttachmentId& id, std::uint64_t offset,
                                                                     blob_storage::BytePieces bytes) const = 0;
  virtual runtime::Task<void> notify_callbacks_progress(AttachmentRef attachment) const = 0;
  virtual runtime::Task<PeerResult<bool>> is_inflight(const AttachmentId& id) const = 0;
  virtual runtime::Task<PeerResult<RecordState>> record_state(const AttachmentId& id) const = 0;
  // The documents that link the attachment, as recorded.
  virtual runtime::Task<PeerResult<std::vector<AttachmentLink>>> attachment_links(const AttachmentId& id) const = 0;

  // Frees the remote for a new state machine.
  virtual void deregister_peer(const types::PeerId& remote) const = 0;
};

}  // namespace zelto::peer::transfer
