// What the blob-store tests share: a runtime on the virtual clock with a registry that holds a
// parameter store, and the running of one store operation to its end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blob_storage/config.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "filelock/test_support.h"
#include "service_registry/service_registry.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::blob_storage::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Owns the clock, executor and registry for one test, so stores built from its config share the
// one parameter store registered here.
class StoreEnv {
 public:
  StoreEnv() {
    // The file layer starts with an empty map. The same layer is passed both in the list of layers
    // and as the last argument.
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    if (registry.register_inner(configuration::ParameterStore::create(executor, {file}, file))) {
      // Records a failure without leaving the constructor, so the test body still runs.
      ADD_FAILURE() << "parameter store registered twice";
    }
  }

  // Drives the task with this environment's clock and hands back its result.
  template <class T>
  T run(runtime::Task<T> task) {
    return filelock::testing::drive(vt, std::move(task));
  }

  BlobStoreConfig config(std::optional<std::filesystem::path> working_dir,
                         std::optional<std::filesystem::path> temp_dir = std::nullopt) const {
    BlobStoreConfig c;
    c.working_dir = std::move(working_dir);
    c.temp_dir = std::move(temp_dir);
    c.registry = registry;
    return c;
  }

  // The order of these members matters: the executor is built from the clock's handle, so the
  // clock must be constructed first, and it is destroyed last.
  time::VirtualTime vt;
  utils::TaskExecutor executor{vt.handle()};
  service_registry::ServiceRegistry registry;
};

}  // namespace zelto::blob_storage::testing
