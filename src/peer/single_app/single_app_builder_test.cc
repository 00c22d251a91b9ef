/*
 * These tests run whole builds of the single application against a temporary directory, driven in
 * virtual time, and check what each build leaves on disk, in the log and in the store. The fixture
 * plays the core's part: it registers the services a build looks up, then wraps a builder in an
 * application repository. A test normally sets its parameters first, calls make_repo() and then
 * get(), because nothing is built until the repository is asked. Tests that go through several
 * directories shut the repository down and drop it before making the next one; otherwise the
 * destructor does so.
 */
#include "peer/single_app/single_app_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/client/client.h"
#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "blob_storage/encrypted/store.h"
#include "configuration/persistable_file.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics_exporters/onfile/exporter.h"
#include "lume_peer_store/collection/tombstone_reaping.h"
#include "on_disk_logs/on_disk_logs.h"
#include "peer/app/application_repo.h"
#include "peer/single_app/protocol_flags.h"
#include "store_backend/metadata.h"
#include "system_info/system_info.h"
#include "sync_docs/engine/engine_test_support.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::peer::single_app {
namespace {

namespace fs = std::filesystem;
using sync_docs::engine::testing::drive;
using sync_docs::protocol::ProtocolFlag;

// A persistence directory with what the core has registered by the time it builds the
// application: the parameter store, the executor, the system information (switched off) and an
// offline-playground identity.
struct SingleAppBuilderTest : ::testing::Test {
  // The order matters: the client is created with the registry, so the parameter store, the
  // executor and the system information are registered before it. The identity source wraps the
  // finished client and therefore comes last. No builder exists yet; make_repo() copies the filled
  // registry into one.
  SingleAppBuilderTest() {
    auto file = std::make_shared<configuration::PersistableFileLayer>(root.file("overrides.json"),
                                                                      configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    (void)registry.register_service(system_info::SystemInfo::noop());
    auto client = drive(vt, auth::client::AuthClient::create(
                                auth::identity_config::OfflinePlaygroundIdentityConfig{"single.app.test", std::nullopt},
                                registry, std::nullopt, root.path(), std::nullopt));
    // GoogleTest's ASSERT macros return from the function they stand in and cannot be used in a
    // constructor, so a failed setup panics with the client's own message.
    if (!client) zelto::panic("the test identity: " + client.error().message());
    auth = *client;
    (void)registry.register_service(auth::identity_source::IdentitySource(auth));
  }
  // `repo` is null when a test made none or has reset it. Where a test shut it down without
  // resetting it, this is a second shutdown of the same repository, which must therefore be
  // harmless. The last step lets leftover tasks finish while the clock and the executor, which are
  // members, are still alive.
  ~SingleAppBuilderTest() override {
    if (repo) (void)drive(vt, repo->shutdown());
    repo.reset();
    sync_docs::engine::testing::quiesce(vt);
  }

  // Also creates or opens the persistence directory at `root`, even for a caller that replaces
  // that field afterwards. The passphrase counts as given whenever the optional is engaged.
  SingleAppConfig config(std::optional<std::string> passphrase = std::nullopt, bool logs = true) const {
    auto dir = types::PersistenceDirectory::create_from_path(root.path());
    if (!dir) zelto::panic("the test directory");
    // With both ahead pointers null, no database was opened in advance and the build has to open
    // them itself. Null held events mean there are no earlier log lines to release.
    SingleAppConfig c{.persistence_directory = *dir, .enable_on_disk_logs = logs, .encryption = std::nullopt,
                      .sync_server_url = std::nullopt, .held_events = nullptr, .store_ahead = nullptr,
                      .attachments_ahead = nullptr};
    if (passphrase) c.encryption.emplace(*passphrase);
    return c;
  }
  // Replaces the fixture's repository with one around a new builder, each with its own weak
  // keep-alive from the shared `completion`. The assignment drops a previous repository without
  // shutting it down, so a loop does that first. The parameters are reached through the registry,
  // so a test can still change them after this call.
  std::shared_ptr<app::ApplicationRepo> make_repo(SingleAppConfig c) {
    auto builder = std::make_shared<const SingleAppBuilder>(std::move(c), registry, completion.new_weak_keepalive(),
                                                            subscriptions);
    repo = std::make_shared<app::ApplicationRepo>(std::move(builder));
    return repo;
  }
  // Needs make_repo() first, as `repo` is null until then. It asks for the app id of the test
  // identity; a test that wants another app, or a moving clock, calls the repository directly.
  std::expected<std::shared_ptr<app::Application>, types::ZeltoError> get() {
    return drive(vt, repo->get_or_create(auth->app_id()));
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives everything
  // that keeps files open in it.
  test_support::TempDir root{"single-app"};
  time::VirtualTime vt;
  // Built from the clock's handle, so it must stay below `vt`.
  utils::TaskExecutor executor{vt.handle()};
  // Optional because the store can be made only in the constructor's body, once its file layer
  // exists.
  std::optional<configuration::ParameterStore> params;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<auth::client::AuthClient> auth;
  // Source of the weak keep-alives lent to the builders; it stays alive for the whole test, so a
  // refused build is due to the builder's own shutdown and not to this handle being gone.
  shutdown::ShutdownCompletionHandle completion;
  std::shared_ptr<sync_docs::local_subscriptions::DocSyncSubscriptions> subscriptions =
      std::make_shared<sync_docs::local_subscriptions::DocSyncSubscriptions>(nullptr);
  std::shared_ptr<app::ApplicationRepo> repo;
};

TEST_F(SingleAppBuilderTest, AFreshDirectoryGetsTheApplicationsEntriesAndItsImpliedFlags) {
  make_repo(config());
  auto app = get();
  ASSERT_TRUE(app.has_value()) << app.error().error;
  for (const char* entry : {"zelto_store", "zelto_replication", "zelto_attachments", "zelto_metrics", "zelto_logs"}) {
    EXPECT_TRUE(fs::is_directory(root.file(entry))) << entry;
  }
  // The directory alone would not show that the store was opened; its database file does.
  EXPECT_TRUE(fs::exists(root.file("zelto_store") / "db.sql"));
  // The build installed the process's rotating log files in the instance's logs directory.
  auto logs = on_disk_logs::installed_file_set();
  ASSERT_TRUE(logs);
  fs::path live;
  {
    // The path is copied out under the file set's mutex, and the scope ends before the test logs
    // its own line.
    std::lock_guard lock(logs->mutex);
    live = logs->file->current().path();
  }
  EXPECT_EQ(live.parent_path(), root.file("zelto_logs"));
  EXPECT_TRUE(live.filename().string().starts_with("zelto-logs-")) << live;
  // The mask drops the set-id and sticky bits, leaving the nine access bits: mode 0600 passes,
  // while 0640 or 0644 fails.
  EXPECT_EQ(fs::status(live).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The process's subscriber writes DEBUG lines into them, whatever the host's level.
  ZLOG_DEBUG("zelto_peer::single_app_test", "a line for the rotating files");
  // The file is read back below through a separate stream, which would not see a line still held
  // in the writer's buffer.
  on_disk_logs::flush_rotating_file();
  {
    std::ifstream in(live);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("a line for the rotating files"), std::string::npos);
  }
  EXPECT_EQ((*app)->app_id(), auth->app_id());
  EXPECT_EQ((*app)->attachments()->directory(), root.file("zelto_attachments"));

  auto stored = drive(vt, stored_active_flags(**(*app)->store("read the stored flags")));
  ASSERT_TRUE(stored.has_value());
  // The order in which the store returns the flags is not under test. Sorting both fixes it and
  // keeps duplicates visible: NoV2 stored twice would still fail the comparison.
  std::sort(stored->begin(), stored->end());
  EXPECT_EQ(*stored, (std::vector<ProtocolFlag>{ProtocolFlag::NoV2, ProtocolFlag::NoV3}));
  auto version = drive(vt, repo->delegate()->current_crdt_version(*app));
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, crdt::CRDTVersion::V6);

  // Asked again, the repository answers with the same application and builds nothing.
  auto again = get();
  ASSERT_TRUE(again.has_value());
  // Compares the shared pointers, so an equal but newly built application would fail.
  EXPECT_EQ(*again, *app);
}

// GoogleTest makes a new fixture, and so a new `root`, for each test; the absent entry cannot be
// confused with one left or removed by another test.
TEST_F(SingleAppBuilderTest, WithoutOnDiskLogsNoLogsDirectoryIsMade) {
  make_repo(config(std::nullopt, /*logs=*/false));
  ASSERT_TRUE(get().has_value());
  EXPECT_FALSE(fs::exists(root.file("zelto_logs")));
}

// An instance whose parameters enable the on-file metrics exporter gets it for its own metrics
// directory; the files there are the user's alone and begin with the header row.
TEST_F(SingleAppBuilderTest, TheOnFileMetricsExporterWritesIntoTheInstancesMetricsDirectory) {
  ASSERT_TRUE(params->set<bool>("metrics_exporter_onfile_enabled", true).has_value());
  make_repo(config());
  ASSERT_TRUE(get().has_value());
  // The lookup takes no instance, so the directory comparison is what ties the exporter found to
  // this build.
  const auto* exporter = metrics_exporters::onfile::installed();
  ASSERT_NE(exporter, nullptr);
  EXPECT_EQ(exporter->directory(), root.file("zelto_metrics"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root.file("zelto_metrics"))) files.push_back(e.path());
  // Fatal, because files[0] is used below. Exactly one file also shows that the build started no
  // second one.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("zelto-metrics-")) << files[0];
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(files[0]);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "timestamp\tlevel\tkind\tkey\tupdates\tcurrent\tdelta\tsummary");
}

// The builder's log lines while it lives.
class BuilderLines {
 public:
  // Matches the whole message and the builder's own log target, so similar lines from other
  // components are not counted. The records are copied and do not depend on the sink afterwards.
  std::vector<logging::CaptureSink::Record> named(std::string_view message) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.target == kSingleAppTarget && e.message == message) out.push_back(e);
    }
    return out;
  }
  std::size_t count(std::string_view message) const { return named(message).size(); }
  // A missing field gives a marker text, so a comparison fails with something readable and the
  // caller needs no check of its own.
  static std::string field(const logging::CaptureSink::Record& e, std::string_view name) {
    for (const auto& f : e.fields) {
      if (f.name == name) return logging::format_value(f.value);
    }
    return "<absent>";
  }

 private:
  // Must be declared before `scope_`, which is built from it and is destroyed first. The capture
  // sink is added to the sinks already installed, so ordinary log output goes on.
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks scope_{logging::installed_sinks_and(sink_)};
};

