#pragma once
// Helpers shared by the runtime tests.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace zelto::runtime::testing {

inline Runtime make_runtime(std::size_t workers = 2, Flavor flavor = Flavor::multi_thread) {
  RuntimeOptions o;
  o.flavor = flavor;
  o.worker_threads = workers;
  auto rt = Runtime::create(o);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Gives the other tasks of the runtime a turn.
using runtime::yield;

}  // namespace zelto::runtime::testing
