#include "blob_storage/tiered/tiered_blob_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blob_storage/test_env.h"
#include "configuration/index.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "logging/dispatch.h"
#include "logging/panic.h"
#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::blob_storage::tiered {
namespace {

namespace fs = std::filesystem;
using blob_storage::testing::bytes_of;
using blob_storage::testing::text_of;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The gauges of this store as an exporter sees them from its registration on.
class Gauges {
 public:
  Gauges() { registration_ = *metrics::global_metrics_recorder().register_exporter(registry_); }
  ~Gauges() { metrics::global_metrics_recorder().unregister_exporter(registration_); }
  Gauges(const Gauges&) = delete;
  Gauges& operator=(const Gauges&) = delete;
  double value(const metrics::MetricInfo& info) const {
    auto s = registry_->gauge(info.key);
    return s ? s->value : 0.0;
  }

 private:
  std::shared_ptr<metrics::MetricsRegistry> registry_ = metrics::MetricsRegistry::create();
  metrics::ExporterRegistration registration_{};
};

// A store over "wd" (temporaries in "tmp") of a fresh directory, on the virtual clock.
class TieredTest : public ::testing::Test {
 protected:
  TieredBlobStore open(const fs::path& wd) {
    auto store = env.run(TieredBlobStore::create(env.config(wd, dir / "tmp")));
    // Every test needs its store: without one nothing further can be checked.
    if (!store) zelto::panic("the test's tiered store did not open: " + store.error().message());
    return std::move(*store);
  }
  TieredBlobStore& store() {
    if (!store_) store_ = open(wd());
    return *store_;
  }
  void close() {
    if (store_) env.run(store_->shutdown()).release();
    store_.reset();
  }
  void TearDown() override { close(); }

  fs::path wd() const { return dir / "wd"; }
  bool on_disk(const fs::path& p) const { return fs::exists(wd() / p); }
  void set_limits(std::uint64_t per_blob, std::uint64_t total) {
    auto params = env.registry.get<configuration::ParameterStore>();
    ASSERT_TRUE(params->set<std::uint64_t>(kMaxBlobSizeParameter, per_blob).has_value());
    ASSERT_TRUE(params->set<std::uint64_t>(kMaxTotalSizeParameter, total).has_value());
  }
  std::uint64_t write(const fs::path& p, const Bytes& b, bool sync = false) {
    auto n = env.run(store().write_all(p, std::make_unique<CursorReader>(b), sync));
    EXPECT_TRUE(n.has_value()) << p << ": " << n.error().message();
    return n.value_or(0);
  }
  Bytes read(const fs::path& p) {
    auto r = env.run(store().read_blob(p));
    EXPECT_TRUE(r.has_value()) << p << ": " << r.error().message();
    return r.value_or(Bytes{});
  }
  std::string error_of(BlobResult<std::uint64_t> r) { return r ? "no error" : r.error().message(); }

