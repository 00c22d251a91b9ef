#include "core/zelto_core.h"
#include "peer/composition/peer.h"
#include "peer/subsystems/transport_connections.h"
#include "peer/subsystems/mesh/presence.h"
#include "core/live_query/live_query_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "auth/identity_source.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/inner.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/config_snapshot.h"
#include "system_info/backend_sqlite3_callback.h"
#include "system_info/system_info.h"
#include "core/session/session.h"
#include "core/transport_sync/transport_sync.h"
#include "filelock/test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "lume_peer_store/write/local_peer.h"
#include "peer/app/application.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "sdk_version/sdk_version.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "transports/mesh_event/mesh_state.h"
#include "sync_docs/metadata/records/session_state.h"
#include "types/ids/transport_config.h"
#include "types/value/value_json.h"
#include "utils/task_executor.h"
#include "zql/engine/engine.h"

namespace zelto::core {
namespace {

using namespace std::chrono_literals;
using filelock::testing::python_can_lock;
using filelock::testing::PythonLockHolder;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ZeltoCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    rt_.emplace(std::move(*runtime::Runtime::create(o)));
    capture_.emplace(logging::installed_sinks_and(sink_));
  }
  void TearDown() override {
    capture_.reset();
    rt_.reset();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_->block_on(std::move(task));
  }

  ZeltoConfig config_in(const std::filesystem::path& dir) {
    ZeltoConfig config = ZeltoConfig::quick_start_default();
    config.persistence_directory = dir;
    // Quick lock failures.
    config.system_parameters.emplace("filelock_retry_delay", types::Value::u64(10));
    config.system_parameters.emplace("filelock_retry_maximum", types::Value::u64(1));
    return config;
  }

  std::expected<ZeltoCore, Error> open(ZeltoConfig config, std::filesystem::path root = "/nonexistent-root") {
    return run(ZeltoCore::create(utils::TaskExecutor(rt_->handle()), std::move(config), std::move(root)));
  }

  // The newest stored value of a key, once the writer has stored it (waiting at most five seconds
  // for `accept` to hold of it); nothing when none came.
  std::optional<types::Value> stored(
      const system_info::SystemInfo& info, std::string ns, std::string key,
      const std::function<bool(const std::optional<types::Value>&)>& accept = [](const auto& v) { return v.has_value(); }) {
    std::optional<types::Value> value;
    for (int i = 0; i < 500; ++i) {
      auto got = run(info.get(std::string_view(ns), system_info::Folder<types::Value>{key}));
      value = got && *got ? std::optional<types::Value>((*got)->first) : std::nullopt;
      if (accept(value)) break;
      std::this_thread::sleep_for(10ms);
    }
    return value;
  }
  // The entries of an indexed folder, by index, as stored now.
  std::map<std::string, types::Value> indexed(const system_info::SystemInfo& info, std::string ns, std::string base) {
    std::map<std::string, types::Value> out;
    auto indexes = run(info.get_indexes_raw(ns, base));
    if (!indexes) return out;
    for (const auto& index : *indexes) {
      auto got = run(info.get_raw(ns, system_info::indexed_key(base, index)));
      if (!got || !*got) continue;
      auto value = types::Value::from_cbor_bytes((*got)->first);
      if (value) out.emplace(index, std::move(*value));
    }
    return out;
  }

  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message ? 1 : 0;
    return n;
  }
  std::optional<logging::CaptureSink::Record> event(std::string_view message) const {
    for (const auto& e : sink_->events()) {
      if (e.message == message) return e;
    }
    return std::nullopt;
  }
  static std::string field_text(const logging::CaptureSink::Record& e, std::string_view name) {
    for (const auto& f : e.fields) {
      if (f.name == name) return logging::format_value(f.value);
    }
    return "<none>";
  }

  std::optional<runtime::Runtime> rt_;
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // Installed once the runtime runs, and removed before it stops.
  std::optional<logging::ScopedSinks> capture_;
};

// ------------------------------------------------------------------------------ directory choice

TEST(DirectoryChoiceTest, DefaultNameSanitising) {
  struct Case {
    std::string id;
    std::string name;
  };
  const Case cases[] = {
      {"My App!!", "zelto-My-App-"},
      {"00000000-0000-0000-0000-000000000000", "zelto-00000000-0000-0000-0000-000000000000"},
      {"a..b", "zelto-a-b"},
      {"__x__", "zelto-__x__"},
      {"!!lead", "zelto--lead"},  // the id's run becomes one dash of its own after the prefix's
      {"-x-", "zelto--x-"},
      {"Café Ünïcode", "zelto-Café-Ünïcode"},
      {"日本語/データ", "zelto-日本語-データ"},
      {"x١٢٣", "zelto-x١٢٣"},  // Arabic-Indic digits
      {"a\xff" "b", "zelto-a-b"},  // not UTF-8
      {"a/../b", "zelto-a-b"},
      {"", "zelto-"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_directory_name(c.id), c.name) << c.id;
}

TEST_F(ZeltoCoreTest, DirectoryChoice) {
  test_support::TempDir root("zelto-core-root");
  const auto legacy = root.path() / "legacy";
  auto config = ZeltoConfig::quick_start_default();
  config.database_id.text = "My App!!";
  const auto v5 = root.path() / "zelto-My-App-";

  // Explicit directories: an absolute one replaces the root, a relative one is taken inside it.
  config.persistence_directory = "/somewhere/else";
  EXPECT_EQ(*choose_persistence_directory(config, root.path()), "/somewhere/else");
  config.persistence_directory = "sub/dir";
  EXPECT_EQ(*choose_persistence_directory(config, root.path()), root.path() / "sub/dir");
  config.persistence_directory = std::filesystem::path(std::string("a\0b", 3));
  auto refused = choose_persistence_directory(config, root.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<Error::InvalidPersistenceDirectory>());
  EXPECT_EQ(refused.error().message(), "the persistence directory is invalid: contains illegal null(s)");
  // ... and construction creates nothing.
  EXPECT_FALSE(open(config, root.path()).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
  EXPECT_EQ(count("failure in ZeltoCore::new()"), 1u);

  config.persistence_directory.reset();
  config.legacy_persistence_directory = legacy;
  // Neither holds a database, or only the version-5 default: the version-5 default.
  EXPECT_EQ(*choose_persistence_directory(config, root.path()), v5);
  std::filesystem::create_directories(v5);
  test_support::write_file(v5 / "__zelto_version.txt", "x");
  EXPECT_EQ(*choose_persistence_directory(config, root.path()), v5);
  EXPECT_EQ(sink_->events().size(), count("failure in ZeltoCore::new()"));

  // Both: the version-5 default, with the error event.
  std::filesystem::create_directories(legacy);
  test_support::write_file(legacy / "__zelto_version.txt", "x");
  EXPECT_EQ(*choose_persistence_directory(config, root.path()), v5);
  auto both = event(
      "Conflicting pre-existing default persistence directories and database locations found. Since the v5 default "
      "contains zelto data, defaulting to that one, thereby ignoring the legacy v4. To silence this warning, delete "
      "or move away the contents of the legacy v4 persistence directory, or provide an explicit choice of the "
      "desired `persistenceDirectory` through `ZeltoConfig`.");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->level, logging::Level::Error);
  EXPECT_EQ(field_text(*both, "persistence_directory.explicited"), "None");
  EXPECT_EQ(field_text(*both, "persistence_directory.default.legacy_v4"), "\"" + legacy.string() + "\"");
  EXPECT_EQ(field_text(*both, "persistence_directory.default.v5"), "\"" + v5.string() + "\"");

  // Only the legacy one: the legacy directory, with the warning.
  std::filesystem::remove(v5 / "__zelto_version.txt");
  EXPECT_EQ(*choose_persistence_directory(config, root.path()), legacy);
  auto only_legacy = event(
      "Conflicting pre-existing default persistence directories found. Since the v5 default contains no zelto data, "
      "defaulting to legacy v4. To silence this warning, move the contents of the legacy v4 default persistence "
      "directory over to the v5 location, or provide an explicit choice of the desired `persistenceDirectory` "
      "through `ZeltoConfig`.");
  ASSERT_TRUE(only_legacy.has_value());
  EXPECT_EQ(only_legacy->level, logging::Level::Warn);
  EXPECT_EQ(field_text(*only_legacy, "persistence_directory.default.v5"), "\"" + v5.string() + "\"");

  // An explicit directory wins over both.
  config.persistence_directory = "chosen";
  EXPECT_EQ(*choose_persistence_directory(config, root.path()), root.path() / "chosen");
}

TEST(DirectoryHasDatabaseTest, OnlyAnInspectableVersionFileCounts) {
  test_support::TempDir dir("zelto-core");
  EXPECT_FALSE(directory_has_database(dir.path()));
  EXPECT_FALSE(directory_has_database(dir.path() / "missing"));
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "__zelto_version.txt");
  EXPECT_FALSE(directory_has_database(dir.path()));  // a dangling link cannot be inspected
  std::filesystem::remove(dir.path() / "__zelto_version.txt");
  test_support::write_file(dir.path() / "__zelto_version.txt", "");
  EXPECT_TRUE(directory_has_database(dir.path()));
}