// The storage of the two blob stores by passphrase and "use_tiered_blob_store_doc_sync": the
// passphrase wins over tiering, and attachments are never tiered.
TEST_F(SingleAppBuilderTest, TheBlobStoresStorageFollowsThePassphraseAndTheTieringParameter) {
  struct Case {
    bool passphrase;
    bool tiered;
    std::string doc_sync;
    std::string attachments;
    std::size_t ignoring_tiered;
  };
  // Only the last row has something to ignore: tiering is requested but the passphrase wins, so
  // the notice is expected once. With a passphrase and no tiering the result is the same storage
  // and no notice.
  const std::vector<Case> cases = {
      {false, false, "Fs", "Fs", 0},
      {false, true, "Tiered", "Fs", 0},
      {true, false, "Encrypted([REDACTED])", "Encrypted([REDACTED])", 0},
      {true, true, "Encrypted([REDACTED])", "Encrypted([REDACTED])", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("passphrase ") + (c.passphrase ? "set" : "unset") + ", tiered " + (c.tiered ? "on" : "off"));
    ASSERT_TRUE(params->set<bool>("use_tiered_blob_store_doc_sync", c.tiered).has_value());
    std::optional<std::string> passphrase;
    if (c.passphrase) passphrase = "correct horse";

    // Called before `logged` exists, so whatever this direct call logs does not add to the lines
    // counted for the build.
    EXPECT_EQ(derive_dyn_storage_choice_from(*params, config(passphrase).encryption).debug(), c.doc_sync);

    // A whole build, in a directory of its own.
    test_support::TempDir dir("single-app-case");
    auto persistence = types::PersistenceDirectory::create_from_path(dir.path());
    ASSERT_TRUE(persistence.has_value());
    SingleAppConfig cfg = config(passphrase);
    // The cases cannot share `root`: a store made plain by the first case would be refused under
    // the passphrase of the third.
    cfg.persistence_directory = *persistence;
    BuilderLines logged;
    make_repo(std::move(cfg));
    auto app = get();
    ASSERT_TRUE(app.has_value()) << app.error().error;
    auto doc_sync_lines = logged.named("Setting up blob storage for doc-sync");
    auto attachment_lines = logged.named("Setting up blob storage for attachment-sync");
    ASSERT_EQ(doc_sync_lines.size(), 1u);
    ASSERT_EQ(attachment_lines.size(), 1u);
    EXPECT_EQ(logged.field(doc_sync_lines[0], "blob_storage.kind"), "Dynamic");
    // In the second case this expects "Some(Tiered)" here and "Some(Fs)" for the attachments
    // below, which shows that the parameter reaches only the doc-sync store.
    EXPECT_EQ(logged.field(doc_sync_lines[0], "blob_storage.dyn_choice"), "Some(" + c.doc_sync + ")");
    EXPECT_EQ(logged.field(attachment_lines[0], "blob_storage.kind"), "Dynamic");
    EXPECT_EQ(logged.field(attachment_lines[0], "blob_storage.dyn_choice"), "Some(" + c.attachments + ")");
    EXPECT_EQ(logged.count("ignoring tiered blob storage configuration; encrypted blob store is not compatible with "
                           "`USE_TIERED_BLOB_STORE_DOC_SYNC = true`"),
              c.ignoring_tiered);
    {
      // The inner scope gives up the test's own hold on the blob store before the shutdown, after
      // which the application must no longer hand one out.
      auto blob = (*app)->attachments()->blob_store("look at the attachment blob store");
      ASSERT_TRUE(blob.has_value());
      EXPECT_EQ(std::holds_alternative<blob_storage::encrypted::EncryptedBlobStore>((*blob)->inner()), c.passphrase);
    }
    (void)drive(vt, repo->shutdown());
    // The application's shutdown lets its blob store go.
    EXPECT_FALSE((*app)->attachments()->blob_store("look at the attachment blob store").has_value());
    repo.reset();
  }
}