  blob_storage::testing::StoreEnv env;
  test_support::TempDir dir{"zelto-tiered"};
  std::optional<TieredBlobStore> store_;
};

TEST_F(TieredTest, SmallBlobsStayInMemoryAndReadLikeFiles) {
  Gauges gauges;
  const double files_before = gauges.value(NUM_FILES_INFO);
  const double bytes_before = gauges.value(IN_MEMORY_BYTES_INFO);
  EXPECT_EQ(write("a", bytes_of("0123456789")), 10u);
  EXPECT_FALSE(on_disk("a"));
  EXPECT_EQ(gauges.value(IN_MEMORY_BYTES_INFO) - bytes_before, 10.0);
  EXPECT_EQ(text_of(read("a")), "0123456789");
  EXPECT_EQ(env.run(store().size("a")), std::optional<std::uint64_t>(10));
  EXPECT_TRUE(env.run(store().exist("a")));

  struct Case {
    std::uint64_t offset;
    std::size_t len;
    std::string want;  // "EOF": unexpected end of file
  };
  for (const Case& c : {Case{8, 2, "89"}, Case{8, 3, "EOF"}, Case{20, 0, ""}, Case{0, 0, ""}}) {
    SCOPED_TRACE(c.offset);
    auto r = env.run(store().read_exact_at_vec("a", c.offset, c.len));
    auto roomy = env.run(store().read_exact_at_room("a", c.offset, c.len, 16));
    if (c.want == "EOF") {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
      ASSERT_FALSE(roomy.has_value());
      EXPECT_EQ(roomy.error().message(), "failed to fill whole buffer");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(text_of(*r), c.want);
      ASSERT_TRUE(roomy.has_value());
      EXPECT_EQ(roomy->room(), 16u);
      EXPECT_EQ(text_of(std::vector(roomy->view().begin(), roomy->view().end())), c.want);
    }
  }

  auto opened = env.run(store().open_blob("a"));
  ASSERT_TRUE(opened.has_value());
  std::optional<TieredBlob> blob(std::move(*opened));
  EXPECT_TRUE(blob->in_memory());
  Bytes buf(4);
  EXPECT_EQ(blob->read(buf).value(), 4u);
  // The reader keeps the bytes it opened while the blob is rewritten (copy-on-write).
  const auto patch = bytes_of("XY");
  EXPECT_EQ(env.run(store().write_all_at("a", patch, 0, false)).value(), 10u);
  Bytes rest(16);
  EXPECT_EQ(blob->read(rest).value(), 6u);
  EXPECT_EQ(text_of(Bytes(rest.begin(), rest.begin() + 6)), "456789");
  EXPECT_EQ(blob->read(rest).value(), 0u);
  EXPECT_EQ(text_of(read("a")), "XY23456789");

  // With `sync_data` a new blob is a file from the start.
  const auto four = bytes_of("sync");
  EXPECT_EQ(env.run(store().write_all_at("b", four, 0, true)).value(), 4u);
  EXPECT_TRUE(on_disk("b"));
  EXPECT_EQ(gauges.value(NUM_FILES_INFO) - files_before, 1.0);

  EXPECT_FALSE(env.run(store().size("none")).has_value());
  EXPECT_FALSE(env.run(store().exist("none")));
  ASSERT_TRUE(env.run(store().create_dir_all("d")).has_value());
  EXPECT_FALSE(env.run(store().size("d")).has_value());
  EXPECT_EQ(env.run(store().read_blob("d")).error().message(), "Path `d` exists but is not data");
  EXPECT_EQ(env.run(store().read_blob("none")).error().message(), "In-memory/file data `none` does not exist");

  ASSERT_TRUE(env.run(store().remove("a")).has_value());
  EXPECT_FALSE(env.run(store().exist("a")));
  blob.reset();
  EXPECT_EQ(gauges.value(IN_MEMORY_BYTES_INFO), bytes_before);
}

TEST_F(TieredTest, BlobsPastTheLimitsEndUpOnDiskWhole) {
  // The default per-blob limit, exactly and one byte over.
  const Bytes at_limit(10 * kMiB, 'a');
  Bytes over(10 * kMiB + 1, 'b');
  over.back() = 'z';
  EXPECT_EQ(write("at", at_limit), at_limit.size());
  EXPECT_FALSE(on_disk("at"));
  EXPECT_EQ(write("over", over), over.size());
  EXPECT_TRUE(on_disk("over"));
  EXPECT_EQ(test_support::read_file(wd() / "over"), over);
  ASSERT_TRUE(env.run(store().remove("at")).has_value());

  // A write whose end reaches the remaining room moves the blob to disk first.
  Bytes six(6 * kMiB, 'c');
  EXPECT_EQ(write("grow", six), six.size());
  EXPECT_FALSE(on_disk("grow"));
  const auto one = bytes_of("!");
  EXPECT_EQ(env.run(store().write_all_at("grow", one, 5 * kMiB, false)).value(), six.size());
  EXPECT_TRUE(on_disk("grow"));
  six[5 * kMiB] = '!';
  EXPECT_EQ(test_support::read_file(wd() / "grow"), six);

  // A memory blob rewritten with `sync_data` goes to disk.
  EXPECT_EQ(write("m", bytes_of("memory")), 6u);
  EXPECT_EQ(write("m", bytes_of("durable"), true), 7u);
  EXPECT_EQ(text_of(test_support::read_file(wd() / "m")), "durable");
}

TEST_F(TieredTest, ParentsMustBeDirectories) {
  EXPECT_EQ(write("top", bytes_of("x")), 1u);
  const auto x = bytes_of("x");
  EXPECT_EQ(error_of(env.run(store().write_all_at("missing/x", x, 0, false))), "Directory `missing` does not exist");
  EXPECT_EQ(error_of(env.run(store().write_all("top/x", std::make_unique<CursorReader>(x), false))),
            "Directory `top` does not exist");
  // A directory made behind the store's back is found on disk.
  fs::create_directories(wd() / "outside");
  EXPECT_EQ(write("outside/x", x), 1u);

  // create_dir_all refuses to go through a blob and leaves no entry behind.
  auto refused = env.run(store().create_dir_all("top/b/c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Path `top` exists but is not a directory");
  EXPECT_FALSE(env.run(store().exist("top/b")));
  ASSERT_TRUE(env.run(store().remove("top")).has_value());
  ASSERT_TRUE(env.run(store().create_dir_all("top/b/c")).has_value());
  EXPECT_TRUE(fs::is_directory(wd() / "top/b/c"));
}

TEST_F(TieredTest, DirectoriesKnowTheirInMemoryChildren) {
  ASSERT_TRUE(env.run(store().create_dir_all("d/sub")).has_value());
  EXPECT_EQ(write("d/x", bytes_of("memory")), 6u);
  EXPECT_EQ(write("d/y", bytes_of("file"), true), 4u);
  // Known to the registry and on disk: listed once.
  auto files = env.run(store().get_child_files("d")).value();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{"d/x", "d/y"}));
  EXPECT_EQ(env.run(store().get_child_dirs("d")).value(), std::vector<fs::path>{"d/sub"});