// ------------------------------------------------------------------------ open, use and close

TEST_F(ZeltoCoreTest, OpensWritesTheVersionFileHoldsTheLockAndReleasesItAtClose) {
  test_support::TempDir root("zelto-core");
  const auto dir = root.path() / "db";
  auto core = open(config_in(dir));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  EXPECT_EQ(core->persistence_directory().path(), dir);
  EXPECT_EQ(read_text(dir / "__zelto_version.txt"), sdk_version::human_readable_sdk_version());
  EXPECT_TRUE(directory_has_database(dir));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "zelto_tempfile"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "zelto_system_info"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "zelto_store"));
  EXPECT_EQ(read_text(dir / "__zelto_lock_file"), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(python_can_lock(dir / "__zelto_lock_file"));

  // The registered services.
  const auto& registry = core->registry();
  EXPECT_NE(registry.try_get<utils::TaskExecutor>(), nullptr);
  EXPECT_NE(registry.try_get<configuration::ParameterStore>(), nullptr);
  EXPECT_NE(registry.try_get<system_info::SystemInfo>(), nullptr);
  auto source = registry.try_get<auth::identity_source::IdentitySource>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ((**source).app_id(), "00000000-0000-0000-0000-000000000000");
  // The store's traces of local writes name the peer by the identity's key.
  auto local_peer = registry.try_get<lume_peer_store::collection::LocalPeerKey>();
  ASSERT_NE(local_peer, nullptr);
  EXPECT_FALSE(local_peer->current().empty());
  EXPECT_EQ(local_peer->current(), (**source).peer_id().key);
  auto info = registry.get<system_info::SystemInfo>();
  EXPECT_EQ(stored(*info, "core", "database_id"), types::Value(std::string("00000000-0000-0000-0000-000000000000")));
  EXPECT_EQ(stored(*info, "core", "peer_key"), types::Value(types::FullPeerId{(**source).peer_id()}.to_string()));
  EXPECT_EQ(stored(*info, "core", "zelto_sdk_commit"), types::Value(sdk_version::sdk_version_copy().commit));
  auto started = event("starting Zelto...");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(field_text(*started, "absolute_persistence_directory"), "\"" + dir.string() + "\"");

  // The store is usable.
  auto store = core->store("test the store");
  ASSERT_TRUE(store.has_value());
  auto txn = run((*store)->read_transaction());
  EXPECT_TRUE(txn.has_value());
  txn = std::unexpected(store::error::Error::already_shut_down());
  store = std::unexpected(shutdown::UntilShutdownError("x"));

  // The live-query store runs with the instance and is closed with it.
  auto observers = run(core->live_queries().live_queries());
  ASSERT_TRUE(observers.has_value());
  EXPECT_TRUE(observers->empty());

  run(core->close());
  EXPECT_FALSE(run(core->live_queries().live_queries()).has_value());
  EXPECT_TRUE(python_can_lock(dir / "__zelto_lock_file"));
  EXPECT_EQ(read_text(dir / "__zelto_lock_file"), "");
  auto after = core->store("read the store");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "Attempted to read the store after the Zelto instance was closed");
  EXPECT_EQ(count("shutting down Zelto"), 1u);
  EXPECT_EQ(count("Zelto shutdown complete"), 1u);
  // Nothing needed the credentials: none were issued.
  EXPECT_EQ(count("issued the local credentials"), 0u);

  // Another instance opens the same directory.
  auto again = open(config_in(dir));
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  run(again->close());
}

// An instance opened again on the same directory is the same peer: the identity cache keeps its
// site id and peer key, for the offline playground and for a shared key (whose credentials are
// issued again for that key), and with a storage passphrase the cache files are not readable.
TEST_F(ZeltoCoreTest, ReopenedInstanceKeepsItsSiteIdAndPeerKey) {
  const std::string key_hex = test_support::run_checked(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkcs8 -topk8 -nocrypt "
      "-outform DER | od -An -v -tx1 | tr -d ' \\n'");
  auto shared_key = auth::identity_config::ValidatedPrivateKey::try_from(test_support::unhex(key_hex));
  ASSERT_TRUE(shared_key.has_value());
  struct Case {
    std::string name;
    ZeltoConfigConnect connect;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"offline playground", ZeltoConfigConnect{ZeltoConfigConnect::LumePeersOnly{}}, false},
      {"shared key", ZeltoConfigConnect{ZeltoConfigConnect::LumePeersOnly{*shared_key}}, false},
      {"offline playground, encrypted", ZeltoConfigConnect{ZeltoConfigConnect::LumePeersOnly{}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root("zelto-core");
    const auto dir = root.path() / "db";
    auto config = [&] {
      ZeltoConfig z = config_in(dir);
      z.connect = c.connect;
      if (c.encrypted) z.experimental.passphrase.emplace(std::string("correct horse"));
      return z;
    };
    struct Seen {
      types::PeerId peer;
      std::uint64_t site;
    };
    auto open_and_close = [&]() -> std::optional<Seen> {
      auto core = open(config());
      if (!core) {
        ADD_FAILURE() << core.error().debug();
        return std::nullopt;
      }
      auto source = core->registry().get<auth::identity_source::IdentitySource>();
      Seen seen{(**source).peer_id(), (**source).current_site_id()};
      // The opening issues no credentials; the peer, composed when first needed, has them issued
      // once, for the key the instance runs with.
      auto x509 = (**source).x509();
      const std::size_t issued_before = count("issued the local credentials");
      EXPECT_FALSE(x509.borrow()->has_value());
      EXPECT_NE(run(core->peer()), nullptr);
      EXPECT_NE(run(core->peer()), nullptr);
      EXPECT_EQ(count("issued the local credentials"), issued_before + 1);
      EXPECT_TRUE(x509.borrow()->has_value());
      if (x509.borrow()->has_value()) { EXPECT_EQ(*(*x509.borrow())->identity_data.peer_id(), seen.peer.key); }
      run(core->close());
      return seen;
    };
    auto first = open_and_close();
    auto second = open_and_close();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->peer, first->peer);
    EXPECT_EQ(second->site, first->site);
    EXPECT_TRUE(std::filesystem::exists(dir / "zelto_auth"));
    // Under a passphrase the cache holds no readable record: not even a record's field names.
    std::size_t readable = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "zelto_auth")) {
      if (entry.is_regular_file() && read_text(entry.path()).find("random_site_id_u64") != std::string::npos) {
        ++readable;
      }
    }
    EXPECT_EQ(readable, c.encrypted ? 0u : 1u);
  }
}

