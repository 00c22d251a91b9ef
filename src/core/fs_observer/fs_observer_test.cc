/*
 * Checks which disk is chosen for a path, which keys one usage tree publishes, and how the
 * observer's registration follows its parameter. The first two tests call guess_disk and publish
 * directly. The last one triggers a real monitor by hand with walk_and_notify and reads what
 * reached the recording sender. It writes a file of another size in each phase, so a figure left
 * from an earlier phase cannot pass for a new one.
 */
#include "core/fs_observer/fs_observer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "test_support/temp_dir.h"
#include "time/backend.h"

namespace zelto::core::fs_observer {
namespace {

class RecordingSender final : public ::zelto::system_info::SystemInfoSender {
 public:
  void send(std::string_view key, types::Value value) override {
    std::lock_guard lk(mu);
    // The value must be an unsigned 64-bit number, as the result is dereferenced as it is; a key
    // sent twice keeps its last value.
    sent[std::string(key)] = *value.if_u64();
  }
  std::map<std::string, std::uint64_t> take() {
    std::lock_guard lk(mu);
    // Reading also empties the map, so the next take shows just what was sent in between.
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::map<std::string, std::uint64_t> sent;
};

void write_file(const std::filesystem::path& p, std::size_t n) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(GuessDisk, LongestMountPointByWholeComponents) {
  const std::vector<Disk> disks = {{"/", 1, 0}, {"/data", 2, 0}, {"/data/zel", 3, 0}, {"/data", 4, 0}};
  // As plain text "/data/zel" also leads "/data/zelto/x", but the component "zel" is not "zelto",
  // so the two "/data" entries are left to tie.
  EXPECT_EQ(guess_disk(disks, "/data/zelto/x")->total_space, 4u);  // the later of two equal ones
  EXPECT_EQ(guess_disk(disks, "/data/zel/x")->total_space, 3u);
  EXPECT_EQ(guess_disk(disks, "/database")->total_space, 1u);  // "/data" is no leading component
  EXPECT_FALSE(guess_disk({{"/data", 2, 0}}, "/other").has_value());
  EXPECT_FALSE(guess_disk({}, "/").has_value());
}

TEST(Publish, KeysOfThePartsPresent) {
  test_support::TempDir dir("zelto-fs-observer");
  const auto root = dir.path() / "inst";
  write_file(root / "zelto_store" / "db.sql", 100);
  write_file(root / "zelto_store" / "db.sql-wal", 30);
  write_file(root / "zelto_store" / "other", 5);
  write_file(root / "zelto_auth" / "key", 7);
  write_file(root / "db.sql", 1000);  // not inside the store directory: not reported
  std::filesystem::create_directories(root / "zelto_attachments");

  // Iterating an absolute path yields the root "/" as an element too: "/tmp/d/inst" gives four,
  // and depth - 1 passes three, the number of names below the root.
  std::size_t depth = 0;
  for ([[maybe_unused]] const auto& c : root) ++depth;
  auto tree = fs::new_from_path(root, depth - 1);
  ASSERT_TRUE(tree.has_value());
  RecordingSender sender;
  publish(*tree, root, sender);
  auto sent = sender.take();
  EXPECT_EQ(sent.at("fs_usage_total"), tree->size_in_bytes);
  EXPECT_EQ(sent.at("fs_usage_store_db_sql"), 100u);
  EXPECT_EQ(sent.at("fs_usage_store_db_sql_wal"), 30u);
  EXPECT_EQ(sent.at("fs_usage_store"), fs::get_sub_tree(*tree, fs::FsComponent::Store)->size_in_bytes);
  EXPECT_EQ(sent.at("fs_usage_auth"), fs::get_sub_tree(*tree, fs::FsComponent::Auth)->size_in_bytes);
  // Presence decides, not content: the empty attachments directory has its key, while the parts
  // that were not created have none.
  EXPECT_TRUE(sent.contains("fs_usage_attachment"));
  for (const char* absent : {"fs_usage_replication", "fs_usage_store_db_sql_shm"}) EXPECT_FALSE(sent.contains(absent));
  // The device holding the temporary directory, as df sees it.
  ASSERT_TRUE(sent.contains("fs_device_total"));
  EXPECT_GT(sent.at("fs_device_total"), 0u);
  EXPECT_LE(sent.at("fs_device_available"), sent.at("fs_device_total"));

  ::zelto::system_info::NoopSystemInfoSender noop;
  publish(*tree, root, noop);  // sends nothing and does not fail
}

TEST(FsObserver, FollowsTheParameter) {
  backend_sqlite3::testing::Instance instance;
  test_support::TempDir dir("zelto-fs-observer");
  write_file(dir.path() / "zelto_store" / "db.sql", 10);
  auto monitor = std::make_shared<fs::DiskUsageMonitor>(dir.path());
  auto sender = std::make_shared<RecordingSender>();

  auto observer = instance.run([&]() -> runtime::Task<FsObserver> {
    co_return FsObserver::create(monitor, instance.registry(), dir.path(), sender);
  }());
  // The test has not set the parameter yet, so this is its default, applied before create
  // returned.
  EXPECT_TRUE(observer.is_enabled());
  monitor->walk_and_notify();
  EXPECT_EQ(sender->take().at("fs_usage_store_db_sql"), 10u);

  const auto wait_until = [&](bool enabled) {
    // The watcher task applies a change some time after set returns, so this polls up to 500 times
    // at 2 ms, about one second, and then reads the state once more.
    for (int i = 0; i < 500 && observer.is_enabled() != enabled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return observer.is_enabled() == enabled;
  };
  instance.set<bool>("device_disk_observer_is_enabled", false);
  // Without this wait the walk below could still reach the old registration and send figures.
  ASSERT_TRUE(wait_until(false));
  write_file(dir.path() / "zelto_store" / "db.sql", 20);
  monitor->walk_and_notify();
  EXPECT_TRUE(sender->take().empty());

  instance.set<bool>("device_disk_observer_is_enabled", true);
  ASSERT_TRUE(wait_until(true));
  write_file(dir.path() / "zelto_store" / "db.sql", 30);
  monitor->walk_and_notify();
  EXPECT_EQ(sender->take().at("fs_usage_store_db_sql"), 30u);

  // After the monitor's shutdown a registration is refused and the observer stays disabled.
  monitor->shutdown();
  // Going through false first makes the later true a change, which the watcher has to act on.
  instance.set<bool>("device_disk_observer_is_enabled", false);
  ASSERT_TRUE(wait_until(false));
  instance.set<bool>("device_disk_observer_is_enabled", true);
  // A refused registration changes nothing that could be polled for, so the watcher gets a fixed
  // time to try.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(observer.is_enabled());
}

}  // namespace
}  // namespace zelto::core::fs_observer