// Replaces any existing content. The parent directory must exist, which is why the
// garbage-database case creates "zelto_store" first.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A disk that gets in the way of the build is an error of the build, never the end of the
// process; once the obstacle is gone the next request builds.
TEST_F(SingleAppBuilderTest, ADiskOrStoreFailureFailsTheBuildAndALaterRequestBuildsAgain) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> obstruct;
    std::function<void(const fs::path&)> clear;
    std::string error_contains;
  };
  const std::vector<Case> cases = {
      {"metrics entry is a file", [](const fs::path& d) { write_file(d / "zelto_metrics", "x"); },
       [](const fs::path& d) { fs::remove(d / "zelto_metrics"); }, "isn't a directory"},
      {"store entry is a file", [](const fs::path& d) { write_file(d / "zelto_store", "x"); },
       [](const fs::path& d) { fs::remove(d / "zelto_store"); }, "isn't a directory"},
      {"replication entry is a file", [](const fs::path& d) { write_file(d / "zelto_replication", "x"); },
       [](const fs::path& d) { fs::remove(d / "zelto_replication"); }, "isn't a directory"},
      // The two blob stores are made side by side; when both fail, the doc-sync one is reported.
      {"doc-sync blob store's lock is a directory",
       [](const fs::path& d) { fs::create_directories(d / "zelto_replication" / "__zelto_store_lock_file"); },
       [](const fs::path& d) { fs::remove(d / "zelto_replication" / "__zelto_store_lock_file"); },
       "failed to create the doc-sync blob store"},
      {"attachment blob store's lock is a directory",
       [](const fs::path& d) { fs::create_directories(d / "zelto_attachments" / "__zelto_store_lock_file"); },
       [](const fs::path& d) { fs::remove(d / "zelto_attachments" / "__zelto_store_lock_file"); },
       "failed to create the attachment blob store"},
      {"both blob stores' locks are directories",
       [](const fs::path& d) {
         fs::create_directories(d / "zelto_replication" / "__zelto_store_lock_file");
         fs::create_directories(d / "zelto_attachments" / "__zelto_store_lock_file");
       },
       [](const fs::path& d) {
         // fs::remove takes away only a file or an empty directory. The stores' directories stay,
         // with whatever the failed build left in them, so the next build has to cope with a
         // partly laid-out tree.
         fs::remove(d / "zelto_replication" / "__zelto_store_lock_file");
         fs::remove(d / "zelto_attachments" / "__zelto_store_lock_file");
       },
       "failed to create the doc-sync blob store"},
      {"store database is garbage",
       [](const fs::path& d) {
         fs::create_directories(d / "zelto_store");
         // 8192 bytes that do not begin with SQLite's file header, so the file is there and
         // readable but is no database.
         write_file(d / "zelto_store" / "db.sql", std::string(8192, '\x5a'));
       },
       [](const fs::path& d) { fs::remove_all(d / "zelto_store"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("single-app-case");
    auto persistence = types::PersistenceDirectory::create_from_path(dir.path());
    ASSERT_TRUE(persistence.has_value());
    // Put in place before the builder exists, so the obstacle is there from the first step of the
    // build.
    c.obstruct(dir.path());
    SingleAppConfig cfg = config();
    cfg.persistence_directory = *persistence;
    make_repo(std::move(cfg));
    // The clock moves, so that a blob store's lock gives up its retries.
    auto failed = drive(vt, repo->get_or_create(auth->app_id()), sync_docs::engine::testing::Clock::Moves);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().error.find(c.error_contains), std::string::npos) << failed.error().error;
    c.clear(dir.path());
    // Asks the same repository and builder again. The failure must neither be kept as the answer
    // nor use up the single successful build a builder allows.
    auto built = get();
    EXPECT_TRUE(built.has_value()) << built.error().error;
    (void)drive(vt, repo->shutdown());
    repo.reset();
  }
}

// A remote peer's identity can make the repository ask for an app this peer does not hold (a
// server-side peer agrees with every remote on the remote's app): refused, the first one intact.
TEST_F(SingleAppBuilderTest, AnotherAppIsRefusedAndTheOneBuiltStays) {
  make_repo(config());
  auto built = get();
  ASSERT_TRUE(built.has_value()) << built.error().error;
  // Goes through the same repository, so the builder is the one already used; the refusal has to
  // name the requested app.
  auto other = drive(vt, repo->get_or_create("another.example"));
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().error.find("another.example"), std::string::npos) << other.error().error;
  auto again = get();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), built->get());
}

