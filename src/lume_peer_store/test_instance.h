#pragma once
// What a store needs to open in a test: the SQLite tests' instance (a runtime, and a registry
// holding the parameter store and the task executor), and the same on a virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::testing {

using backend_sqlite3::testing::Instance;

// The same on a virtual clock driven by the test thread.
struct VirtualInstance {
  VirtualInstance() {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
  }
  time::VirtualTime vt;
  utils::TaskExecutor executor{vt.handle()};
  std::optional<configuration::ParameterStore> params;
  service_registry::ServiceRegistry registry;
};

}  // namespace zelto::lume_peer_store::testing