  ASSERT_TRUE(env.run(store().remove("d/y")).has_value());
  auto not_empty = env.run(store().remove_dir("d"));
  ASSERT_FALSE(not_empty.has_value());
  EXPECT_EQ(not_empty.error().message(), "Directory `d` is not empty");
  ASSERT_TRUE(env.run(store().remove_dir("d/sub")).has_value());
  ASSERT_TRUE(env.run(store().remove_dir_all("d")).has_value());
  EXPECT_FALSE(env.run(store().exist("d/x")));
  EXPECT_FALSE(fs::exists(wd() / "d"));
  EXPECT_EQ(env.run(store().remove_dir("d")).error().message(), "Directory `d` does not exist");
}

TEST_F(TieredTest, TemporaryBlobsMoveToAFileAtTheirLimit) {
  set_limits(10, 1000);
  auto temp = env.run(store().new_temp_blob()).value();
  ASSERT_TRUE(temp.flush().has_value());
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  ASSERT_TRUE(write_all_to(temp, bytes_of("abcdef")).has_value());
  EXPECT_TRUE(temp.in_memory());
  ASSERT_TRUE(write_all_to(temp, bytes_of("ghijkl")).has_value());
  EXPECT_FALSE(temp.in_memory());
  EXPECT_FALSE(fs::is_empty(dir / "tmp"));
  EXPECT_EQ(env.run(std::move(temp).persist_to_path("t", false)).value(), 12u);
  EXPECT_EQ(text_of(test_support::read_file(wd() / "t")), "abcdefghijkl");

  // At the aggregate limit a temporary blob is a file from the start.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  set_limits(10, 0);
  auto file_temp = env.run(store().new_temp_blob()).value();
  EXPECT_FALSE(file_temp.in_memory());
  const auto events = sink->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.target == "zelto_blob_storage_tiered" && e.message == "creating temp blob on disk";
  }));
  // Persisting onto a directory fails and deletes the temporary file.
  ASSERT_TRUE(env.run(store().create_dir_all("dir")).has_value());
  ASSERT_TRUE(write_all_to(file_temp, bytes_of("x")).has_value());
  EXPECT_EQ(error_of(env.run(std::move(file_temp).persist_to_path("dir", false))), "Path `dir` exists but is not data");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A temporary blob made within a memory bound moves to its file at the lower of that bound and
