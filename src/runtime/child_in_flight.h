#pragma once
// One child at a time left going beside its parent, joined before the parent's next step that
// must come after it: a write on a store's lane while the parent builds the next one, so that the
// requests still go out one after another and in the order they were made.
#include <boost/asio/any_io_executor.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "runtime/children.h"
#include "runtime/notify.h"
#include "runtime/task.h"

namespace zelto::runtime {

template <class T>
class ChildInFlight {
 public:
  ChildInFlight() : set_(ended_) {}

  bool running() const noexcept { return running_; }

  // Starts `task` as the child on `ex`, the calling task's executor; the child before it has been
  // joined.
  void start(const boost::asio::any_io_executor& ex, Task<T> task) {
    set_.start(ex, std::move(task));
    running_ = true;
  }

  // The running child's value once it has ended, an exception it ended with rethrown; none when
  // no child runs.
  Task<std::optional<T>> join() {
    if (!running_) co_return std::nullopt;
    for (;;) {
      if (auto ended = set_.take_ended()) {
        running_ = false;
        if (!*ended) std::rethrow_exception(ended->error());
        co_return std::optional<T>(std::move(**ended));
      }
      co_await ended_.wait();
    }
  }

 private:
  Notify ended_;
  ChildSet<T> set_;
  bool running_ = false;
};

}  // namespace zelto::runtime
