#include "quarvel_sqlite/manager.h"

#include <fmt/core.h>

#include <boost/asio/use_awaitable.hpp>

#include "runtime/may_block.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"

namespace zelto::quarvel_sqlite {

std::string Error::debug() const {
  return fmt::format("{}({})", kind_ == Kind::Sqlite ? "Sqlite" : "Join", failure_.message);
}

std::expected<std::unique_ptr<Connection>, Error> Manager::create_blocking() const {
  auto c = Connection::open(path_, kOpenFlags);
  if (!c) return std::unexpected(Error::sqlite(std::move(c.error())));
  return std::move(*c);
}

runtime::Task<std::expected<std::unique_ptr<Connection>, Error>> Manager::create() const {
  auto rt = runtime::Handle::try_current();
  // A caller whose thread may block (a host's thread driving its own call) opens the file itself:
  // a blocking thread would only add a start and a hand-over to the same wait.
  if (!rt || runtime::this_thread_may_block()) co_return create_blocking();
  std::string path = path_;
  auto job = utils::TaskExecutor(*rt).spawn_blocking("sqlite_open", [path = std::move(path)]() {
    return Connection::open(path, kOpenFlags);
  });
  auto joined = co_await job.join();
  if (!joined) {
    // The refusal's own text (not the executor's "Failed to spawn task: ..." form).
    const auto& e = joined.error();
    co_return std::unexpected(Error::join(e.spawn_error() ? e.spawn_error()->message() : e.join_error()->message()));
  }
  if (!*joined) co_return std::unexpected(Error::sqlite(std::move(joined->error())));
  co_return std::move(**joined);
}

std::expected<void, std::string> Manager::recycle(Connection& conn) const {
  std::uint64_t n = recycle_count_->fetch_add(1);
  auto stmt = conn.prepare_cached("SELECT $1");
  if (!stmt) return std::unexpected(stmt.error().message);
  if (auto b = stmt->bind_int64(1, static_cast<std::int64_t>(n)); !b) return std::unexpected(b.error().message);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  if (static_cast<std::uint64_t>(stmt->column_int64(0)) != n) return std::unexpected(std::string("Recycle count mismatch"));
  return {};
}

}  // namespace zelto::quarvel_sqlite
