#include "fs/disk_usage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::fs {
namespace {

void write_file(const std::filesystem::path& p, std::size_t n) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

class DiskUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root_ / "zelto_store" / "db.sql", 100);
    write_file(root_ / "zelto_auth" / "key", 7);
    std::filesystem::create_directory_symlink(root_ / "zelto_store", root_ / "link");
  }
  std::size_t depth() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& c : root_) ++n;
    return n - 1;
  }
  test_support::TempDir dir_{"zelto-fs"};
  std::filesystem::path root_ = dir_.path() / "inst";
};

TEST_F(DiskUsageTest, TreeSizesMatchFind) {
  auto tree = new_from_path(root_, depth());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->path, "inst");
  // find reports each entry's own length without following links; a directory's size is the sum.
  const std::string total = test_support::run_checked("find " + test_support::shell_quote(root_.string()) +
                                                      " -printf '%s\\n' | awk '{s+=$1} END {print s}'");
  EXPECT_EQ(std::to_string(tree->size_in_bytes) + "\n", total);
  const auto* link = get_sub_tree(*tree, FsComponent::Root);
  ASSERT_NE(link, nullptr);
  bool saw_link = false;
  for (const auto& c : *tree->children) {
    if (c.path != "inst/link") continue;
    saw_link = true;
    EXPECT_EQ(c.fs_type, DiskUsageChildType::SymLink);
    EXPECT_FALSE(c.children.has_value());
  }
  EXPECT_TRUE(saw_link);
  const auto* db = get_sub_tree(*tree, FsComponent::StoreDb);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->path, "inst/zelto_store/db.sql");
  EXPECT_EQ(db->size_in_bytes, 100u);
  EXPECT_EQ(get_sub_tree(*tree, FsComponent::Replication), nullptr);
}

TEST(FsComponent, FromPathComponents) {
  const std::vector<std::pair<std::string, std::optional<FsComponent>>> cases = {
      {"a/zelto_store", FsComponent::Store},         {"a/zelto_auth", FsComponent::Auth},
      {"zelto_replication", FsComponent::Replication}, {"a/zelto_attachments", FsComponent::Attachments},
      {"a/zelto_store/db.sql", FsComponent::StoreDb}, {"zelto_store/db.sql-wal", FsComponent::StoreDbWal},
      {"a/zelto_store/db.sql-shm", FsComponent::StoreDbShm}, {"a/other/db.sql", std::nullopt},
      {"db.sql", std::nullopt},                       {"a/zelto_tempfile", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [path, want] : cases) EXPECT_EQ(from_path_components(path), want) << path;
}

TEST_F(DiskUsageTest, ReceiversAreHeldWeaklyAndCalledOnChange) {
  DiskUsageMonitor monitor(root_);
  std::vector<std::uint64_t> seen;
  auto receiver = std::make_shared<DiskUsageMonitor::Receiver>([&](const DiskUsageChild& t) { seen.push_back(t.size_in_bytes); });
  auto kept = monitor.monitor_path(FsComponent::StoreDb, receiver);
  ASSERT_TRUE(kept.has_value());
  receiver.reset();
  monitor.walk_and_notify();
  monitor.walk_and_notify();  // unchanged: not called again
  write_file(root_ / "zelto_store" / "db.sql", 150);
  monitor.walk_and_notify();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{100, 150}));

  kept->reset();  // the registration ends with the caller's reference
  write_file(root_ / "zelto_store" / "db.sql", 10);
  monitor.walk_and_notify();
  EXPECT_EQ(seen.size(), 2u);

  monitor.shutdown();
  auto refused = monitor.monitor_path(FsComponent::Root, std::make_shared<DiskUsageMonitor::Receiver>());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::MonitoringStopped);
}

}  // namespace
}  // namespace zelto::fs