// An eviction hands the peer's garbage collector a request, unless the parameter says not to; the
// manual run then ends the debounce window and takes it along.
TEST_F(ZeltoCoreTest, EvictionsRequestReplicationCleanupUnlessSwitchedOff) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "enabled");
    test_support::TempDir root("zelto-core-gc");
    auto core = open(config_in(root.path()));
    ASSERT_TRUE(core.has_value()) << core.error().debug();
    ASSERT_NE(run(core->peer()), nullptr);
    auto params = core->registry().get<configuration::ParameterStore>();
    // A window longer than the test: only the manual run can end it.
    ASSERT_TRUE(params->set("replication_gc_debounce_ms", configuration::Milliseconds{600'000}).has_value());
    ASSERT_TRUE(params->set("disable_replication_gc_on_evict", disabled).has_value());
    auto statement = [&](std::string text) {
      return run(core->session().statements.execute(std::move(text), std::nullopt));
    };
    ASSERT_TRUE(statement("INSERT INTO cars DOCUMENTS ({'_id': 'a'}), ({'_id': 'b'})").has_value());
    ASSERT_TRUE(statement("EVICT FROM cars WHERE _id = 'a'").has_value());
    const std::size_t merged = count("coalesced 2 tasks into 1 group(s)");
    const std::size_t alone = count("coalesced 1 tasks into 1 group(s)");
    EXPECT_TRUE(run(core->run_replication_gc()));
    EXPECT_EQ(count("coalesced 2 tasks into 1 group(s)") - merged, disabled ? 0u : 1u);
    EXPECT_EQ(count("coalesced 1 tasks into 1 group(s)") - alone, disabled ? 1u : 0u);
    run(core->close());
  }
}

TEST_F(ZeltoCoreTest, RunsStatementsThroughItsSession) {
  test_support::TempDir root("zelto-core");
  auto core = open(config_in(root.path()));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  auto statement = [&](std::string text) {
    return run(core->session().statements.execute(std::move(text), std::nullopt));
  };
  auto inserted = statement("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'make': 'Volvo'}), ({'_id': 'b', 'make': 'Fiat'})");
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->mutated_document_ids.size(), 2u);
  auto selected = statement("SELECT make FROM cars WHERE _id = 'b'");
  ASSERT_TRUE(selected.has_value());
  ASSERT_EQ(selected->items.size(), 1u);
  EXPECT_EQ(types::Value::object(selected->items[0].to_value_object()),
            *types::Value::from_json_str(R"({"make": "Fiat"})"));
  run(core->close());

  // What was committed is there when the directory is opened again.
  core = open(config_in(root.path()));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  selected = statement("SELECT COUNT(*) AS n FROM cars");
  ASSERT_TRUE(selected.has_value());
  ASSERT_EQ(selected->items.size(), 1u);
  EXPECT_EQ(types::Value::object(selected->items[0].to_value_object()), *types::Value::from_json_str(R"({"n": 2})"));
  run(core->close());
}

// The process's metrics are the collection system:metrics: only its status row until its system
// parameter turns it on, then one row per metric updated since, each shown with its change since the
// previous read; it takes no writes.
TEST_F(ZeltoCoreTest, MetricsAreQueryableOnceEnabled) {
  test_support::TempDir off_root("zelto-core");
  auto off = open(config_in(off_root.path()));
  ASSERT_TRUE(off.has_value()) << off.error().debug();
  auto disabled = run(off->session().statements.execute("SELECT * FROM system:metrics", std::nullopt));
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message();
  ASSERT_EQ(disabled->items.size(), 1u);
  EXPECT_EQ(disabled->items[0].to_value_object().at("status"), types::Value(std::string("disabled")));
  run(off->close());

  // Read once, by the first instance whose parameters enable it; it then serves the process.
  ::setenv("ZELTO_METRICS_EXPORTER_VIRTUAL_COLLECTION_ENABLED", "true", 1);
  test_support::TempDir root("zelto-core");
  auto core = open(config_in(root.path()));
  ::unsetenv("ZELTO_METRICS_EXPORTER_VIRTUAL_COLLECTION_ENABLED");
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  auto statement = [&](std::string text) {
    return run(core->session().statements.execute(std::move(text), std::nullopt));
  };
  ASSERT_TRUE(statement("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'color': 'blue'})").has_value());
  auto rows = statement("SELECT key, labels, level, unit FROM system:metrics");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_FALSE(rows->items.empty());
  for (const auto& item : rows->items) {
    auto row = item.to_value_object();
    ASSERT_TRUE(row.at("key").is_string());
    EXPECT_TRUE(row.at("key").string_ref().starts_with("zelto.")) << row.at("key").string_ref();
    EXPECT_TRUE(row.at("labels").is_object());
    EXPECT_EQ(row.at("level"), types::Value(std::string("info")));
  }
  EXPECT_FALSE(statement("DELETE FROM system:metrics").has_value());
  run(core->close());
}

// The instance's system information is the collection system:system_info: one row per stored
// value, filtered and counted like any collection, and a failed count is an error, not a row.
TEST_F(ZeltoCoreTest, SystemInfoIsQueryable) {
  test_support::TempDir root("zelto-core");
  auto core = open(config_in(root.path()));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  auto statement = [&](std::string text) {
    return run(core->session().statements.execute(std::move(text), std::nullopt));
  };
  auto info = core->registry().get<system_info::SystemInfo>();
  ASSERT_TRUE(stored(*info, "core", "zelto_sdk_version").has_value());
  auto rows = statement("SELECT * FROM system:system_info WHERE namespace = 'core' AND key = 'zelto_sdk_version'");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->items.size(), 1u);
  auto row = rows->items[0].to_value_object();
  EXPECT_EQ(row.at("value"), types::Value(sdk_version::sdk_version_copy().version));
  EXPECT_TRUE(row.at("timestamp").is_u64());
  // A scanned value row: its id is the engine's, made afresh per query, and never a member.
  EXPECT_FALSE(row.contains("_id"));
  EXPECT_EQ(row.size(), 4u);

  auto len = run(info->dump_len());
  ASSERT_TRUE(len.has_value());
  auto counted = statement("SELECT COUNT(*) AS n FROM system:system_info");
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  ASSERT_EQ(counted->items.size(), 1u);
  const auto n = counted->items[0].to_value_object().at("n");
  ASSERT_TRUE(n.is_u64()) << types::to_json_string(n);
  EXPECT_GE(n.as_u64().value_or(0), static_cast<std::uint64_t>(*len));
  EXPECT_FALSE(statement("DELETE FROM system:system_info").has_value());

  (void)run(info->shutdown());
  auto after = statement("SELECT COUNT(*) AS n FROM system:system_info");
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().message().find("Attempted to dump a system info series after the Zelto instance was closed"),
            std::string::npos)
      << after.error().message();
  auto scanned = statement("SELECT * FROM system:system_info");
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  EXPECT_TRUE(scanned->items.empty());
  run(core->close());
}

// Every remote peer with a session storage is a document of system:data_sync_info: derived from
// the storage, never looked up by id, found by a filter on its id.
TEST_F(ZeltoCoreTest, DataSyncInfoListsStoredSessions) {
  test_support::TempDir root("zelto-core");
  auto core = open(config_in(root.path()));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  auto statement = [&](std::string text) {
    return run(core->session().statements.execute(std::move(text), std::nullopt));
  };
  auto none = statement("SELECT * FROM system:data_sync_info");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->items.empty());

  std::array<std::uint8_t, 33> key{};
  key[0] = 0x02;
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(40 + i);
  const types::PeerId remote{base::PeerPubkey::from_bytes(key)};
  const std::string remote_text = types::FullPeerId{remote}.to_string();
  {
    const auto& repo = core->application()->doc_sync()->session_storage_repo();
    auto stored = run([&]() -> runtime::Task<bool> {
      auto cached = co_await repo->cache().get_or_create_cached(remote);
      auto got = co_await cached.get_storage_or_claim();
      if (got.is_storage()) co_return false;
      auto storage = co_await cached.open_storage_with_corruption_recovery(repo->session_storage_config(remote),
                                                                           *got.claim(), repo->service_registry());
      if (!storage) co_return false;
      auto txn = co_await (*storage)->metadata()->write_transaction();
      if (!txn) co_return false;
      if (!co_await sync_docs::metadata::set_last_seen(*txn, 1234)) co_return false;
      if (!co_await sync_docs::metadata::set_remote_is_wildcard(*txn, true)) co_return false;
      co_return (co_await txn->commit()).has_value();
    }());
    ASSERT_TRUE(stored);
  }

  auto all = statement("SELECT * FROM system:data_sync_info");
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->items.size(), 1u);
  types::Value row = types::Value::object(all->items[0].to_value_object());
  if (auto it = row.object_ref().find("data_sync_info"); it != row.object_ref().end()) row = it->second;
  const auto expected = types::Value::from_json_str(
      R"({"_id": ")" + remote_text +
      R"(", "is_zelto_server": true, "documents": {"sync_session_status": "Not Connected",
          "synced_up_to_local_commit_id": -1, "last_update_received_time": -1}})");
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(row, *expected);

  auto by_filter = statement("SELECT documents.sync_session_status AS s FROM system:data_sync_info WHERE _id = '" +
                             remote_text + "'");
  ASSERT_TRUE(by_filter.has_value()) << by_filter.error().message();
  ASSERT_EQ(by_filter->items.size(), 1u);
  EXPECT_EQ(types::Value::object(by_filter->items[0].to_value_object()),
            *types::Value::from_json_str(R"({"s": "Not Connected"})"));
  auto counted = statement("SELECT COUNT(*) AS n FROM system:data_sync_info");
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  ASSERT_EQ(counted->items.size(), 1u);
  EXPECT_EQ(types::Value::object(counted->items[0].to_value_object()), *types::Value::from_json_str(R"({"n": 1})"));
  run(core->close());
}

