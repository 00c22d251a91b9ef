#pragma once
// A task whose value is known before any wait: for a call that either starts a road that waits
// or already has its answer, so that every caller awaits the one type.
#include <utility>

#include "runtime/task.h"

namespace zelto::runtime {

template <class T>
Task<T> ready(T value) {
  co_return std::move(value);
}

}  // namespace zelto::runtime
