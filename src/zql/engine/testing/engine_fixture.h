// An engine over a parameter store of its own on a multi-threaded runtime, for tests that run
// statements through the engine, and a store access that records how the engine opened and
// closed it around an in-memory store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "test_support/threads.h"
#include "utils/task_executor.h"
#include "zql/engine/engine.h"
#include "zql/access/testing/fake_store_access.h"

namespace zelto::zql::engine::testing {

// Delegates the store to a FakeStoreAccess and records the transaction calls; each can be made
// to fail.
class RecordingAccess final : public access::StoreAccess {
 public:
  explicit RecordingAccess(std::shared_ptr<access::testing::FakeStoreAccess> store) : store_(std::move(store)) {}

  access::testing::FakeStoreAccess& store() noexcept { return *store_; }

  // The read-only queries below go straight to the fake store, so settings a test changes through
  // store() show up here too.
  std::shared_ptr<const access::Datasource> datasource(std::string_view name) const override { return store_->datasource(name); }
  flags::FeatureFlags feature_flags() const override { return store_->feature_flags(); }
  flags::FeatureFlags current_feature_flags() const override { return store_->current_feature_flags(); }
  runtime::Task<std::vector<std::string>> remote_nodes() const override { return store_->remote_nodes(); }
  std::shared_ptr<const std::string> request_app_id() const override { return app_id; }
  std::int64_t change_counter() const override { return counter.load(); }

  // An injected error wins; without one the base class's own check decides, so statements it
  // refuses are refused here too.
  std::expected<void, access::StoreError> check(const resolver::Statement& statement) const override {
    if (check_error) return std::unexpected(access::StoreError(Message{*check_error}));
    return access::StoreAccess::check(statement);
  }
  // Records the need before looking at `open_error`, so an open that fails still appears in
  // `opened`.
  runtime::Task<std::expected<void, access::StoreError>> open(access::TransactionNeed need) override {
    {
      // The inner block releases the lock before the coroutine returns, so the mutex covers just
      // the append.
      std::lock_guard lock(mutex);
      opened.push_back(need);
    }
    if (open_error) co_return std::unexpected(access::StoreError(Message{*open_error}));
    co_return std::expected<void, access::StoreError>{};
  }
  // Records the commit flag first, so a failing close is still visible in `closed`; it leaves
  // `commits` unchanged.
  runtime::Task<std::expected<access::TransactionOutcome, access::StoreError>> close(bool commit) override {
    {
      std::lock_guard lock(mutex);
      closed.push_back(commit);
    }
    if (close_error) co_return std::unexpected(access::StoreError(Message{*close_error}));
    // The first successful commit reports 1, the second 2. A close without commit reports a plain
    // end and uses up no number.
    co_return commit ? access::TransactionOutcome::committed(++commits) : access::TransactionOutcome::ended();
  }
  // Answers one fixed row, shown = true, whatever the statement asks for.
  runtime::Task<std::expected<std::vector<value::Item>, access::StoreError>> show(const resolver::Show&) override {
    auto row = value::Item::new_empty();
    row.set_value("shown", types::Value(true));
    std::vector<value::Item> rows;
    rows.push_back(std::move(row));
    co_return rows;
  }
  runtime::Task<std::expected<std::vector<value::Item>, access::StoreError>> alter_system(
      const resolver::system_parameter::AlterSystem&) override {
    co_return std::vector<value::Item>{};
  }
  // The three modifications ignore their statement and answer one fixed id each: "a" for insert,
  // "u" for update and "r" for remove. A test can tell from the id which of them the engine
  // called.
  runtime::Task<std::expected<std::vector<types::DocumentId>, access::StoreError>> insert(
      const resolver::modification::Insert&) override {
    co_return std::vector<types::DocumentId>{types::DocumentId::try_from_value(types::Value("a")).value()};
  }
  runtime::Task<std::expected<std::vector<types::DocumentId>, access::StoreError>> update(
      const resolver::modification::Update&, const Arguments&) override {
    co_return std::vector<types::DocumentId>{types::DocumentId::try_from_value(types::Value("u")).value()};
  }
  runtime::Task<std::expected<std::vector<types::DocumentId>, access::StoreError>> remove(
      const resolver::modification::Remove&) override {
    co_return std::vector<types::DocumentId>{types::DocumentId::try_from_value(types::Value("r")).value()};
  }

  // Wraps an injected text in a type with a message() member, from which the StoreError is built.
  struct Message {
    std::string text;
    std::string message() const { return text; }
  };

  std::shared_ptr<const std::string> app_id = std::make_shared<const std::string>("app");
  // Stays at -1 until a test stores another value; atomic because a test may change it while the
  // engine reads it on a worker thread.
  std::atomic<std::int64_t> counter{-1};
  // An empty optional means the call succeeds. These three are read without the mutex, so set them
  // before the statement starts.
  std::optional<std::string> check_error;
  std::optional<std::string> open_error;
  std::optional<std::string> close_error;
  // Guards `opened` and `closed`, which tasks on the runtime's worker threads append to; hold it
  // when reading them while a statement may still be running.
  std::mutex mutex;
  std::vector<access::TransactionNeed> opened;
  std::vector<bool> closed;
  std::atomic<std::uint64_t> commits{0};