TEST_F(ZeltoCoreTest, LockedDirectoryFailsWithTheLockErrorBeforeTheOverridesFileIsRead) {
  test_support::TempDir root("zelto-core");
  const auto dir = root.path();
  // An unparsable overrides file is reported when it is read; a refused instance never reads it.
  test_support::write_file(dir / "__zelto_system_parameter_overrides.json", "{ not json");
  {
    PythonLockHolder holder(dir / "__zelto_lock_file");
    auto refused = open(config_in(dir));
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().is<Error::Lock>()) << refused.error().debug();
    EXPECT_TRUE(refused.error().message().starts_with("File already locked, working dir = " + dir.string() +
                                                      ", retried 1 times.\n"))
        << refused.error().message();
    EXPECT_EQ(count("failed to parse persistent system parameter overrides; using an empty map"), 0u);
    EXPECT_EQ(count("failure in ZeltoCore::new()"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "__zelto_version.txt"));
  }
  auto core = open(config_in(dir));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  EXPECT_EQ(count("failed to parse persistent system parameter overrides; using an empty map"), 1u);
  // A second instance in this process is refused the same way, and the first one carries on.
  auto second = open(config_in(dir));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<Error::Lock>());
  EXPECT_TRUE(core->store("check the store").has_value());
  run(core->close());
}

TEST_F(ZeltoCoreTest, WrongPassphraseOnAnEncryptedStoreIsAnError) {
  test_support::TempDir root("zelto-core");
  auto config = config_in(root.path());
  config.experimental.passphrase.emplace(std::string("right horse battery"));
  {
    auto core = open(config);
    ASSERT_TRUE(core.has_value()) << core.error().debug();
    run(core->close());
  }
  // The store on disk is encrypted with that passphrase (the sqlcipher tool as the oracle). The
  // close returned after the store's last connection was closed, so the tool waits for no lock.
  const auto db = root.path() / "zelto_store" / "db.sql";
  if (test_support::tool_available("sqlcipher")) {
    int status = 0;
    const std::string keyed = test_support::run_with_input(
        "sqlcipher " + test_support::shell_quote(db.string()) + " 2>&1",
        "PRAGMA key = 'right horse battery';\nSELECT count(*) > 0 FROM sqlite_master;\n", &status);
    EXPECT_EQ(keyed, "1\n");
    auto unkeyed = test_support::run_with_input("sqlcipher " + test_support::shell_quote(db.string()) + " 2>&1",
                                                "SELECT count(*) FROM sqlite_master;\n", &status);
    EXPECT_NE(unkeyed.find("not a database"), std::string::npos) << unkeyed;
  }
  config.experimental.passphrase.emplace(std::string("wrong"));
  auto wrong = open(config);
  ASSERT_FALSE(wrong.has_value());
  ASSERT_TRUE(wrong.error().is<Error::Zelto>()) << wrong.error().debug();
  EXPECT_EQ(std::get<Error::Zelto>(wrong.error().get()).error.error_code, types::ZeltoErrorCode::InvalidPassphrase);
  // The failed opening released the directory, and the identity cache's own lock, which the next
  // opening takes with a single retry, is free the moment the opening returns.
  const auto cache_lock = root.path() / "zelto_auth" / "__zelto_store_lock_file";
  EXPECT_TRUE(python_can_lock(root.path() / "__zelto_lock_file"));
  EXPECT_TRUE(python_can_lock(cache_lock));

  config.experimental.passphrase.reset();
  auto missing = open(config);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<Error::Zelto>()) << missing.error().debug();
  EXPECT_TRUE(python_can_lock(cache_lock));

  config.experimental.passphrase.emplace(std::string("right horse battery"));
  auto right = open(config);
  ASSERT_TRUE(right.has_value()) << right.error().debug();
  run(right->close());
}

// A disk or store that gets in the way of the application is an error of the opening, never the
// end of the process, and the directory is released for the next attempt.
TEST_F(ZeltoCoreTest, AStoreOrDiskFailureWhileTheApplicationIsBuiltIsAnErrorOfTheOpening) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> obstruct;
    std::function<void(const std::filesystem::path&)> clear;
  };
  const std::vector<Case> cases = {
      {"corrupt store database",
       [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d / "zelto_store");
         test_support::write_file(d / "zelto_store" / "db.sql", std::string(8192, 'Z'));
       },
       [](const std::filesystem::path& d) { std::filesystem::remove_all(d / "zelto_store"); }},
      {"store entry that is a file", [](const std::filesystem::path& d) { test_support::write_file(d / "zelto_store", "x"); },
       [](const std::filesystem::path& d) { std::filesystem::remove(d / "zelto_store"); }},
      {"attachments entry that is a file",
       [](const std::filesystem::path& d) { test_support::write_file(d / "zelto_attachments", "x"); },
       [](const std::filesystem::path& d) { std::filesystem::remove(d / "zelto_attachments"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root("zelto-core");
    c.obstruct(root.path());
    auto failed = open(config_in(root.path()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<Error::Zelto>()) << failed.error().debug();
    EXPECT_TRUE(python_can_lock(root.path() / "__zelto_lock_file"));
    c.clear(root.path());
    auto core = open(config_in(root.path()));
    ASSERT_TRUE(core.has_value()) << core.error().debug();
    EXPECT_TRUE(core->application() != nullptr);
    EXPECT_EQ(core->attachments()->directory(), core->persistence_directory().path() / "zelto_attachments");
    run(core->close());
  }
}

// An instance opened again opens its store's and its attachments' databases beside what it opens
// first. A refusal on the way (a damaged system information database, a failure of the
// application's build before the store, a damaged store or attachments database) leaves both
// directories as they were, nothing holding the lock; the opening that succeeds says and reports
// what the two openings say where they said it before, once the on-disk logs are set up, and into
// the store's system information.
TEST_F(ZeltoCoreTest, AReopenedStoreOpensAheadAndARefusalLeavesItsFilesAsTheyWere) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> obstruct;
    std::function<void(const std::filesystem::path&)> clear;
  };
  const auto store_file = [](const std::filesystem::path& d) {
    return d / "zelto_store" / "db.sql";
  };
  const auto attachments_file = [](const std::filesystem::path& d) {
    return d / "zelto_attachments" / "db.sql";
  };
  // Its header is whole, so only the opening finds the damage.
  const auto damage = [](const std::filesystem::path& file) {
    std::filesystem::copy_file(file, file.parent_path().parent_path() / "kept.sql");
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(100);
    const std::string garbage(8092, 'Z');
    stream.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  };
  const std::vector<Case> cases = {
      {"damaged system information database",
       [](const std::filesystem::path& d) {
         std::filesystem::remove_all(d / "zelto_system_info");
         std::filesystem::create_directories(d / "zelto_system_info");
         test_support::write_file(d / "zelto_system_info" / "db.sql", std::string(8192, 'Z'));
       },
       [](const std::filesystem::path& d) { std::filesystem::remove_all(d / "zelto_system_info"); }},
      {"logs entry that is a file",
       [](const std::filesystem::path& d) {
         std::filesystem::remove_all(d / "zelto_logs");
         test_support::write_file(d / "zelto_logs", "x");
       },
       [](const std::filesystem::path& d) { std::filesystem::remove(d / "zelto_logs"); }},
      {"store database with a damaged schema", [&](const std::filesystem::path& d) { damage(store_file(d)); },
       [&](const std::filesystem::path& d) { std::filesystem::rename(d / "kept.sql", store_file(d)); }},
      {"attachments database with a damaged schema", [&](const std::filesystem::path& d) { damage(attachments_file(d)); },
       [&](const std::filesystem::path& d) { std::filesystem::rename(d / "kept.sql", attachments_file(d)); }},
  };
  const auto listing = [](const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root("zelto-core");
    {
      auto made = open(config_in(root.path()));
      ASSERT_TRUE(made.has_value()) << made.error().debug();
      auto done = run(made->session().statements.execute("INSERT INTO things DOCUMENTS ({'_id': 1})", std::nullopt));
      ASSERT_TRUE(done.has_value()) << done.error().message();
      run(made->close());
    }
    ASSERT_EQ(listing(root.path() / "zelto_store"), std::vector<std::string>{"db.sql"});
    const auto attachments_listing = listing(root.path() / "zelto_attachments");
    ASSERT_EQ(std::count(attachments_listing.begin(), attachments_listing.end(), "db.sql-wal"), 0);
    c.obstruct(root.path());
    const auto held = test_support::read_file(store_file(root.path()));
    const auto held_attachments = test_support::read_file(attachments_file(root.path()));
    auto failed = open(config_in(root.path()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(listing(root.path() / "zelto_store"), std::vector<std::string>{"db.sql"});
    EXPECT_EQ(test_support::read_file(store_file(root.path())), held);
    EXPECT_EQ(listing(root.path() / "zelto_attachments"), attachments_listing);
    EXPECT_EQ(test_support::read_file(attachments_file(root.path())), held_attachments);
    EXPECT_TRUE(python_can_lock(root.path() / "__zelto_lock_file"));
    c.clear(root.path());

    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
    auto core = open(config_in(root.path()));
    capture.reset();
    ASSERT_TRUE(core.has_value()) << core.error().debug();
    std::optional<std::size_t> logs_set_up;
    std::optional<std::size_t> store_said;
    // The pragmas of the store's and of the attachments' databases; the system information's
    // database opens before the logs are set up.
    std::size_t pragmas_after_logs = 0;
    const auto events = sink->events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].message == "successfully set on-disk directory for zelto logs") logs_set_up = i;
      if (events[i].target == "zelto_backend_sqlite3::builder" && events[i].message == "auto_vacuum") store_said = i;
      if (logs_set_up && events[i].target == "zelto_backend_sqlite3::builder" &&
          events[i].message == "Setting Sqlite3 backend pragmas") {
        ++pragmas_after_logs;
      }
    }
    ASSERT_TRUE(logs_set_up.has_value());
    ASSERT_TRUE(store_said.has_value());
    EXPECT_GT(*store_said, *logs_set_up);
    EXPECT_EQ(pragmas_after_logs, 2u);
    auto info = core->registry().get<system_info::SystemInfo>();
    EXPECT_EQ(stored(*info, std::string(system_info::kBackendSqlite3Namespace), "auto_vacuum"),
              std::optional<types::Value>(types::Value::u64(2)));
    auto read = run(core->session().statements.execute("SELECT * FROM things", std::nullopt));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->items.size(), 1u);
    run(core->close());
  }
}

