#pragma once
// The host's fetch callbacks: which callbacks wait for which attachment, under which token, and
// how they hear of progress, completion and deletion.
//
// A registration lives until the first of: the attachment completes (every callback of the id
// hears Completed once and is removed), it is deleted (Deleted, removed) or the host cancels its
// token. Progress may be heard any number of times before that.
//
// Host callbacks never run under the registry's lock: a notification takes the callbacks it
// needs out (completion, deletion) or copies references to them (progress), lets go of the lock
// and calls them on a blocking thread. Each registration has its own call lock, held while its
// callback runs; a cancellation takes it after removing the registration, so once cancel_resolve
// has returned the callback is never called again, and a callback may cancel its own token.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "peer/attachments/entry/status.h"
#include "peer/attachments/model/error.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments {

// Called with each event of one fetch; from blocking threads, and from the resolving task for an
// answer given at once. Must return quickly.
using ResolveCallback = std::move_only_function<void(AttachmentStatus)>;

class ResolveCallbacks {
  struct Registration {
    explicit Registration(ResolveCallback cb) : callback(std::move(cb)) {}
    std::recursive_mutex call_mu;  // held while the callback runs
    bool ended = false;            // under call_mu
    ResolveCallback callback;
  };
  using Registrations = std::map<std::uint64_t, std::shared_ptr<Registration>>;
  using Map = std::map<types::AttachmentId, Registrations>;

 public:
  ResolveCallbacks() = default;
  ResolveCallbacks(const ResolveCallbacks&) = delete;
  ResolveCallbacks& operator=(const ResolveCallbacks&) = delete;

  // A fresh token: 1, 2, 3, ... across every attachment.
  std::uint64_t issue_token() const;
  // The token that will be issued next.
  std::uint64_t next_token() const noexcept { return next_token_.load(); }

  // The registry under its lock, for registering a fetch.
  class Locked {
   public:
    // Whether the id has an entry (possibly empty): a fetch was asked for it before.
    bool has_entry(const types::AttachmentId& id) const { return map_->contains(id); }
    // Makes the id's (empty) entry.
    void add_entry(const types::AttachmentId& id) const { (*map_)[id]; }
    void remove_entry_if_empty(const types::AttachmentId& id) const;
    // Registers `callback` under `token` for the id (replacing one under the same token).
    void insert(const types::AttachmentId& id, std::uint64_t token, ResolveCallback callback) const;

   private:
    friend class ResolveCallbacks;
    explicit Locked(runtime::Mutex<Map>::Guard map) : map_(std::move(map)) {}
    runtime::Mutex<Map>::Guard map_;
  };
  runtime::Task<Locked> lock() const;

  // Removes the token's callback (if still registered) and returns once it can no longer be
  // called. Blocks the calling thread; TokenNeverIssued for a token not issued yet. An issued
  // token that already ended, was cancelled or belongs to another id is no error.
  std::expected<void, AttachmentPeerError> cancel_resolve(const types::AttachmentId& id, std::uint64_t token) const;

  // Tells the id's callbacks what the handle's record holds: Completed (and ends them) when it is
  // complete, else Progress.
  runtime::Task<void> notify_callbacks_progress(AttachmentHandle handle) const;
  // Tells the id's callbacks that it is gone, and ends them.
  runtime::Task<void> notify_callbacks_deleted(types::AttachmentId id) const;

  // The callbacks registered for the id now.
  runtime::Task<std::size_t> registered(types::AttachmentId id) const;

 private:
  // Takes the id's registrations out of the map.
  runtime::Task<Registrations> take(const types::AttachmentId& id) const;
  // Ends each registration with `status`, on a blocking thread named `task`; `failure` is logged
  // when the task cannot run.
  static runtime::Task<void> deliver_final(Registrations regs, AttachmentStatus status, const char* task,
                                           const char* failure);

  mutable std::atomic<std::uint64_t> next_token_{1};
  mutable runtime::Mutex<Map> map_;
  // Progress events of one registry reach the host in the order they were read.
  std::shared_ptr<std::mutex> progress_order_ = std::make_shared<std::mutex>();
};

}  // namespace zelto::peer::attachments
