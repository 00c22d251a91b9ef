// Where an L2 session and the stream it waits for meet: whichever arrives first leaves its half
// under the pair of interface addresses, the other takes it. A parked value that nobody takes
// expires, so a peer that opens streams nobody asks for cannot fill the map.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "time/instant.h"

namespace zelto::peer::network::l2 {

// As long as an open waits in the link layer: a parked stream older than this has nobody left
// who would have asked for it in time.
inline constexpr time::Duration kParkedLifetime = std::chrono::seconds(10);

template <class K, class V, class Hash = std::hash<K>>
class ExchangeMap {
 public:
  // Hands `value` to the receiver waiting under `key`, or parks it (replacing an older parked
  // value). Gives the value back when the waiting receiver has gone.
  std::expected<void, V> send(const K& key, V value, time::Instant now = time::Instant::now()) {
    std::optional<runtime::oneshot::Sender<V>> waiter;
    {
      std::lock_guard lk(mu_);
      prune_locked(now);
      auto it = slots_.find(key);
      if (it != slots_.end() && std::holds_alternative<Waiting>(it->second)) {
        waiter.emplace(std::move(std::get<Waiting>(it->second).tx));
        slots_.erase(it);
      } else {
        slots_.insert_or_assign(key, Slot{Parked{std::move(value), now}});
        return {};
      }
    }
    auto sent = std::move(*waiter).send(std::move(value));
    if (!sent) return std::unexpected(std::move(sent.error().value));
    return {};
  }

  // The value parked under `key`, or the next one sent; nothing when a newer receiver took the
  // waiting place over.
  runtime::Task<std::optional<V>> receive(K key, time::Instant now = time::Instant::now()) {
    std::optional<runtime::oneshot::Receiver<V>> rx;
    std::optional<runtime::oneshot::Sender<V>> displaced;  // its receiver's wait ends in failure
    {
      std::lock_guard lk(mu_);
      prune_locked(now);
      auto it = slots_.find(key);
      if (it != slots_.end() && std::holds_alternative<Parked>(it->second)) {
        V value = std::move(std::get<Parked>(it->second).value);
        slots_.erase(it);
        co_return std::optional<V>(std::move(value));
      }
      auto [tx, r] = runtime::oneshot::channel<V>();
      if (it != slots_.end()) displaced.emplace(std::move(std::get<Waiting>(it->second).tx));
      slots_.insert_or_assign(key, Slot{Waiting{std::move(tx)}});
      rx.emplace(std::move(r));
    }
    displaced.reset();
    auto got = co_await rx->recv();
    if (!got) co_return std::nullopt;
    co_return std::optional<V>(std::move(*got));
  }

  // Drops parked values older than kParkedLifetime and waiting places whose receiver is gone.
  std::size_t prune(time::Instant now) {
    std::lock_guard lk(mu_);
    return prune_locked(now, true);
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return slots_.size();
  }

 private:
  struct Waiting {
    runtime::oneshot::Sender<V> tx;
  };
  struct Parked {
    V value;
    time::Instant at;
  };
  using Slot = std::variant<Waiting, Parked>;

  // A waiting place whose receiver has gone stays for `send` to find, which then hands the value
  // back, unless the caller asks to drop such places too.
  std::size_t prune_locked(time::Instant now, bool drop_gone_waiters = false) {
    std::size_t n = 0;
    for (auto it = slots_.begin(); it != slots_.end();) {
      bool gone = false;
      if (auto* p = std::get_if<Parked>(&it->second)) {
        gone = now - p->at >= kParkedLifetime;
      } else {
        gone = drop_gone_waiters && std::get<Waiting>(it->second).tx.is_closed();
      }
      if (gone) {
        it = slots_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  mutable std::mutex mu_;
  std::unordered_map<K, Slot, Hash> slots_;
};

}  // namespace zelto::peer::network::l2