// the store's per-blob limit, and the blob persisted from it holds every byte written.
TEST_F(TieredTest, TemporaryBlobsWithinABoundMoveToAFileAtTheLowerLimit) {
  struct Case {
    std::uint64_t within;
    std::uint64_t per_blob;
    std::size_t in_memory_through;  // the last of the writes below that leaves it in memory; 0: none
  };
  // Writes of 4, 4 and 4 bytes: 4, 8 and 12 bytes held after each.
  const Case cases[] = {
      {8, 1000, 2},
      {0, 1000, 0},
      {1000, 8, 2},
      {4, 4, 1},
      {std::numeric_limits<std::uint64_t>::max(), 1000, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "within " << c.within << ", per-blob limit " << c.per_blob);
    set_limits(c.per_blob, 1000);
    auto temp = env.run(store().new_temp_blob_within(c.within)).value();
    for (std::size_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(write_all_to(temp, bytes_of(std::string(4, static_cast<char>('a' + i)))).has_value());
      EXPECT_EQ(temp.in_memory(), i <= c.in_memory_through) << "after write " << i;
    }
    const fs::path path = "w" + std::to_string(n++);
    EXPECT_EQ(env.run(std::move(temp).persist_to_path(path, false)).value(), 12u);
    EXPECT_EQ(text_of(read(path)), "bbbbccccdddd");
    // Moved to its file, it stays a file; kept in memory, it is an in-memory blob.
    EXPECT_EQ(on_disk(path), c.in_memory_through < 3);
  }
  // The bound is the temporary blob's own: the store's next one keeps the store's limit.
  set_limits(1000, 1000);
  auto temp = env.run(store().new_temp_blob()).value();
  ASSERT_TRUE(write_all_to(temp, bytes_of("twelve bytes")).has_value());
  EXPECT_TRUE(temp.in_memory());
}

// A durable file is never traded for bytes only memory holds: persisting an in-memory temporary
// onto it replaces the file's content, with or without `sync_data`.
TEST_F(TieredTest, PersistingAMemoryTemporaryOverAFileKeepsItOnDisk) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    EXPECT_EQ(write("f", bytes_of("old durable"), true), 11u);
    auto temp = env.run(store().new_temp_blob()).value();
    ASSERT_TRUE(write_all_to(temp, bytes_of(sync ? "new synced" : "new bytes")).has_value());
    ASSERT_TRUE(temp.in_memory());
    EXPECT_EQ(env.run(std::move(temp).persist_to_path("f", sync)).value(), sync ? 10u : 9u);
    EXPECT_EQ(text_of(test_support::read_file(wd() / "f")), sync ? "new synced" : "new bytes");
    EXPECT_EQ(text_of(read("f")), sync ? "new synced" : "new bytes");
  }
  // Onto a new path it stays in memory.
  auto temp = env.run(store().new_temp_blob()).value();
  ASSERT_TRUE(write_all_to(temp, bytes_of("fresh")).has_value());
  EXPECT_EQ(env.run(std::move(temp).persist_to_path("g", false)).value(), 5u);
  EXPECT_FALSE(on_disk("g"));
  EXPECT_EQ(text_of(read("g")), "fresh");
}

