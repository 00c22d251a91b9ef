// A request record for tests that run the planner or operators without an engine to register
// one.
#pragma once

#include <memory>

#include "zql/request/request.h"

namespace zelto::zql::request::testing {

inline std::shared_ptr<Request> blank_request() {
  return Request::create(nullptr, "test", "", {}, "SDK", std::nullopt, std::nullopt, 0);
}

}  // namespace zelto::zql::request::testing
