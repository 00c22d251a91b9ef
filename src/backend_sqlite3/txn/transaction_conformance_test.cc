// The backend interface's conformance suite, run against the SQLite backend
// on real database files.
#include "store_backend/conformance_test_suite.h"

#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/engine/fault_vfs_test_support.h"

namespace zelto::store_backend::testing {
namespace {

struct SqliteHome {
  backend_sqlite3::testing::Instance instance;
  backend_sqlite3::testing::TempDir dir;
};

runtime::Task<BackendUnderTest> make_sqlite() {
  auto home = std::make_shared<SqliteHome>();
  auto built = co_await backend_sqlite3::Backend::builder(home->dir / "db", home->instance.registry()).build();
  if (!built) {
    ADD_FAILURE() << built.error().debug();
    co_return BackendUnderTest{nullptr, home};
  }
  co_return BackendUnderTest{std::move(*built), home};
}

// The same store with every file behind the fault-injecting layer, nothing armed: the layer
// must be invisible, or the fault tests would be testing something other than the backend.
struct FaultVfsHome {
  backend_sqlite3::fault_vfs::Installation vfs;  // first made, last gone
  SqliteHome home;
};

runtime::Task<BackendUnderTest> make_sqlite_on_fault_vfs() {
  auto home = std::make_shared<FaultVfsHome>();
  const auto opened_before = backend_sqlite3::fault_vfs::opened();
  auto built = co_await backend_sqlite3::Backend::builder(home->home.dir / "db", home->home.instance.registry()).build();
  if (!built) {
    ADD_FAILURE() << built.error().debug();
    co_return BackendUnderTest{nullptr, home};
  }
  if (backend_sqlite3::fault_vfs::opened() == opened_before) ADD_FAILURE() << "no file went through the fault layer";
  co_return BackendUnderTest{std::move(*built), home};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sqlite, BackendConformance,
                         ::testing::Values(BackendFactory{"sqlite", make_sqlite},
                                           BackendFactory{"sqlite_on_fault_vfs", make_sqlite_on_fault_vfs}),
                         BackendFactoryName());

}  // namespace zelto::store_backend::testing