TEST_F(SingleAppBuilderTest, AStoreDirectoryThatCannotBeWrittenFailsTheBuild) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold back root";
  fs::create_directories(root.file("zelto_store"));
  // Read and execute without write: the directory can be entered and listed, but no file can be
  // created in it.
  fs::permissions(root.file("zelto_store"), fs::perms::owner_read | fs::perms::owner_exec);
  make_repo(config());
  auto failed = get();
  // Restored before the result is checked, so cleanup meets a directory it can write in whatever
  // the outcome.
  fs::permissions(root.file("zelto_store"), fs::perms::owner_all);
  EXPECT_FALSE(failed.has_value());
}

// The time of the last reap the store recorded.
runtime::Task<std::optional<std::uint64_t>> recorded_reap(app::Store store, store_backend::Path path) {
  // A coroutine cannot contain the plain return that an ASSERT macro expands to, so EXPECT is used
  // here. The parameters are taken by value so that the coroutine owns them across its
  // suspensions.
  auto txn = co_await store.read_transaction();
  EXPECT_TRUE(txn.has_value());
  auto last = co_await store.metadata().get_vesk<std::uint64_t>(txn->backend(), std::move(path));
  EXPECT_TRUE(last.has_value());
  // A failed read and a store that never recorded a reap both come back as nullopt; the
  // expectation above tells them apart.
  co_return last.value_or(std::nullopt);
}

