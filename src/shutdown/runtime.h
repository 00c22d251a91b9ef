#pragma once
// Shutdown of the runtime layer's locks, semaphore and channel ends.
//
//  - runtime::Mutex<T>: waits for the lock, shuts the guarded value down while holding it
//    (every other user waits until that has finished), then releases it.
//  - runtime::RwLock<T>: the same under a read lock: other readers go on, writers wait.
//  - runtime::Semaphore: nothing; it is not closed.
//  - Channel ends (watch sender and receiver, broadcast sender, mpsc senders, oneshot sender):
//    nothing. The channel is neither closed nor written to; it ends only when its ends are
//    released.
//
// Include this header where a component holding one of these is shut down.

#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "shutdown/shutdown.h"

namespace zelto::shutdown {

template <>
struct IsPlain<runtime::Semaphore> : std::true_type {};
template <class T>
struct IsPlain<runtime::watch::Sender<T>> : std::true_type {};
template <class T>
struct IsPlain<runtime::watch::Receiver<T>> : std::true_type {};
template <class T>
struct IsPlain<runtime::broadcast::Sender<T>> : std::true_type {};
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

}  // namespace zelto::shutdown
