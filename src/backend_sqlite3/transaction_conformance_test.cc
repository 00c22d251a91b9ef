// The backend interface's conformance suite, run against the SQLite backend
// on real database files.
#include "store_backend/conformance_test_suite.h"

#include "backend_sqlite3/builder.h"
#include "backend_sqlite3/builder_test_support.h"
#include "backend_sqlite3/environment.h"

namespace zelto::store_backend::testing {
namespace {

// Bundles what the backend is built on, so that one shared pointer, handed over with the backend,
// keeps both alive after the factory coroutine ends.
struct SqliteHome {
  backend_sqlite3::testing::Instance instance;
  backend_sqlite3::testing::TempDir dir;
};

runtime::Task<BackendUnderTest> make_sqlite() {
  auto home = std::make_shared<SqliteHome>();
  auto built = co_await backend_sqlite3::Backend::builder(home->dir / "db", home->instance.registry()).build();
  if (!built) {
    // ASSERT macros use a plain return, which a coroutine does not allow, so the failure is
    // recorded and a null backend returned.
    ADD_FAILURE() << built.error().debug();
    co_return BackendUnderTest{nullptr, home};
  }
  co_return BackendUnderTest{std::move(*built), home};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sqlite, BackendConformance, ::testing::Values(BackendFactory{"sqlite", make_sqlite}),
                         BackendFactoryName());

}  // namespace zelto::store_backend::testing