// A file the registry has not met (left by an earlier run, or put there behind the store's back)
// is found on disk by whatever touches it first, and a write onto it keeps it a file: a sync
// session's update file of a reused name must never be shadowed by bytes held only in memory.
TEST_F(TieredTest, AFileLeftOnDiskIsFoundByTheFirstTouchAndStaysAFile) {
  const auto fresh = bytes_of("fresh");
  struct Case {
    const char* name;
    std::function<void(TieredBlobStore&)> touch;
    const char* on_disk_after;
  };
  const std::vector<Case> cases = {
      {"size", [this](TieredBlobStore& s) { EXPECT_EQ(env.run(s.size("left")), std::optional<std::uint64_t>(4)); }, "left"},
      {"exist", [this](TieredBlobStore& s) { EXPECT_TRUE(env.run(s.exist("left"))); }, "left"},
      {"read", [this](TieredBlobStore& s) { EXPECT_EQ(text_of(env.run(s.read_blob("left")).value()), "left"); }, "left"},
      {"persist a memory temporary",
       [&](TieredBlobStore& s) {
         auto temp = env.run(s.new_temp_blob()).value();
         ASSERT_TRUE(write_all_to(temp, fresh).has_value());
         EXPECT_EQ(env.run(std::move(temp).persist_to_path("left", false)).value(), 5u);
       },
       "fresh"},
      {"write at an offset",
       [&](TieredBlobStore& s) { EXPECT_EQ(env.run(s.write_all_at("left", fresh, 4, false)).value(), 9u); },
       "leftfresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    fs::create_directories(wd());
    test_support::write_file(wd() / "left", std::string_view("left"));
    c.touch(store());
    EXPECT_EQ(text_of(test_support::read_file(wd() / "left")), c.on_disk_after);
    EXPECT_EQ(env.run(store().size("left")), std::optional<std::uint64_t>(std::string_view(c.on_disk_after).size()));
  }
  // Under a regular file nothing can be, and the probe says so.
  EXPECT_FALSE(env.run(store().exist("left/x")));
  EXPECT_EQ(error_of(env.run(store().write_all_at("left/x", fresh, 0, false))), "Directory `left` does not exist");
}

// Working directories of open tiered stores never nest; once a store closes its directory is
// forgotten, and one opened later learns it from the disk alone.
TEST_F(TieredTest, AClosedDirectoryIsForgottenAndItsMemoryBlobsAreOnDisk) {
  EXPECT_EQ(write("m", bytes_of("in memory")), 9u);
  EXPECT_EQ(write("f", bytes_of("on disk"), true), 7u);
  ASSERT_FALSE(on_disk("m"));
  auto inside = env.run(TieredBlobStore::create(env.config(wd() / "inside", dir / "tmp")));
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().message(), "Path `" + wd().string() + "` exists but is not a directory");
  auto outside = env.run(TieredBlobStore::create(env.config(dir.path(), dir / "tmp")));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "Path `" + dir.path().string() + "` exists but is not a registry");

  close();
  // Shutting down wrote the in-memory blob.
  EXPECT_EQ(text_of(test_support::read_file(wd() / "m")), "in memory");
  auto parent = env.run(TieredBlobStore::create(env.config(dir.path(), dir / "tmp2")));
  ASSERT_TRUE(parent.has_value()) << parent.error().message();
  EXPECT_EQ(text_of(env.run(parent->read_blob("wd/m")).value()), "in memory");
  env.run(parent->shutdown()).release();

  // What was deleted while no store was open is gone for the next one.
  fs::remove(wd() / "m");
  fs::remove(wd() / "f");
  EXPECT_FALSE(env.run(store().exist("m")));
  EXPECT_FALSE(env.run(store().exist("f")));
  EXPECT_TRUE(env.run(store().get_child_files("")).value().empty());
}

TEST_F(TieredTest, AStoreDroppedWithoutShutdownStillWritesItsMemoryBlobs) {
  EXPECT_EQ(write("m", bytes_of("kept")), 4u);
  auto temp = env.run(store().new_temp_blob()).value();
  ASSERT_TRUE(write_all_to(temp, bytes_of("late")).has_value());
  store_.reset();  // the temporary still holds the store
  EXPECT_FALSE(on_disk("m"));
  EXPECT_EQ(env.run(std::move(temp).persist_to_path("late", false)).value(), 4u);
  EXPECT_EQ(text_of(test_support::read_file(wd() / "m")), "kept");
  EXPECT_EQ(text_of(test_support::read_file(wd() / "late")), "late");
}

