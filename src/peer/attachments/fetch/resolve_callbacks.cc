#include "peer/attachments/fetch/resolve_callbacks.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/runtime.h"
#include "utils/kron.h"

namespace zelto::peer::attachments {

namespace resolve_callbacks_impl {

constexpr std::string_view kTarget = "zelto::attachments::fetch";

// 1.5 KiB, 12.0 MiB: the sizes of the progress trace line.
std::string human_size(std::uint64_t n) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(units)) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Takes the registration's call lock; off the runtime's thread when its callback is running.
std::unique_lock<std::recursive_mutex> lock_call(std::recursive_mutex& mu) {
  std::unique_lock lk(mu, std::try_to_lock);
  if (!lk.owns_lock()) runtime::block_in_place([&] { lk.lock(); });
  return lk;
}

// Runs `work` on the blocking pool under `name` and waits for it; the error text when it could
// not run to its end.
template <class F>
runtime::Task<std::optional<std::string>> run_blocking(const char* name, F work) {
  auto handle = runtime::Handle::try_current();
  if (!handle) co_return std::string("no runtime to run the notification on");
  auto task = handle->spawn_blocking(name, std::move(work));
  if (!task) co_return utils::KronTaskError::spawn_failed(task.error()).message();
  auto joining = task->join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return utils::KronTaskError::join(std::move(joined.error())).message();
  co_return std::nullopt;
}

}  // namespace resolve_callbacks_impl

std::uint64_t ResolveCallbacks::issue_token() const {
  const auto token = next_token_.fetch_add(1);
  if (token == 0 || token == std::numeric_limits<std::uint64_t>::max()) zelto::panic("Bad resolve token");
  return token;
}

void ResolveCallbacks::Locked::remove_entry_if_empty(const types::AttachmentId& id) const {
  auto it = map_->find(id);
  if (it != map_->end() && it->second.empty()) map_->erase(it);
}

void ResolveCallbacks::Locked::insert(const types::AttachmentId& id, std::uint64_t token,
                                      ResolveCallback callback) const {
  (*map_)[id][token] = std::make_shared<Registration>(std::move(callback));
}

runtime::Task<ResolveCallbacks::Locked> ResolveCallbacks::lock() const {
  auto guard = co_await map_.lock();
  co_return Locked(std::move(guard));
}

std::expected<void, AttachmentPeerError> ResolveCallbacks::cancel_resolve(const types::AttachmentId& id,
                                                                          std::uint64_t token) const {
  ZLOG_DEBUG(resolve_callbacks_impl::kTarget, fmt::format("cancel resolve attachment id: {}, token = {}", id.to_string(), token));
  if (token >= next_token_.load()) return std::unexpected(AttachmentPeerError::token_never_issued(token));
  std::shared_ptr<Registration> reg;
  {
    auto map = map_.blocking_lock();
    if (auto it = map->find(id); it != map->end()) {
      if (auto r = it->second.find(token); r != it->second.end()) {
        reg = std::move(r->second);
        it->second.erase(r);
      }
    }
  }
  if (!reg) return {};
  // A notification that copied the registration before it left the map may be calling it now:
  // wait for that call, then make sure none follows. The callback itself is let go outside every
  // lock.
  ResolveCallback dropped;
  {
    auto call = resolve_callbacks_impl::lock_call(reg->call_mu);
    reg->ended = true;
    dropped = std::move(reg->callback);
  }
  return {};
}

runtime::Task<ResolveCallbacks::Registrations> ResolveCallbacks::take(const types::AttachmentId& id) const {
  auto map = co_await map_.lock();
  Registrations regs;
  if (auto it = map->find(id); it != map->end()) {
    regs = std::move(it->second);
    map->erase(it);
  }
  co_return regs;
}

runtime::Task<void> ResolveCallbacks::deliver_final(Registrations regs, AttachmentStatus status, const char* task,
                                                    const char* failure) {
  auto calls = [regs = std::move(regs), status = std::move(status)]() mutable {
    for (auto& [token, reg] : regs) {
      ResolveCallback callback;
      {
        std::lock_guard call(reg->call_mu);
        if (reg->ended) continue;
        reg->ended = true;
        callback = std::move(reg->callback);
        // Called under the registration's call lock, so that a cancellation racing it returns only
        // after this last call.
        callback(status);
      }
    }
  };
  auto running = resolve_callbacks_impl::run_blocking(task, std::move(calls));
  auto error = co_await std::move(running);
  if (error) ZLOG_DEBUG(resolve_callbacks_impl::kTarget, failure, logging::field("error", *error));
}

runtime::Task<void> ResolveCallbacks::notify_callbacks_progress(AttachmentHandle handle) const {
  const auto& record = handle.attachment();
  const auto held = record.valid_len();
  const auto len = record.len();
  ZLOG_TRACE(resolve_callbacks_impl::kTarget, fmt::format("Notify callbacks progress, id {}, completed {}, len {}", handle.id().to_string(),
                                  resolve_callbacks_impl::human_size(held), resolve_callbacks_impl::human_size(len)));
  if (record.is_complete()) {
    auto regs = co_await take(handle.id());
    if (regs.empty()) co_return;
    auto status = AttachmentStatus::completed(handle.clone_complete_handle());
    auto delivering = deliver_final(std::move(regs), std::move(status), "notify_attachment_callbacks_completed",
                                    "Notify completed task stopped unexpectedly");
    co_await std::move(delivering);
    co_return;
  }
  // Progress needs only the numbers: the entry is not kept from a writer while the host listens.
  const auto id = handle.id();
  { auto released = std::move(handle); }
  std::vector<std::shared_ptr<Registration>> regs;
  {
    auto map = co_await map_.lock();
    auto it = map->find(id);
    if (it == map->end()) co_return;
    regs.reserve(it->second.size());
    for (const auto& [token, reg] : it->second) regs.push_back(reg);
  }
  if (regs.empty()) co_return;
  // The registrations stay in the map meanwhile: a notification that cannot run loses none.
  auto calls = [regs = std::move(regs), held, len, order = progress_order_] {
        std::lock_guard ordered(*order);
        for (const auto& reg : regs) {
          std::lock_guard call(reg->call_mu);
          if (reg->ended) continue;
          reg->callback(AttachmentStatus::progress(held, len));
        }
  };
  auto running = resolve_callbacks_impl::run_blocking("notify_attachment_callbacks_progress", std::move(calls));
  auto error = co_await std::move(running);
  if (error) ZLOG_DEBUG(resolve_callbacks_impl::kTarget, "Notify progress task stopped unexpectedly", logging::field("error", *error));
}

runtime::Task<void> ResolveCallbacks::notify_callbacks_deleted(types::AttachmentId id) const {
  auto regs = co_await take(id);
  if (regs.empty()) co_return;
  auto delivering = deliver_final(std::move(regs), AttachmentStatus::deleted(), "notify_attachment_callbacks_deleted",
                                  "Notify deleted task stopped unexpectedly");
  co_await std::move(delivering);
}

runtime::Task<std::size_t> ResolveCallbacks::registered(types::AttachmentId id) const {
  auto map = co_await map_.lock();
  auto it = map->find(id);
  co_return it == map->end() ? 0 : it->second.size();
}

}  // namespace zelto::peer::attachments
