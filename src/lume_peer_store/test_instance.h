#pragma once
// What a store needs to open in a test: the SQLite tests' instance (a runtime, and a registry
// holding the parameter store and the task executor), and the same on a virtual clock.
#include <gtest/gtest.h>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "configuration/host_test_support.h"

namespace zelto::lume_peer_store::testing {

using backend_sqlite3::testing::Instance;

// The same on a virtual clock driven by the test thread.
using VirtualInstance = configuration::test_host::VirtualHost;

}  // namespace zelto::lume_peer_store::testing