// The parameter store belongs to the instance: a store that shuts down leaves it serving, so a
// later change of a layer still reaches its readers.
TEST(TieredShutdownTest, TheSharedParameterStoreKeepsRunning) {
  blob_storage::testing::StoreEnv env;
  test_support::TempDir dir("zelto-tiered-params");
  auto file = std::make_shared<configuration::PersistableFileLayer>(
      fs::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
  service_registry::ServiceRegistry registry;
  ASSERT_FALSE(registry.register_inner(configuration::ParameterStore::create(env.executor, {file}, file)));
  auto config = env.config(dir / "wd", dir / "tmp");
  config.registry = registry;
  auto store = env.run(TieredBlobStore::create(std::move(config)));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  env.run(store->shutdown()).release();

  const auto value = configuration::find_parameter(kMaxBlobSizeParameter)->validate_value(types::Value::u64(7));
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(file->set(kMaxBlobSizeParameter, *value, configuration::PersistMode::MemoryOnly).has_value());
  // The layer's change reaches the store's readers through its update listener.
  env.run([]() -> runtime::Task<void> { co_return; }());
  EXPECT_EQ(registry.get<configuration::ParameterStore>()->get<std::uint64_t>(kMaxBlobSizeParameter), 7u);
}

// Spilled blobs take exactly their bytes on disk, as du reports apparent sizes; after shutdown
// every blob is there.
TEST_F(TieredTest, DiskUsageAfterSpillsIsTheSpilledBytes) {
  constexpr std::size_t kBlob = 10 * 1024;
  set_limits(64 * 1024, 100 * 1024);
  for (int i = 0; i < 20; ++i) write("spill-" + std::to_string(i), Bytes(kBlob + i, static_cast<std::uint8_t>(i)));
  std::uint64_t spilled = 0;
  int files = 0;
  for (int i = 0; i < 20; ++i) {
    if (on_disk("spill-" + std::to_string(i))) {
      spilled += kBlob + i;
      ++files;
    }
  }
  // The first nine fit under 100 KiB; every later one is refused.
  EXPECT_EQ(files, 11);
  const auto du = [&] {
    return test_support::run_checked("cd " + test_support::shell_quote(wd().string()) +
                                     " && du -cb --apparent-size spill-* | tail -n 1 | cut -f 1");
  };
  EXPECT_EQ(du(), std::to_string(spilled) + "\n");
  close();
  std::uint64_t all = 0;
  for (int i = 0; i < 20; ++i) all += kBlob + i;
  EXPECT_EQ(du(), std::to_string(all) + "\n");
  EXPECT_EQ(process_aggregate()->total_bytes(), 0u);
}

// Eight threads, each with a store on its own directory, write blobs of mixed sizes against one
// process-wide budget: the total never passes it, every blob reads back whole, and every byte is
// given back at the end (run under TSan in CI).
TEST(TieredConcurrencyTest, EightStoresShareOneMemoryBudget) {
  constexpr std::uint64_t kTotal = 256 * 1024;
  test_support::TempDir dir("zelto-tiered-threads");
  std::atomic<int> over{0};
  std::atomic<int> spilled{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      blob_storage::testing::StoreEnv env;
      auto params = env.registry.get<configuration::ParameterStore>();
      (void)params->set<std::uint64_t>(kMaxBlobSizeParameter, 16 * 1024);
      (void)params->set<std::uint64_t>(kMaxTotalSizeParameter, kTotal);
      const fs::path wd = dir / ("wd" + std::to_string(t));
      auto store = env.run(TieredBlobStore::create(env.config(wd, dir / ("tmp" + std::to_string(t)))));
      if (!store) {
        wrong.fetch_add(1);
        return;
      }
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<Bytes> blobs;
      for (int i = 0; i < 40; ++i) {
        Bytes b(1 + rng() % (20 * 1024), static_cast<std::uint8_t>(t * 40 + i));
        const std::string name = "b" + std::to_string(i);
        if (i % 3 == 2) {
          auto temp = env.run(store->new_temp_blob());
          if (!temp || !write_all_to(*temp, b) || !env.run(std::move(*temp).persist_to_path(name, false))) wrong++;
        } else if (i % 3 == 1) {
          if (!env.run(store->write_all_at(name, b, 0, false))) wrong++;
        } else if (!env.run(store->write_all(name, std::make_unique<CursorReader>(b), false))) {
          wrong++;
        }
        if (process_aggregate()->total_bytes() > kTotal) over++;
        if (fs::exists(wd / name)) spilled++;
        blobs.push_back(std::move(b));
      }
      for (int i = 0; i < 40; ++i) {
        auto got = env.run(store->read_blob("b" + std::to_string(i)));
        if (!got || *got != blobs[static_cast<std::size_t>(i)]) wrong++;
      }
      env.run(store->shutdown()).release();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(over.load(), 0);
  EXPECT_GT(spilled.load(), 0);
  EXPECT_EQ(process_aggregate()->total_bytes(), 0u);
}

// The child of the crash test: writes blobs with `sync_data` in every way the store offers, some
// of them in memory first, reports it and waits to be killed (at most 60 s).
TEST(TieredCrashChild, SyncsAndWaits) {
  const char* root = std::getenv("ZELTO_TIERED_CRASH_DIR");
  if (root == nullptr) GTEST_SKIP() << "run by the crash test only";
  blob_storage::testing::StoreEnv env;
  const fs::path dir(root);
  auto store = env.run(TieredBlobStore::create(env.config(dir / "wd", dir / "tmp"))).value();
  const auto run = [&](auto task) { ASSERT_TRUE(env.run(std::move(task)).has_value()); };
  run(store.create_dir_all("d"));
  run(store.write_all("d/whole", std::make_unique<CursorReader>(bytes_of("memory first")), false));
  run(store.write_all("d/whole", std::make_unique<CursorReader>(bytes_of("whole and synced")), true));
  const auto head = bytes_of("head ");
  const auto tail = bytes_of("and tail");
  run(store.write_all_at("at", head, 0, false));
  run(store.write_all_at("at", tail, head.size(), true));
  auto temp = env.run(store.new_temp_blob()).value();
  ASSERT_TRUE(write_all_to(temp, bytes_of("temporary, persisted")).has_value());
  ASSERT_TRUE(temp.in_memory());
  run(std::move(temp).persist_to_path("d/temp", true));
  run(store.write_all("volatile", std::make_unique<CursorReader>(bytes_of("memory only")), false));
  test_support::write_file(dir / "progress", "1");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(TieredCrashTest, BlobsWrittenWithSyncDataSurviveAKill) {
  test_support::TempDir dir("zelto-tiered-crash");
  test_support::kill_child_after_writes("TieredCrashChild.SyncsAndWaits", "ZELTO_TIERED_CRASH_DIR=" + dir.path().string(),
                                        dir / "progress", 1);
  if (::testing::Test::HasFatalFailure()) return;
  blob_storage::testing::StoreEnv env;
  auto store = env.run(TieredBlobStore::create(env.config(dir / "wd", dir / "tmp")));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(text_of(env.run(store->read_blob("d/whole")).value()), "whole and synced");
  EXPECT_EQ(text_of(env.run(store->read_blob("at")).value()), "head and tail");
  EXPECT_EQ(text_of(env.run(store->read_blob("d/temp")).value()), "temporary, persisted");
  // Without `sync_data` nothing promised the bytes a place on disk.
  EXPECT_FALSE(env.run(store->exist("volatile")));
  env.run(store->shutdown()).release();
}

}  // namespace
}  // namespace zelto::blob_storage::tiered