 private:
  std::shared_ptr<access::testing::FakeStoreAccess> store_;
};

// Owns the runtime, the executor, the parameter store and the engines made from them. Tests stay
// on their own thread and enter the runtime through run() or a spawned task.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : rt_(make_runtime()), executor_(rt_.handle()) {
    // The file layer begins with an empty map of overrides. It serves both as the store's one
    // layer and as its separate file argument.
    file_ = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    // Built in the constructor body because it needs `file_`, which is assigned just above; hence
    // the optional member.
    params_.emplace(configuration::ParameterStore::create(executor_, {file_}, file_));
  }
  // Shuts the engines down in the destructor body, while the runtime can still run their shutdown
  // tasks; the members are destroyed only after it.
  ~EngineFixture() override {
    for (auto& engine : engines_) run(engine.shutdown());
  }

  static runtime::Runtime make_runtime() {
    runtime::RuntimeOptions o;
    o.flavor = runtime::Flavor::multi_thread;
    // Worker threads of their own let spawned statements make progress while the test thread
    // sleeps or polls.
    o.worker_threads = 2;
    return std::move(*runtime::Runtime::create(o));
  }

  template <class T>
  T run(runtime::Task<T> task) {
    // Blocks the calling thread until the task finishes and hands back its result.
    return rt_.block_on(std::move(task));
  }

  const configuration::ParameterStore& params() const { return *params_; }

  Engine make_engine(std::string server_id = "", std::shared_ptr<SystemInfo> info = nullptr) {
    // The lambda captures nothing and gets its inputs as parameters, because a coroutine keeps
    // parameters in its frame but reaches captures through the lambda object. The engine is
    // thereby built inside a task of the runtime.
    auto engine = run([](const configuration::ParameterStore& p, std::shared_ptr<SystemInfo> i,
                         std::string id) -> runtime::Task<Engine> {
      co_return Engine::with_config(p, std::move(i), id);
    }(*params_, std::move(info), std::move(server_id)));
    // The copy kept here is what the destructor shuts down, so a test need not do it.
    engines_.push_back(engine);
    return engine;
  }

  // Waits (up to five seconds) for what the timed task applies.
  static bool eventually(const std::function<bool()>& condition) {
    return test_support::eventually(condition, std::chrono::seconds(5));
  }

  // The engine's one active request once it executes (waiting up to five seconds), else null.
  std::shared_ptr<request::Request> running_request(const Engine& engine) {
    std::shared_ptr<request::Request> found;
    EXPECT_TRUE(eventually([&] {
      // Each poll takes the first entry of the active requests, so the engine should have just one
      // statement running. The lambda returns null while the cache is empty, and the poll goes on.
      found = run([](const Engine& e) -> runtime::Task<std::shared_ptr<request::Request>> {
        auto it = co_await e.active_requests()->begin_async();
        auto entry = co_await it.next();
        if (!entry) co_return nullptr;
        co_return entry->second;
      }(engine));
      return found && found->get_state() == request::RequestState::Executing;
    }));
    return found;
  }

  // A statement the store holds behind `gate` (a gate of the fake collection's): started, found
  // executing, interrupted once `interrupt` holds for its request, then let go. The outcome of its
  // task and the request.
  template <class Gate>
  auto interrupted(const Engine& engine, std::shared_ptr<access::StoreAccess> access, std::string text, Gate& gate,
                   const std::function<bool(request::Request&)>& interrupt) {
    // Runs as a separate task, so this thread is free to wait for the request and interrupt it
    // while the gate holds the statement back.
    auto pending = executor_.spawn_scoped(utils::TaskSpan::named("test"), execute(engine, std::move(access), std::move(text)));
    auto request = running_request(engine);
    if (request) {
      EXPECT_TRUE(eventually([&] { return interrupt(*request); }));
    }
    // The gate opens even if no request was found; otherwise the join below would wait for a
    // statement still held there.
    gate.add_permits(100);
    return std::pair(pending.blocking_join(), std::move(request));
  }

  // Not a coroutine itself: it passes on the engine's task with the SDK request type filled in.
  runtime::Task<Engine::Outcome> execute(const Engine& engine, std::shared_ptr<access::StoreAccess> access, std::string text,
                                         std::optional<Engine::Arguments> arguments = std::nullopt) {
    return engine.execute(std::move(access), std::move(text), std::move(arguments), kRequestTypeSdk, std::nullopt,
                          false);
  }

  // Declared first so that it is destroyed last: the executor, the parameter store and the engines
  // below all depend on the runtime.
  runtime::Runtime rt_;
  utils::TaskExecutor executor_;
  std::shared_ptr<configuration::PersistableFileLayer> file_;
  std::optional<configuration::ParameterStore> params_;
  std::vector<Engine> engines_;
};

}  // namespace zelto::zql::engine::testing