// The system information's database opens beside the identity's client, and its failure is still
// the opening's error with its own text: nothing the opening writes after it has been written, the
// version file and the identity cache are as they were, whether the cache held the peer's key (its
// client then only reads) or not (it would write one).
TEST_F(ZeltoCoreTest, ADamagedSystemInformationDatabaseIsTheErrorAndNothingAfterItIsWritten) {
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "identity cached" : "no identity cache");
    test_support::TempDir root("zelto-core");
    {
      auto made = open(config_in(root.path()));
      ASSERT_TRUE(made.has_value()) << made.error().debug();
      run(made->close());
    }
    const auto site = root.path() / "zelto_auth" / "site.cbor";
    if (!cached) std::filesystem::remove(site);
    const auto held_site = cached ? test_support::read_file(site) : std::vector<std::uint8_t>();
    test_support::write_file(root.path() / "__zelto_version.txt", "old");
    std::filesystem::remove_all(root.path() / "zelto_system_info");
    std::filesystem::create_directories(root.path() / "zelto_system_info");
    test_support::write_file(root.path() / "zelto_system_info" / "db.sql", std::string(8192, 'Z'));

    auto failed = open(config_in(root.path()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<Error::Zelto>()) << failed.error().debug();
    EXPECT_TRUE(failed.error().message().starts_with("Failed to open the system information database: "))
        << failed.error().message();
    EXPECT_EQ(read_text(root.path() / "__zelto_version.txt"), "old");
    EXPECT_EQ(std::filesystem::exists(site), cached);
    if (cached) EXPECT_EQ(test_support::read_file(site), held_site);
    EXPECT_TRUE(python_can_lock(root.path() / "__zelto_lock_file"));

    std::filesystem::remove_all(root.path() / "zelto_system_info");
    auto core = open(config_in(root.path()));
    ASSERT_TRUE(core.has_value()) << core.error().debug();
    EXPECT_EQ(read_text(root.path() / "__zelto_version.txt"), sdk_version::human_readable_sdk_version());
    run(core->close());
  }
}

// An encrypted instance's attachments database that an earlier build left in the clear is encrypted
// where it lies at its turn, never ahead: a refusal before the application's build leaves it in the
// clear, and the opening after it encrypts it (the sqlite3 tool reads it, then no longer does).
TEST_F(ZeltoCoreTest, AnAttachmentsDatabaseInTheClearIsEncryptedOnlyAtItsTurn) {
  if (!test_support::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  test_support::TempDir root("zelto-core");
  auto config = config_in(root.path());
  config.experimental.passphrase.emplace(std::string("right horse battery"));
  {
    auto made = open(config);
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    run(made->close());
  }
  const auto file = root.path() / "zelto_attachments" / "db.sql";
  const auto tables = [&] {
    int status = 0;
    return test_support::run_with_input("sqlite3 -batch " + test_support::shell_quote(file.string()) + " 2>&1",
                                        "SELECT count(*) FROM sqlite_master;\n", &status);
  };
  std::filesystem::remove(file);
  int status = 0;
  EXPECT_EQ(test_support::run_with_input("sqlite3 -batch " + test_support::shell_quote(file.string()) + " 2>&1",
                                         "CREATE TABLE left_in_the_clear(a);\n", &status),
            "");
  ASSERT_EQ(tables(), "1\n");
  const auto plain = test_support::read_file(file);

  std::filesystem::remove_all(root.path() / "zelto_system_info");
  std::filesystem::create_directories(root.path() / "zelto_system_info");
  test_support::write_file(root.path() / "zelto_system_info" / "db.sql", std::string(8192, 'Z'));
  auto failed = open(config);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(test_support::read_file(file), plain);

  std::filesystem::remove_all(root.path() / "zelto_system_info");
  auto core = open(config);
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  run(core->close());
  EXPECT_NE(tables().find("not a database"), std::string::npos);
}

// The encrypted blob stores of the application lock their directories; the close lets them go with
// the directory's own lock, even while the closed instance's handle lives on.
// No log line shows a document's values, its id or a statement's literals; beside an encrypted
// instance none names its collections, indexes or fields either, and once it is closed the names
// of a plain one show again.
TEST_F(ZeltoCoreTest, LogLinesShowNoValuesAndBesideAnEncryptedInstanceNoNames) {
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    test_support::TempDir root("zelto-core");
    auto config = config_in(root.path());
    if (encrypted) config.experimental.passphrase.emplace(std::string("right horse battery"));
    auto lines = std::make_shared<logging::LineSink>(logging::Level::Debug);
    {
      logging::ScopedSinks scope(logging::installed_sinks_and(lines));
      auto core = open(config);
      ASSERT_TRUE(core.has_value()) << core.error().debug();
      for (const char* text : {
               "CREATE INDEX zqxmarkercoll.zqxmarkeridx (ZQXMARKERKEY)",
               "INSERT INTO zqxmarkercoll DOCUMENTS ({'_id': 'zqxmarkerdocid', 'ZQXMARKERKEY': 'ZQXMARKERVALUE'})",
               "SELECT * FROM zqxmarkercoll WHERE ZQXMARKERKEY = 'ZQXMARKERVALUE'",
           }) {
        auto done = run(core->session().statements.execute(text, std::nullopt));
        ASSERT_TRUE(done.has_value()) << text << ": " << done.error().message();
      }
      run(core->close());
    }
    bool candidates = false;
    bool creating = false;
    for (const std::string& line : lines->lines()) {
      SCOPED_TRACE(line);
      candidates = candidates || line.find("index candidates") != std::string::npos;
      creating = creating || line.find("creating ZQL index") != std::string::npos;
      EXPECT_EQ(line.find("ZQXMARKERVALUE"), std::string::npos);
      EXPECT_EQ(line.find("ZQXMARKERVALUF"), std::string::npos) << "the span's upper bound";
      EXPECT_EQ(line.find("zqxmarkerdocid"), std::string::npos);
      if (encrypted) {
        EXPECT_EQ(line.find("zqxmarkercoll"), std::string::npos);
        EXPECT_EQ(line.find("zqxmarkeridx"), std::string::npos);
        EXPECT_EQ(line.find("ZQXMARKERKEY"), std::string::npos);
      } else if (line.find("creating ZQL index") != std::string::npos) {
        EXPECT_NE(line.find(R"(index_name="zqxmarkeridx")"), std::string::npos) << "a plain instance's names stay";
      }
    }
    EXPECT_TRUE(candidates);
    EXPECT_TRUE(creating);
  }
}