TEST_F(SingleAppBuilderTest, TheApplicationsStoreIsReapedFromTheBuildUntilShutdown) {
  // With the random variation at zero, whether a reap has run by the time the tasks settle does
  // not depend on chance.
  ASSERT_TRUE(params->set<std::uint64_t>("reaper_timing_random_variation_seconds", 0).has_value());
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Info);
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
  make_repo(config());
  auto app = get();
  ASSERT_TRUE(app.has_value());
  // The reaper runs as a task beside the build, so get() may return before its first cycle; this
  // lets it run.
  sync_docs::engine::testing::quiesce(vt);
  const app::Store store = **(*app)->store("read the last reap");
  const store_backend::Path path{store_backend::as_bytes(lume_peer_store::collection::kLastReapTimeKey)};
  EXPECT_NE(drive(vt, recorded_reap(store, path)), std::nullopt) << "nothing was recorded: reaped at once";

  (void)drive(vt, repo->shutdown());
  // A reaper still alive would react to this parameter by logging the message searched for below.
  // It is set only after the shutdown, and the tasks are then given time to run, because the check
  // rests on the message being absent.
  ASSERT_TRUE(params->set<bool>("test_force_reap", true).has_value());
  sync_docs::engine::testing::quiesce(vt);
  for (const auto& e : sink->events()) {
    EXPECT_NE(e.message, "triggering test cycle of the tombstone reaper") << "the reaper stopped with the builder";
  }
}

