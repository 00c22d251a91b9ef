#pragma once
// Shutdown of the runtime layer's locks, semaphore, concurrent containers, once-cell and channel
// ends.
//
//  - runtime::Mutex<T>: waits for the lock, shuts the guarded value down while holding it
//    (every other user waits until that has finished), then releases it.
//  - runtime::RwLock<T>: the same under a read lock: other readers go on, writers wait.
//  - runtime::ConcurrentHashMap<K, V>: the value of every entry, not its key, bucket by bucket and
//    one entry at a time; each bucket is locked exclusively (waiting for its holders) while its
//    values are shut down, so an insertion or removal in it waits until the walk has left it,
//    while the other buckets stay free. Completes with the list of the values' non-empty
//    residues, or the empty residue.
//  - runtime::ConcurrentHashSet<K>: nothing, at once; its buckets are not locked.
//  - runtime::OnceCell<T>: the value when the cell is filled; nothing, at once, when it is empty
//    or still being filled (the shutdown never fills it).
//  - runtime::Semaphore: nothing; it is not closed.
//  - Channel ends (watch sender and receiver, broadcast sender, mpsc senders, oneshot sender):
//    nothing. The channel is neither closed nor written to; it ends only when its ends are
//    released.
//
// Include this header where a component holding one of these is shut down.

#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "runtime/concurrent_map.h"
#include "runtime/once_cell.h"
#include "runtime/semaphore.h"
#include "shutdown/shutdown.h"

namespace zelto::shutdown {

template <>
struct IsPlain<runtime::Semaphore> : std::true_type {};
template <class T>
struct IsPlain<runtime::watch::Sender<T>> : std::true_type {};
template <class T>
struct IsPlain<runtime::watch::Receiver<T>> : std::true_type {};
template <class T, class Policy>
struct IsPlain<runtime::broadcast::Sender<T, Policy>> : std::true_type {};
template <class T>
struct IsPlain<runtime::mpsc::Sender<T>> : std::true_type {};
template <class T>
struct IsPlain<runtime::oneshot::Sender<T>> : std::true_type {};

template <class T>
struct ShutdownTraits<runtime::Mutex<T>> {
  static Task<Residue> shutdown(const runtime::Mutex<T>& mutex) {
    // Locking is the mutex's own synchronisation, not a change of the guarded value; the
    // runtime's lock operations are non-const only by signature.
    auto guard = co_await const_cast<runtime::Mutex<T>&>(mutex).lock();
    const T& value = *guard;
    co_return co_await shutdown_of(value);
  }
};

template <class T>
struct ShutdownTraits<runtime::RwLock<T>> {
  static Task<Residue> shutdown(const runtime::RwLock<T>& lock) {
    auto guard = co_await const_cast<runtime::RwLock<T>&>(lock).read();
    co_return co_await shutdown_of(*guard);
  }
};

template <class K, class V, class H, class E>
struct ShutdownTraits<runtime::ConcurrentHashMap<K, V, H, E>> {
  static Task<Residue> shutdown(const runtime::ConcurrentHashMap<K, V, H, E>& map) {
    std::vector<Residue> items;
    for (std::size_t i = 0; i < map.bucket_count(); ++i) {
      auto bucket = co_await map.lock_bucket(i);
      for (const auto& entry : *bucket) {
        Residue residue = co_await shutdown_of(entry.second);
        if (!residue.empty()) items.push_back(std::move(residue));
      }
    }
    co_return make_list(std::move(items));
  }
};

template <class K, class H, class E>
struct IsPlain<runtime::ConcurrentHashSet<K, H, E>> : std::true_type {};

template <class T>
struct ShutdownTraits<runtime::OnceCell<T>> {
  static Task<Residue> shutdown(const runtime::OnceCell<T>& cell) {
    // Read when the operation first runs, not when it is made: the cell may be filled meanwhile.
    const T* value = cell.get();
    if (value == nullptr) co_return Residue{};
    co_return co_await shutdown_of(*value);
  }
};

}  // namespace zelto::shutdown
