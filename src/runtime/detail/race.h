#pragma once
// Running a child coroutine beside the one that awaits it, within one task:
// the child starts at once on the calling thread and runs until it first
// waits, so a child that needs no wait has finished before launch() returns
// and nothing else (no timer, no post, no exception) is involved. Everything
// here is touched only by handlers of the task that launched the child, so it
// needs no lock: a task's handlers never run on two threads at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/detail/task_core.h"
#include "runtime/task.h"

namespace zelto::runtime::detail {

// A coroutine parked until notify(). Its handler is its own resumption.
class Parked {
 public:
  using Handler = boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>;

  // Resumes the parked coroutine through its executor, if one is parked.
  void notify() {
    if (auto h = take()) {
      boost::asio::any_io_executor ex = h->get_executor();
      boost::asio::post(ex, std::move(*h));
    }
  }

  // Resumes the parked coroutine, if one is parked, on this thread when the caller is a handler of
  // the same task (as a completion dispatched there would be), else through its executor.
  void notify_here() {
    if (auto h = take()) {
      boost::asio::any_io_executor ex = h->get_executor();
      boost::asio::dispatch(ex, std::move(*h));
    }
  }

  // Parks until notify(); a cancellation of the awaiting coroutine calls
  // `on_cancel(type)` and leaves it parked (the caller decides what ends it).
  template <class OnCancel>
  auto wait(OnCancel on_cancel) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, on_cancel = std::move(on_cancel)](auto handler) mutable {
          static_assert(std::is_same_v<decltype(handler), Handler>, "parked with use_awaitable");
          handler_.emplace(std::move(handler));
          auto slot = handler_->get_cancellation_slot();
          if (slot.is_connected()) slot.template emplace<OnCancel>(std::move(on_cancel));
        },
        boost::asio::use_awaitable);
  }

 private:
  // The parked handler, taken out: nothing is parked after.
  std::optional<Handler> take() {
    std::optional<Handler> h = std::move(handler_);
    handler_.reset();
    return h;
  }

  std::optional<Handler> handler_;
};

// What a child left behind, and the signal that cancels it.
template <class T>
struct Child {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  bool done = false;
  boost::asio::cancellation_signal cancel;
};

template <class T, class Wake>
boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor> child_entry(
    std::shared_ptr<void> keep, Child<T>* child, Wake* wake, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      child->value.emplace();
    } else {
      child->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    child->error = std::current_exception();
  }
  child->done = true;
  wake->notify();
}

// Starts `task` as a child on `ex` (the calling task's executor) and runs it
// until it first waits. `keep` holds `child` and `wake` alive for as long
// as the child runs; `wake.notify()` is called when it ends (a Parked, or
// any other flag with that call).
template <class T, class Wake>
void launch(const boost::asio::any_io_executor& ex, Child<T>& child, Wake& wake, Task<T> task,
            std::shared_ptr<void> keep) {
  boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>(
      child_entry<T, Wake>(std::move(keep), &child, &wake, std::move(task)), ex, child.cancel.slot(),
      boost::asio::cancellation_state(child.cancel.slot()))
      .launch();
}

// A cancellation handed on to a race's state through a plain function pointer: the state's type
// is local to the racing function, without linkage, and the frame of the wait that keeps this must
// not depend on it.
struct PassCancel {
  void* state;
  void (*pass)(void* state, boost::asio::cancellation_type_t type);
  void operator()(boost::asio::cancellation_type_t type) const { pass(state, type); }
};

// Parks a coroutine that waits for children borrowing from its frame. Asio makes a cancelled
// coroutine throw at its next co_await, which would unwind that frame under the children, so such
// a coroutine turns throwing off while it waits (this_coro::throw_if_cancelled(false), put back
// once the children have ended) and parks here: a cancellation that reached it before it parked is handed to `on_cancel` once (`passed_on`
// remembers) and the call returns at once, so that the caller looks again at what it waits for.
template <class OnCancel>
Task<void> park_for_children(Parked& parked, OnCancel on_cancel, bool& passed_on) {
  if (!passed_on) {
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    const auto cancelled = state.cancelled();
    if (cancelled != boost::asio::cancellation_type::none) {
      passed_on = true;
      on_cancel(cancelled);
      co_return;
    }
  }
  co_await parked.wait(std::move(on_cancel));
}

}  // namespace zelto::runtime::detail