TEST_F(ZeltoCoreTest, AClosedEncryptedInstanceLetsTheNextOneOpenWhileItsHandleLives) {
  test_support::TempDir root("zelto-core");
  auto config = config_in(root.path());
  config.experimental.passphrase.emplace(std::string("right horse battery"));
  auto first = open(config);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  run(first->close());
  auto second = open(config);
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  run(second->close());
}

TEST_F(ZeltoCoreTest, UnwritableVersionFileDoesNotStopConstruction) {
  test_support::TempDir root("zelto-core");
  // Permissions do not stop the superuser, so a directory in its place stands for the file that
  // cannot be written.
  const auto version = root.path() / "__zelto_version.txt";
  if (::geteuid() == 0) {
    std::filesystem::create_directory(version);
  } else {
    test_support::write_file(version, "old");
    ::chmod(version.c_str(), 0444);
  }
  auto core = open(config_in(root.path()));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  auto failed = event("failed to write __zelto_version.txt (ignored)");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, logging::Level::Error);
  EXPECT_EQ(field_text(*failed, "app_id"), "\"00000000-0000-0000-0000-000000000000\"");
  EXPECT_NE(field_text(*failed, "peer_id"), "<none>");
  run(core->close());
}

TEST_F(ZeltoCoreTest, ConfigurationErrorsEndConstruction) {
  test_support::TempDir root("zelto-core");
  auto config = config_in(root.path());
  config.system_parameters.emplace("no_such_parameter", types::Value::u64(1));
  auto refused = open(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<Error::Configuration>()) << refused.error().debug();
  EXPECT_FALSE(std::filesystem::exists(root.path() / "__zelto_lock_file"));

  config = config_in(root.path());
  config.connect.mode = ZeltoConfigConnect::Server{"https://auth.example.com/"};
  config.database_id.text = "not a uuid";
  auto bad_identity = open(config);
  ASSERT_FALSE(bad_identity.has_value());
  EXPECT_TRUE(bad_identity.error().is<Error::AuthClient>()) << bad_identity.error().debug();
  EXPECT_EQ(bad_identity.error().message(), "Provided App ID was not a valid UUID");
  EXPECT_TRUE(python_can_lock(root.path() / "__zelto_lock_file"));
}

TEST_F(ZeltoCoreTest, ConfigurationSnapshotIsRedactedOrTheFallbackObject) {
  test_support::TempDir root("zelto-core");
  auto config = config_in(root.path());
  config.experimental.passphrase.emplace(std::string("secret words"));
  {
    auto core = open(config);
    ASSERT_TRUE(core.has_value()) << core.error().debug();
    const auto& snapshot = core->registry().get<configuration::ZeltoConfigSnapshot>()->value;
    EXPECT_EQ(snapshot.object_ref().at("experimental"),
              *types::Value::from_json_str(R"({"passphrase": "[REDACTED]"})"));
    run(core->close());
  }
  test_support::TempDir other("zelto-core");
  config = config_in(other.path());
  config.connect.mode = ZeltoConfigConnect::SmuggledIdentityConfig{
      auth::identity_config::OfflinePlaygroundIdentityConfig{std::string("legacy-app"), std::nullopt}};
  auto core = open(config);
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  const auto& snapshot = core->registry().get<configuration::ZeltoConfigSnapshot>()->value;
  const auto expected = *types::Value::from_json_str(
      R"j({"database_id": "00000000-0000-0000-0000-000000000000",
          "connect": "legacy_identity_config (not serializable)",
          "persistence_directory": ")j" +
      other.path().string() + R"j("})j");
  EXPECT_EQ(snapshot, expected);
  EXPECT_EQ(count("ZeltoConfig could not be serialized for support bundle snapshot: the enum variant "
                  "ZeltoConfigConnect::SmuggledIdentityConfig cannot be serialized. This is expected when using a "
                  "legacy identity configuration."),
            1u);
  EXPECT_EQ(core->app_id(), "legacy-app");
  run(core->close());
}

