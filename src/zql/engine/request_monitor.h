// The watch over running requests: a request that runs past the request timeout is stopped, and
// one that runs past the slow-request period is written to the log at intervals while it runs.
//
// One task per monitor watches every request on it, asleep until the earliest tick any of them
// is due; a request that ends before that tick costs a place in a list and nothing else: no task,
// no timer, no wake-up of another thread. The task starts with the first watched request and
// ends when it wakes to an empty list.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "runtime/notify.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "time/backend.h"
#include "time/instant.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "utils/task_executor.h"
#include "zql/engine/request_limiter.h"
#include "zql/errors.h"
#include "zql/request/request.h"

namespace zelto::zql::engine {

// What the monitor does to a request: stop its operators (true when they were running), record
// the failure, render it. The rendering carries no argument values.
template <class R>
concept MonitoredRequest = requires(R& r, const R& cr, errors::Error e) {
  { r.stop() } -> std::same_as<bool>;
  r.fail(std::move(e));
  { cr.to_value_object() } -> std::convertible_to<types::Value>;
};

namespace detail {

// What a handle reaches of its monitor.
class WatchedRequests {
 public:
  virtual void unwatch(std::uint64_t id) noexcept = 0;

 protected:
  ~WatchedRequests() = default;
};

template <MonitoredRequest R>
std::string monitor_entry(const R& request) {
  return types::to_json_string(request::log_form(request.to_value_object()));
}

// A tick past the timeout: stop the request if its operators run, then fail and report it.
template <MonitoredRequest R>
void timeout_request(R& request) {
  if (!request.stop()) return;
  request.fail(errors::Error(zql_shared::EvalError::request_timeout()));
  ZLOG_WARN(kEngineLogTarget, "Request timeout", logging::field("entry", monitor_entry(request)));
}

template <MonitoredRequest R>
void warn_slow(const R& request) {
  ZLOG_WARN(kEngineLogTarget, "Slow ZQL request dump", logging::field("entry", monitor_entry(request)));
}

}  // namespace detail

// Held by the evaluation path for as long as its request runs; ending it (or dropping it) takes
// the request off the watch at once, so the monitor no longer holds it. An empty handle watches
// nothing.
class RequestMonitorHandle {
 public:
  RequestMonitorHandle() = default;
  RequestMonitorHandle(std::shared_ptr<detail::WatchedRequests> owner, std::uint64_t id) noexcept
      : owner_(std::move(owner)), id_(id) {}
  RequestMonitorHandle(RequestMonitorHandle&& other) noexcept
      : owner_(std::move(other.owner_)), id_(other.id_) {}
  RequestMonitorHandle& operator=(RequestMonitorHandle&& other) noexcept {
    if (this != &other) {
      end();
      owner_ = std::move(other.owner_);
      id_ = other.id_;
    }
    return *this;
  }
  ~RequestMonitorHandle() { end(); }

  void end() noexcept {
    if (owner_) std::exchange(owner_, nullptr)->unwatch(id_);
  }

 private:
  std::shared_ptr<detail::WatchedRequests> owner_;
  std::uint64_t id_ = 0;
};

// Looks at each request at its timeout T, 2T, 3T ... seconds and writes its slow line S, 2S,
// 3S ... seconds after its start (a period of 0 never ticks), until its handle ends. Ticks of
// one request that fall due together are handled timeout first.
template <MonitoredRequest R>
class RequestMonitor final : public detail::WatchedRequests,
                             public std::enable_shared_from_this<RequestMonitor<R>> {
 public:
  static std::shared_ptr<RequestMonitor> create() { return std::shared_ptr<RequestMonitor>(new RequestMonitor()); }

  // Watches `request` from now on. The task is started on the calling thread's runtime when none
  // runs; with both periods 0 nothing is watched.
  RequestMonitorHandle watch(std::shared_ptr<R> request, std::uint64_t timeout_secs, std::uint64_t slow_secs) {
    if (timeout_secs == 0 && slow_secs == 0) return {};
    Entry entry{0, std::move(request), time::Instant::now(), timeout_secs, slow_secs};
    const time::Instant due = entry.next_due();
    bool start = false;
    bool wake = false;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = entry.id = ++last_id_;
      entries_.push_back(std::move(entry));
      if (!running_) {
        running_ = true;
        start = true;
      } else if (armed_ && due < *armed_) {
        // Only a request with shorter periods than those watched already is due first.
        wake = true;
      }
    }
    auto self = this->shared_from_this();
    if (start) {
      utils::TaskExecutor::current().spawn_unscoped(utils::TaskSpan::named(kTaskName), run(Lease(self)));
    }
    if (wake) wake_.notify();
    return RequestMonitorHandle(std::move(self), id);
  }