TEST_F(SingleAppBuilderTest, AfterShutdownTheApplicationTakesNoSessionAndABuildIsRefused) {
  make_repo(config());
  auto app = get();
  ASSERT_TRUE(app.has_value());
  (void)drive(vt, repo->shutdown());

  // The application let its store go with its shutdown.
  auto remote = types::PeerId{base::PeerPubkey(std::vector<std::uint8_t>(33, 7))};
  auto identity = runtime::watch::channel<auth::identity_data::IdentityData>(
      sync_docs::engine::testing::presented_identity(remote, sync_docs::update::testing::everything()));
  auto activated = drive(vt, (*app)->activate_doc_session(
                                 ProtocolFlags{ProtocolFlag::NoV2, ProtocolFlag::NoV3},
                                 sync_docs::documents_peer::PermissionSource::IdentityDataWatch{identity.second}, {},
                                 sync_docs::protocol::kNewestProtocolVersion));
  // The activation fails at its first need of the store, reading the CRDT version for local
  // writes, so the error is the chooser's and not the engine's.
  ASSERT_FALSE(activated.has_value());
  ASSERT_TRUE(activated.error().is<ChooserError>()) << activated.error().debug();
  EXPECT_EQ(activated.error().message(),
            "Attempted to read the CRDT version of local writes after the Zelto instance was closed");
  // The engine itself has let its store go too.
  auto context = drive(vt, (*app)->doc_sync()->create_session_context(sync_docs::engine::SessionRequest{
                               .remote = sync_docs::documents_peer::PermissionSource::IdentityDataWatch{identity.second},
                               .flags = {},
                               .protocol_version = sync_docs::protocol::kNewestProtocolVersion,
                               .crdt_document_version = 0,
                               .session_handles = {},
                               .caller_handle = nullptr}));
  // The engine is asked directly here, past the application, so the refusal shows that the engine
  // itself no longer reaches the store.
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().kind(), sync_docs::error::SessionContextCreationError::Kind::DocStoreAccess);

  // A second builder over a shut-down keep-alive: the build cannot borrow it.
  auto builder = std::make_shared<const SingleAppBuilder>(config(), registry, completion.new_weak_keepalive(),
                                                          subscriptions);
  (void)drive(vt, builder->shutdown());
  // This builder never built anything. Its shutdown emptied the keep-alive cell, and that alone
  // must refuse the first build; the local repository leaves the fixture's one to the destructor.
  auto late = std::make_shared<app::ApplicationRepo>(builder);
  auto refused = drive(vt, late->get_or_create(auth->app_id()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, "Attempted to build single application after the Zelto instance was closed");
}

TEST_F(SingleAppBuilderTest, ADocSessionActivationCombinesTheFlagsAndClaimsThePairsStorage) {
  make_repo(config());
  auto app = get();
  ASSERT_TRUE(app.has_value());
  auto remote = types::PeerId{base::PeerPubkey(std::vector<std::uint8_t>(33, 7))};
  // The receiving end is handed to the session, while the pair stays in this scope and keeps the
  // channel open until the test ends.
  auto identity = runtime::watch::channel<auth::identity_data::IdentityData>(
      sync_docs::engine::testing::presented_identity(remote, sync_docs::update::testing::everything()));
  auto context = drive(vt, (*app)->activate_doc_session(
                              ProtocolFlags{ProtocolFlag::NoV2, ProtocolFlag::NoV3},
                              sync_docs::documents_peer::PermissionSource::IdentityDataWatch{identity.second}, {},
                              sync_docs::protocol::ProtocolVersion::V24));
  ASSERT_TRUE(context.has_value()) << context.error().message();
  // The remote did not announce this flag, so finding it shows that the local set comes from this
  // peer. The remote's set is compared whole below, as it must come through unchanged.
  EXPECT_TRUE(context->local_flags.contains(ProtocolFlag::SupportsPropagationTrace));
  EXPECT_TRUE(context->local_flags.contains(ProtocolFlag::NoV3));
  EXPECT_EQ(context->remote_flags, (ProtocolFlags{ProtocolFlag::NoV2, ProtocolFlag::NoV3}));
  EXPECT_EQ(context->protocol_version, sync_docs::protocol::ProtocolVersion::V24);
  // The pair's session storage lives under the replication directory.
  EXPECT_FALSE(fs::is_empty(root.file("zelto_replication")));
}

}  // namespace
}  // namespace zelto::peer::single_app
