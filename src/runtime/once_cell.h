#pragma once
// A cell initialised at most once. The first `set` or `get_or_init` fills it; every later one
// finds it filled, and the value never changes or moves until the cell is destroyed, so readers
// take no lock: the value is published with release ordering and its state read with acquire
// ordering.
//
//   runtime::OnceCell<Handle> handle;
//   const Handle& h = handle.get_or_init([] { return make_handle(); });
//   if (const Handle* ready = handle.get()) use(*ready);
//
// Initialisers are serialised by a blocking mutex: a `get_or_init` that finds another one running
// waits for it on its thread (keep initialisers short), then returns the value that one made. An
// initialiser that throws leaves the cell empty for the next one to try.
//
// `OnceFlag` is `std::once_flag` for a call on a hot road: `flag.call(f)` runs `f` as
// `std::call_once` does, and a call after the first has completed costs one acquire load. (The
// standard library's `call_once` sets two thread-locals before it looks at a flag that is done.)

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace zelto::runtime {

template <class T>
class OnceCell {
 public:
  enum class State : std::uint8_t { Empty, Initialising, Ready };

  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  State state() const noexcept { return state_.load(std::memory_order_acquire); }
  // The value, or nothing while the cell is empty or being filled.
  const T* get() const noexcept { return state() == State::Ready ? &*value_ : nullptr; }

  // Fills the cell with `value` unless it was filled (or is being filled) before; whether it did.
  bool set(T value) {
    std::lock_guard lock(init_);
    if (state_.load(std::memory_order_relaxed) != State::Empty) return false;
    value_.emplace(std::move(value));
    state_.store(State::Ready, std::memory_order_release);
    return true;
  }

  // The value, made by `make()` first when the cell is empty; `make` runs at most once per cell
  // unless it throws.
  template <class F>
  const T& get_or_init(F&& make) {
    if (const T* ready = get()) return *ready;
    std::lock_guard lock(init_);
    if (state_.load(std::memory_order_relaxed) == State::Ready) return *value_;
    state_.store(State::Initialising, std::memory_order_relaxed);
    try {
      value_.emplace(std::forward<F>(make)());
    } catch (...) {
      state_.store(State::Empty, std::memory_order_relaxed);
      throw;
    }
    state_.store(State::Ready, std::memory_order_release);
    return *value_;
  }

 private:
  std::atomic<State> state_{State::Empty};
  std::mutex init_;
  // Written only under `init_` while the state is not Ready; read only once it is.
  std::optional<T> value_;
};

class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  template <class F>
  void call(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::call_once(flag_, std::forward<F>(f));
    // Whoever returns from call_once has seen the call complete, so its release hands that on to
    // the next caller's acquire.
    done_.store(true, std::memory_order_release);
  }

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

}  // namespace zelto::runtime
