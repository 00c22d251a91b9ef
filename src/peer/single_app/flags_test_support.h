#pragma once
// For the peer's flag tests: a document store on the virtual clock over an in-memory backend whose
// transactions fail on demand, and the log lines of the flag operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_in_memory/backend.h"
#include "backend_in_memory/flaky_backend_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/test_instance.h"
#include "peer/single_app/protocol_flags.h"

namespace zelto::peer::single_app::testing {

using backend_in_memory::testing::FlakyBackend;

struct FlagsStore {
  FlagsStore() {
    auto opened = inst.vt.run(Store::open_with_backend(backend, 1, inst.registry, {}));
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    store.emplace(std::move(*opened));
    backend->writes = 0;  // the opening's own
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return inst.vt.run(std::move(task));
  }
  std::vector<ProtocolFlag> stored() {
    auto flags = run(stored_active_flags(*store));
    EXPECT_TRUE(flags.has_value()) << flags.error().message();
    std::sort(flags->begin(), flags->end());
    return *flags;
  }
  // The lines the flag operations logged, at every level.
  std::vector<logging::CaptureSink::Record> lines() const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink->events()) {
      if (e.target == kSingleAppTarget) out.push_back(e);
    }
    return out;
  }

  lume_peer_store::testing::VirtualInstance inst;
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks{{sink}};
  std::shared_ptr<FlakyBackend> backend = std::make_shared<FlakyBackend>();
  std::optional<Store> store;
};

}  // namespace zelto::peer::single_app::testing
