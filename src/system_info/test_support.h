// For tests that publish values and then read them back: waits until the writer has handled them
// (stored them, unless their commit failed).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "system_info/system_info.h"

namespace zelto::system_info::testing {

// Waits (at most ten seconds of the runtime's clock) until the writer has handled `n` more payloads;
// what they were. Fewer is a test failure.
inline runtime::Task<std::vector<Payload>> wait_stored(runtime::broadcast::Receiver<Payload>& rx, std::size_t n) {
  std::vector<Payload> out;
  while (out.size() < n) {
    auto got = co_await runtime::select(rx.recv(), runtime::sleep_for(std::chrono::seconds(10)));
    if (got.index != 0 || !got.first || !*got.first) {
      ADD_FAILURE() << "only " << out.size() << " of " << n << " payloads were stored";
      co_return out;
    }
    out.push_back(std::move(**got.first));
  }
  co_return out;
}

}  // namespace zelto::system_info::testing