  // Requests watched now (tests and diagnostics).
  std::size_t watched() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Whether the task runs (tests and diagnostics).
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  static constexpr std::string_view kTaskName = "query_request_monitor_task";

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::shared_ptr<R> request;
    time::Instant start;
    std::uint64_t timeout_secs = 0;
    std::uint64_t slow_secs = 0;
    std::uint64_t timeout_ticks = 0;
    std::uint64_t slow_ticks = 0;

    time::Instant due(std::uint64_t period, std::uint64_t ticks) const {
      return start + std::chrono::seconds(period) * static_cast<std::int64_t>(ticks + 1);
    }
    time::Instant next_due() const {
      std::optional<time::Instant> next;
      if (timeout_secs != 0) next = due(timeout_secs, timeout_ticks);
      if (slow_secs != 0) {
        const time::Instant slow = due(slow_secs, slow_ticks);
        if (!next || slow < *next) next = slow;
      }
      return *next;
    }
  };

  // The task's claim on `running_`: given up under the lock when the task ends by itself, and by
  // the destructor when the task is dropped unfinished (cancelled, or refused by a runtime that
  // shuts down), so that the next watched request starts another.
  class Lease {
   public:
    explicit Lease(std::shared_ptr<RequestMonitor> monitor) noexcept : monitor_(std::move(monitor)) {}
    Lease(Lease&& other) noexcept : monitor_(std::move(other.monitor_)), ended_(other.ended_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (!monitor_ || ended_) return;
      std::lock_guard lock(monitor_->mutex_);
      monitor_->running_ = false;
      monitor_->armed_.reset();
    }
    RequestMonitor& monitor() const noexcept { return *monitor_; }
    // Under the monitor's lock.
    void end_locked() noexcept {
      ended_ = true;
      monitor_->running_ = false;
      monitor_->armed_.reset();
    }

   private:
    std::shared_ptr<RequestMonitor> monitor_;
    bool ended_ = false;
  };

  struct Fired {
    std::shared_ptr<R> request;
    bool timeout;
  };

  RequestMonitor() = default;

  void unwatch(std::uint64_t id) noexcept override {
    std::shared_ptr<R> released;
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.id != id) continue;
      released = std::move(entry.request);
      entry = std::move(entries_.back());
      entries_.pop_back();
      break;
    }
    // `released` goes after the lock: the request's own destructor never runs under it.
  }

  static runtime::Task<void> run(Lease lease) {
    RequestMonitor& self = lease.monitor();
    std::vector<Fired> fired;
    for (;;) {
      time::Instant next;
      {
        std::lock_guard lock(self.mutex_);
        if (self.entries_.empty()) {
          lease.end_locked();
          co_return;
        }
        const time::Instant now = time::Instant::now();
        std::optional<time::Instant> earliest;
        for (auto& entry : self.entries_) {
          if (entry.timeout_secs != 0 && !(now < entry.due(entry.timeout_secs, entry.timeout_ticks))) {
            ++entry.timeout_ticks;
            fired.push_back(Fired{entry.request, true});
          }
          if (entry.slow_secs != 0 && !(now < entry.due(entry.slow_secs, entry.slow_ticks))) {
            ++entry.slow_ticks;
            fired.push_back(Fired{entry.request, false});
          }
          const time::Instant due = entry.next_due();
          if (!earliest || due < *earliest) earliest = due;
        }
        next = *earliest;
        self.armed_ = next;
      }
      for (auto& f : fired) {
        if (f.timeout) {
          detail::timeout_request(*f.request);
        } else {
          detail::warn_slow(*f.request);
        }
      }
      fired.clear();
      time::Delay delay = time::delay_until(next);
      auto selected = co_await runtime::select(self.wake_.wait(), delay.wait());
      if (selected.index == 1 && selected.second && !*selected.second) {
        // The virtual clock discarded the trigger: nothing will ever tick.
        std::lock_guard lock(self.mutex_);
        lease.end_locked();
        co_return;
      }
    }
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t last_id_ = 0;
  bool running_ = false;
  // When the running task wakes next, once it has looked at the list.
  std::optional<time::Instant> armed_;
  runtime::Notify wake_;
};

}  // namespace zelto::zql::engine