TEST_F(ZeltoCoreTest, NonDefaultParametersAreListedInSystemInformation) {
  test_support::TempDir root("zelto-core");
  auto config = config_in(root.path());
  auto core = open(config);
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  auto info = core->registry().get<system_info::SystemInfo>();
  auto params = core->registry().get<configuration::ParameterStore>();
  auto folder = [&] { return indexed(*info, "core", "non_default_system_parameter"); };
  auto wait_until = [&](auto predicate) {
    for (int i = 0; i < 500 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
    return predicate();
  };
  // The configuration's values are away from their defaults from the start. Each reaches the
  // folder by itself, in the parameter store's order, so the test waits for both.
  EXPECT_TRUE(wait_until([&] {
    const auto entries = folder();
    return entries.contains("filelock_retry_maximum") && entries.contains("filelock_retry_delay");
  }));
  EXPECT_EQ(folder().at("filelock_retry_delay"), types::Value::u64(10));
  EXPECT_FALSE(folder().contains("zql_strict_mode"));

  ASSERT_TRUE(params->set_value("zql_strict_mode", types::Value(true), configuration::PersistMode::MemoryOnly));
  EXPECT_TRUE(wait_until([&] { return folder().contains("zql_strict_mode"); }));
  EXPECT_EQ(folder().at("zql_strict_mode"), types::Value(true));
  ASSERT_TRUE(params->reset("zql_strict_mode", configuration::PersistMode::MemoryOnly));
  EXPECT_TRUE(wait_until([&] { return !folder().contains("zql_strict_mode"); }));
  run(core->close());
}

TEST_F(ZeltoCoreTest, DeviceInformationMetadata) {
  test_support::TempDir root("zelto-core");
  auto core = open(config_in(root.path()));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  EXPECT_EQ(run(core->get_lume_peer_info_metadata()), std::nullopt);
  types::ValueObject metadata{{"device", types::Value(std::string("kiosk 7"))}};
  run(core->set_lume_peer_info_metadata(metadata));
  EXPECT_EQ(run(core->get_lume_peer_info_metadata()), metadata);
  auto info = core->registry().get<system_info::SystemInfo>();
  EXPECT_EQ(stored(*info, "core", "metadata"), types::Value::object(metadata));

  auto none = run(info->get_raw("core", "transport_config"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Stored in its CBOR form, with the two secret keys redacted.
  types::TransportConfig config;
  config.listen.http.identity_provider_signing_key = "signing-secret";
  config.listen.http.ca_key = "ca-secret";
  core->set_lume_peer_info_transport_config(config);
  std::optional<std::vector<std::uint8_t>> bytes;
  for (int i = 0; i < 500 && !bytes; ++i) {
    auto got = run(info->get_raw("core", "transport_config"));
    if (got && *got) bytes = (*got)->first;
    if (!bytes) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(bytes.has_value());
  auto read = types::TransportConfig::from_cbor(*bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, config.redacted());
  EXPECT_EQ(read->listen.http.ca_key, std::string(types::kRedacted));
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(text.find("secret"), std::string::npos);
  run(core->close());
}

TEST_F(ZeltoCoreTest, LocalSubscriptionsAreListedInSystemInformationUntilClose) {
  namespace ls = sync_docs::local_subscriptions;
  test_support::TempDir root("zelto-core");
  auto core = open(config_in(root.path()));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  auto info = core->registry().get<system_info::SystemInfo>();
  auto listed = [&] { return indexed(*info, "replication", "local_subscriptions"); };
  auto wait_until = [&](auto predicate) {
    for (int i = 0; i < 500 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
    return predicate();
  };
  // Added before the Lume Peer is composed, cancelled through it: one set either way. (The peer
  // subscribes to its presence collection of its own.)
  auto handle = core->modify_local_subscriptions_with("subscribe", ls::change::AddInternal{"cars", "true"});
  ASSERT_TRUE(handle.has_value() && handle->has_value());
  ASSERT_TRUE(wait_until([&] { return listed().size() == 1; }));
  EXPECT_EQ(types::to_json_string(listed().begin()->second),
            R"({"params":null,"query":"SELECT * FROM COLLECTION cars WHERE true"})");
  ASSERT_NE(run(core->peer()), nullptr);
  ASSERT_TRUE(core->modify_local_subscriptions_with("cancel", ls::change::Cancel{**handle}).has_value());
  auto lists_cars = [&] {
    for (const auto& [id, entry] : listed()) {
      if (types::to_json_string(entry).find("COLLECTION cars") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until([&] { return !lists_cars(); }));
  run(core->close());
  auto after = core->modify_local_subscriptions_with("subscribe", ls::change::AddInternal{"__presence", "true"});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "Attempted to subscribe after the Zelto instance was closed");
}

// --------------------------------------------------------------------------------------- close

// The close returns only after the store's every connection is closed, the maintenance task's
// included, which starts with the instance and may be inside a step when the close comes: the
// database's path is no longer counted, SQLite has removed the write-ahead log that only its last
// connection's close removes, and the sqlite3 tool, waiting for no lock, may take the database out
// of WAL mode, which it may only do alone. Each round opens the store again, in WAL mode anew.
TEST_F(ZeltoCoreTest, CloseReturnsAfterTheStoresLastConnectionIsClosed) {
  test_support::TempDir root("zelto-core");
  const auto store_dir = root.path() / "zelto_store";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto core = open(config_in(root.path()));
    ASSERT_TRUE(core.has_value()) << core.error().debug();
    std::filesystem::path path;
    {
      auto store = core->store("find the store's database");
      ASSERT_TRUE(store.has_value());
      const auto* sqlite = dynamic_cast<const backend_sqlite3::Backend*>((*store)->backend().get());
      ASSERT_NE(sqlite, nullptr);
      path = sqlite->env()->path();
    }
    EXPECT_EQ(backend_sqlite3::path_refcounts::count(path), 1u);
    run(core->close());
    EXPECT_EQ(backend_sqlite3::path_refcounts::count(path), 0u);
    EXPECT_FALSE(std::filesystem::exists(store_dir / "db.sql-wal")) << "a connection is still open";
    if (test_support::tool_available("sqlite3")) {
      int status = 0;
      EXPECT_EQ(test_support::run_with_input("sqlite3 -batch " + test_support::shell_quote(path.string()) + " 2>&1",
                                             "PRAGMA journal_mode = DELETE;\n", &status),
                "delete\n");
    }
  }
}

// The close lets the attachments' database's idle connections go, but not the database: until the
// instance is dropped it still answers a read, on a connection of its own, and once it is dropped
// none of its files is left open (the write-ahead log that only the last connection's close
// removes is gone).
TEST_F(ZeltoCoreTest, TheAttachmentsDatabaseAnswersAfterTheCloseUntilTheInstanceGoes) {
  test_support::TempDir root("zelto-core");
  const auto dir = root.path() / "zelto_attachments";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a new directory" : "the same directory reopened");
    {
      auto core = open(config_in(root.path()));
      ASSERT_TRUE(core.has_value()) << core.error().debug();
      const std::shared_ptr<const peer::attachments::Attachments> attachments = core->attachments();
      ASSERT_NE(attachments, nullptr);
      EXPECT_TRUE(std::filesystem::exists(dir / "db.sql-wal"));
      run(core->close());
      auto txn = run(attachments->metadata().read_transaction());
      ASSERT_TRUE(txn.has_value()) << txn.error().message();
      EXPECT_TRUE(run(attachments->metadata().get_last_doc_link_commit_id(**txn)).has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "db.sql-wal"));
    EXPECT_FALSE(std::filesystem::exists(dir / "db.sql-shm"));
  }
}

TEST_F(ZeltoCoreTest, CloseWaitsForKeepAlivesAndRacingClosesWaitForTheFirst) {
  test_support::TempDir root("zelto-core");
  const auto lock_file = root.path() / "__zelto_lock_file";
  auto core = open(config_in(root.path()));
  ASSERT_TRUE(core.has_value()) << core.error().debug();

  // A registered transaction holds the instance's keep-alive.
  lume_peer_store::by_id::StoreTransactionHandle handle((*core->store("open a transaction"))->retain());
  auto registered = run(handle.read_transaction_returning_id(nullptr));
  ASSERT_TRUE(registered.has_value());

  std::atomic<int> finished{0};
  auto close_once = [&core, &finished]() -> runtime::Task<void> {
    co_await core->close();
    finished.fetch_add(1);
  };
  auto first = rt_->handle().spawn("close", close_once());
  for (int i = 0; i < 500 && count("shutting down Zelto") < 1; ++i) std::this_thread::sleep_for(5ms);
  auto second = rt_->handle().spawn("close", close_once());
  for (int i = 0; i < 500 && count("shutting down Zelto") < 2; ++i) std::this_thread::sleep_for(5ms);

  // The parts are shut down (the store goes on the way to the wait for keep-alives), but the
  // directory stays locked while the transaction lives. The lock check runs another process, time in
  // which a close that did not wait would have finished; so the closes are checked after it.
  for (int i = 0; i < 500 && core->store("read").has_value(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(core->store("read").has_value());
  EXPECT_FALSE(python_can_lock(lock_file));
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(count("Zelto shutdown complete"), 0u);

  ASSERT_TRUE(handle.read_transaction_rollback(registered->id).has_value());
  for (int i = 0; i < 500 && finished.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(count("Zelto shutdown complete"), 2u);
  EXPECT_TRUE(python_can_lock(lock_file));

  // A later close finds everything done.
  run(core->close());
  EXPECT_EQ(count("Zelto shutdown complete"), 3u);
}

// A service that notes, when it is shut down, whether the parts that use the registry's services
// had already been shut down.
struct OrderProbe {
  std::shared_ptr<std::optional<ZeltoCore>> core = std::make_shared<std::optional<ZeltoCore>>();
  std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
  runtime::Task<shutdown::Residue> shutdown() const {
    // 1: the store was still open; 2: it was closed and the directory still locked.
    if (core->has_value()) {
      const bool store_open = (*core)->store("probe").has_value();
      seen->store(store_open ? 1 : 2);
    }
    co_return shutdown::Residue{};
  }
};

TEST_F(ZeltoCoreTest, RegistryServicesShutDownAfterThePartsThatUseThem) {
  test_support::TempDir root("zelto-core");
  auto core = open(config_in(root.path()));
  ASSERT_TRUE(core.has_value()) << core.error().debug();
  OrderProbe probe;
  *probe.core = *core;
  auto registry = core->registry();
  ASSERT_TRUE(registry.register_service(probe).has_value());
  run(core->close());
  EXPECT_EQ(probe.seen->load(), 2);
  probe.core->reset();
}


// ------------------------------------------------------------------------------------ the peer

// The announce the peer's presence was last told of.
runtime::Task<std::optional<transports::LocalAnnounceData>> presence_announce(std::shared_ptr<const peer::Peer> lume_peer) {
  auto mesh = lume_peer->mesh();
  auto guard = co_await mesh->read();
  auto* presence = dynamic_cast<peer::subsystems::mesh::PeerPresence*>(guard->presence().get());
  co_return presence ? presence->announce() : std::nullopt;
}

// Opening and reading compose no transports, mesh or replication service (the mesh registers its
// state tracker when it is made); starting sync composes them, and sync then listens as asked.
TEST_F(ZeltoCoreTest, ThePeerIsComposedWhenSyncStarts) {
  test_support::TempDir dir("zelto-core-lazy-peer");
  auto core = open(config_in(dir.path() / "db"));
  ASSERT_TRUE(core) << core.error().message();
  types::TransportConfig loopback;
  loopback.peer_to_peer.lan.enabled = false;
  loopback.peer_to_peer.lan.mdns_enabled = false;
  loopback.peer_to_peer.lan.multicast_enabled = false;
  loopback.listen.tcp.enabled = true;
  loopback.listen.tcp.interface_ip = "127.0.0.1";
  loopback.listen.tcp.port = 0;
  run(core->wire_transport_sync(loopback));
  {
    auto store = core->store("read once");
    ASSERT_TRUE(store.has_value());
    auto txn = run((*store)->read_transaction());
    ASSERT_TRUE(txn.has_value());
  }
  EXPECT_FALSE(core->registry().try_get<transports::MeshStateTracker>());
  EXPECT_EQ(count("issued the local credentials"), 0u);

  // Sync needs the credentials: its start has them issued, once, and listens with them.
  auto started = run(core->transport_sync()->start_sync());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(count("issued the local credentials"), 1u);
  EXPECT_TRUE(core->registry().try_get<transports::MeshStateTracker>());
  auto lume_peer = run(core->peer());
  ASSERT_NE(lume_peer, nullptr);
  // The state machine added the WebSocket client at opening, before the peer was composed: its
  // commands waited and now drive the client's own manager.
  {
    std::size_t websocket_managers = 0;
    auto connections = core->registry().get<peer::subsystems::TransportConnectionsService>();
    auto map = connections->map().try_read();
    ASSERT_TRUE(map);
    for (const auto& [id, weak] : **map) {
      auto managed = weak.upgrade();
      websocket_managers += managed && managed->manager->legacy_type() == transports::LegacyTransport::Websocket;
    }
    EXPECT_EQ(websocket_managers, 1u);
  }

  auto listening = run(lume_peer->tcp_listen_address());
  ASSERT_TRUE(listening.has_value());
  EXPECT_TRUE(listening->address().is_loopback());

  run(core->transport_sync()->stop_sync());
  run(core->close());
}

// An instance closed before anything needed its peer composes none afterwards.
TEST_F(ZeltoCoreTest, AClosedInstanceComposesNoPeer) {
  test_support::TempDir dir("zelto-core-closed-peer");
  auto core = open(config_in(dir.path() / "db"));
  ASSERT_TRUE(core) << core.error().message();
  run(core->close());
  EXPECT_EQ(run(core->peer()), nullptr);
  EXPECT_FALSE(core->registry().try_get<transports::MeshStateTracker>());
}

// The device-information switch is the parameter the peer reads: set before the peer exists it
// composes nothing, and once the peer runs it goes through the peer's own operation.
TEST_F(ZeltoCoreTest, TheDeviceInfoSwitchGoesThroughThePeerOnceItIsComposed) {
  test_support::TempDir dir("zelto-core-info-switch");
  auto core = open(config_in(dir.path() / "db"));
  ASSERT_TRUE(core) << core.error().message();
  auto params = core->registry().get<configuration::ParameterStore>();
  const auto spans_named = [&](std::string_view name) {
    const auto notes = sink_->span_log();
    return std::ranges::count(notes, "new " + std::string(name));
  };
  core->set_lume_peer_info_is_enabled(false);
  EXPECT_FALSE(core->lume_peer_info_is_enabled());
  EXPECT_FALSE(params->get<bool>("lume_peer_info_is_enabled"));
  EXPECT_EQ(spans_named("set_lume_peer_info_is_enabled"), 0);

  ASSERT_NE(run(core->peer()), nullptr);
  core->set_lume_peer_info_is_enabled(true);
  EXPECT_TRUE(params->get<bool>("lume_peer_info_is_enabled"));
  EXPECT_TRUE(core->lume_peer_info_is_enabled());
  EXPECT_EQ(spans_named("set_lume_peer_info_is_enabled"), 1);
  EXPECT_EQ(spans_named("get_lume_peer_info_is_enabled"), 1);
  run(core->close());
}

// A host that registers a presence observer on a peer that has shut down gets the until-shutdown
// error, and its callback is let go at once (a host releases what the callback holds then).
TEST_F(ZeltoCoreTest, APeerThatShutDownRefusesObserversAndReleasesTheirCallbacksOnce) {
  test_support::TempDir dir("zelto-core-observer-after-close");
  auto core = open(config_in(dir.path() / "db"));
  ASSERT_TRUE(core) << core.error().message();
  const std::shared_ptr<const peer::Peer> lume_peer = run(core->peer());
  ASSERT_NE(lume_peer, nullptr);
  const auto issued = run(lume_peer->presence_register_observer([](std::string) {}));
  ASSERT_TRUE(issued.has_value());
  EXPECT_FALSE(run(lume_peer->presence_observer_is_cancelled(*issued)));
  run(core->close());

  struct Release {
    std::shared_ptr<std::atomic<int>> count;
    ~Release() {
      if (count) ++*count;
    }
  };
  auto released = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<Release>();
  held->count = released;
  peer::subsystems::mesh::PresenceObserverCallback callback = [held](std::string) {};
  held.reset();
  auto refused = run(lume_peer->presence_register_observer(std::move(callback)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Attempted to register presence observer after the Zelto instance was closed");
  EXPECT_EQ(released->load(), 1);
  // Cancelling does nothing, and every id, issued or not, reads as cancelled.
  run(lume_peer->presence_observer_cancel(*issued));
  EXPECT_TRUE(run(lume_peer->presence_observer_is_cancelled(*issued)));
  EXPECT_TRUE(run(lume_peer->presence_observer_is_cancelled(types::random_uuid_v4())));
}

TEST_F(ZeltoCoreTest, ThePeerRunsNoTransportUntilAskedAndAnswersWhatThisBuildLacks) {
  test_support::TempDir dir("zelto-core-peer");
  auto core = open(config_in(dir.path() / "db"));
  ASSERT_TRUE(core) << core.error().message();
  const std::shared_ptr<const peer::Peer> lume_peer = run(core->peer());
  ASSERT_NE(lume_peer, nullptr);
  EXPECT_EQ(run(lume_peer->tcp_listen_address()), std::nullopt);
  // No transport runs; the UDP transport is not built, so its counters stand at zero.
  const std::string diagnostics = run(lume_peer->transports_diagnostics());
  EXPECT_TRUE(diagnostics.starts_with(R"({"transports":[],"udp":{"datagrams_enqueued":0,"datagrams_delivered":0,)"))
      << diagnostics;
  // Transports of other platforms or later versions.
  // The UDP transport needs the overlay network service, which is off by default.
  auto udp = run(lume_peer->start_udp_transport());
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), "NetworkService not available, cannot register UDP transport interface");
  // AWDL starts, and on a host without awdl0 only waits for it.
  auto awdl = run(lume_peer->add_awdl_transport());
  ASSERT_TRUE(awdl) << awdl.error().message();
  run(lume_peer->remove_awdl_transport());
  types::HttpListenConfig http;
  http.enabled = true;
  http.interface_ip = "127.0.0.1";
  http.port = 0;
  auto http_started = run(lume_peer->start_http_listen(http, nullptr));
  ASSERT_TRUE(http_started) << http_started.error().message();
  EXPECT_NE(http_started->port(), 0);
  run(lume_peer->stop_http_listen());
  // A listener given one of its two TLS files never starts in the clear.
  http.tls_certificate_path = "/nonexistent/cert.pem";
  auto half_tls = run(lume_peer->start_http_listen(http, nullptr));
  ASSERT_FALSE(half_tls);
  EXPECT_EQ(half_tls.error().message(),
            "the HTTP listener needs both tls_key_path and tls_certificate_path for TLS, or neither");
  // The WebSocket client takes its commands from the channel, which stays open.
  auto [ws_commands, ws_receiver] = runtime::mpsc::unbounded_channel<peer::WebsocketClientCommand>();
  auto websocket = run(lume_peer->add_websocket_client(std::move(ws_receiver)));
  ASSERT_TRUE(websocket) << websocket.error().message();
  EXPECT_TRUE(ws_commands.try_send(peer::WebsocketClientCommand{peer::WebsocketClientCommand::Kind::Disconnect,
                                                                boost::urls::url("wss://never.example/"), std::nullopt}));

  // A listener on loopback, and its stop.
  auto listening = run(lume_peer->start_tcp_server(std::string("127.0.0.1:0")));
  ASSERT_TRUE(listening) << listening.error().message();
  EXPECT_EQ(run(lume_peer->tcp_listen_address()), std::optional(*listening));
  // What an operation logs after its waits carries the operation's span.
  auto listening_event = event("TCP server listening");
  ASSERT_TRUE(listening_event);
  EXPECT_NE(std::ranges::find(listening_event->spans, "start_tcp_server"), listening_event->spans.end());
  run(lume_peer->stop_tcp_server());
  EXPECT_EQ(run(lume_peer->tcp_listen_address()), std::nullopt);

  // The device name reaches presence as the transport subsystem keeps it: at most 24 bytes, cut at
  // a character boundary ("é" is two bytes and would straddle the 24th).
  run(lume_peer->set_device_name("abcdefghijklmnopqrstuvwé-and-more"));
  auto announce = run(presence_announce(lume_peer));
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->device_name, "abcdefghijklmnopqrstuvw");

  run(core->close());
}

}  // namespace
}  // namespace zelto::core
