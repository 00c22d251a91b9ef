/*
 * Checks disk usage measurement on real files in a temporary directory, against what find, du and
 * a Python CBOR decoder report for the same files. The fixture lays down a small tree, which tests
 * measure directly with new_from_path or through a DiskUsageMonitor. Receivers are driven in two
 * ways: by calling walk_and_notify by hand, and by the monitor's own task, whose pauses run on
 * virtual time. Tests rewrite files between walks, so the order of write, registration and walk
 * decides which sizes a receiver sees.
 */
#include "fs/disk_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::fs {
namespace {

// Opening the stream truncates, so a second call on the same path replaces the file and can shrink
// it, as from 150 bytes to 10. The temporary stream closes at the end of its statement, so the new
// length is in place before the next walk.
void write_file(const std::filesystem::path& p, std::size_t n) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

class DiskUsageTest : public ::testing::Test {
 protected:
  // Makes no zelto_replication, zelto_attachments, WAL or shm entry; tests rely on those parts
  // being absent until they create them. The symlink points at a directory, so a walk that
  // followed it would count zelto_store twice.
  void SetUp() override {
    write_file(root_ / "zelto_store" / "db.sql", 100);
    write_file(root_ / "zelto_auth" / "key", 7);
    std::filesystem::create_directory_symlink(root_ / "zelto_store", root_ / "link");
  }
  // Index of the last component of root_, which new_from_path takes as its base depth. For
  // "/tmp/t/inst" the path iterates as "/", "tmp", "t", "inst", so n is 4 and the result 3. The
  // subtraction cannot wrap because root_ ends in "inst".
  std::size_t depth() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& c : root_) ++n;
    return n - 1;
  }
  // Must stay declared before root_, whose initialiser reads dir_.path(); members are initialised
  // in declaration order.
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
  // The newline is added because awk's print ends its line with one and the output is compared
  // whole.
  EXPECT_EQ(std::to_string(tree->size_in_bytes) + "\n", total);
  // This is the node for the root itself; the symlink is looked up by its path in the loop below.
  const auto* link = get_sub_tree(*tree, FsComponent::Root);
  ASSERT_NE(link, nullptr);
  // Without this flag the loop would pass silently if the link were missing from the children.
  bool saw_link = false;
  for (const auto& c : *tree->children) {
    if (c.path != "inst/link") continue;
    saw_link = true;
    EXPECT_EQ(c.fs_type, DiskUsageChildType::SymLink);
    // A link to a directory is still a leaf: its children are absent, not an empty list.
    EXPECT_FALSE(c.children.has_value());
  }
  EXPECT_TRUE(saw_link);
  const auto* db = get_sub_tree(*tree, FsComponent::StoreDb);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->path, "inst/zelto_store/db.sql");
  EXPECT_EQ(db->size_in_bytes, 100u);
  // The fixture never creates this directory, and a part that is not in the tree gives null.
  EXPECT_EQ(get_sub_tree(*tree, FsComponent::Replication), nullptr);
}

TEST(FsComponent, FromPathComponents) {
  // Leading components do not matter, but the database files count only directly under
  // zelto_store: "a/other/db.sql" and a bare "db.sql" name no part.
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
  // The returned handle shares ownership of the receiver, so it alone keeps the registration alive
  // once the local pointer is reset.
  auto kept = monitor.monitor_path(FsComponent::StoreDb, receiver);
  ASSERT_TRUE(kept.has_value());
  receiver.reset();
  monitor.walk_and_notify();
  monitor.walk_and_notify();  // unchanged: not called again
  write_file(root_ / "zelto_store" / "db.sql", 150);
  monitor.walk_and_notify();
  // Three walks but two calls: the first walk reports 100, the second finds nothing new, the third
  // reports 150.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{100, 150}));

  kept->reset();  // the registration ends with the caller's reference
  write_file(root_ / "zelto_store" / "db.sql", 10);
  monitor.walk_and_notify();
  // The file went from 150 to 10 bytes, a change that a live receiver would have been told about,
  // so a count still at 2 shows the registration is gone.
  EXPECT_EQ(seen.size(), 2u);

  monitor.shutdown();
  // An empty receiver is enough here, since registration is refused after the shutdown.
  auto refused = monitor.monitor_path(FsComponent::Root, std::make_shared<DiskUsageMonitor::Receiver>());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::MonitoringStopped);
}

std::uint64_t du_apparent(const std::filesystem::path& p) {
  // With -s, du prints one line, the byte total, a tab and the path; the number is cut off at the
  // tab. The total includes the lengths of the directories themselves.
  const std::string out = test_support::run_checked("du -sb --apparent-size " + test_support::shell_quote(p.string()));
  return std::stoull(out.substr(0, out.find('\t')));
}

TEST_F(DiskUsageTest, EachPartMeasuresWhatDuMeasures) {
  // 4113 bytes, deliberately no multiple of 4096, so counting allocated blocks instead of file
  // lengths would give another number.
  write_file(root_ / "zelto_store" / "db.sql-wal", 4096 + 17);
  // Two directories below the part, so its size is right only if the walk descends and adds the
  // lengths of "a" and "b" too.
  write_file(root_ / "zelto_attachments" / "a" / "b" / "blob", 3000);
  std::filesystem::create_directories(root_ / "zelto_replication");  // empty: its own length only
  DiskUsageMonitor monitor(root_);
  struct Case {
    FsComponent part;
    std::filesystem::path where;
  };
  const Case cases[] = {{FsComponent::Root, root_},
                        {FsComponent::Store, root_ / "zelto_store"},
                        {FsComponent::Auth, root_ / "zelto_auth"},
                        {FsComponent::Replication, root_ / "zelto_replication"},
                        {FsComponent::Attachments, root_ / "zelto_attachments"},
                        {FsComponent::StoreDb, root_ / "zelto_store" / "db.sql"},
                        {FsComponent::StoreDbWal, root_ / "zelto_store" / "db.sql-wal"}};
  // Taken once before the loop; nothing is written until the loop ends, so each part measured
  // later can equal its node in this tree.
  auto whole = monitor.immediate_fs_repr(FsComponent::Root);
  ASSERT_TRUE(whole.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where.string());
    auto part = monitor.immediate_fs_repr(c.part);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->size_in_bytes, du_apparent(c.where));
    // The part measured alone is the part found in the whole tree.
    const auto* inside = get_sub_tree(*whole, c.part);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(*inside, *part);
  }
  const auto* replication = get_sub_tree(*whole, FsComponent::Replication);
  // An empty directory has a children list with nothing in it, which sets it apart from a file or
  // link, where the list is absent.
  ASSERT_TRUE(replication->children.has_value());
  EXPECT_TRUE(replication->children->empty());
  // A part that does not exist yet cannot be measured; the shutdown does not stop measuring.
  auto shm = monitor.immediate_fs_repr(FsComponent::StoreDbShm);
  ASSERT_FALSE(shm.has_value());
  EXPECT_EQ(shm.error(), Error::InternalError);
  monitor.shutdown();
  EXPECT_TRUE(monitor.immediate_fs_repr(FsComponent::StoreDb).has_value());
}

TEST(DiskUsagePaths, BaseDepthCountsTheRootAndSkipsDotComponents) {
  // Depth 3 drops "/", "a" and "b"; the root directory counts as a component.
  EXPECT_EQ(relative_path("/a/b/inst/zelto_store/db.sql", 3), "inst/zelto_store/db.sql");
  // If "." were counted, index 3 would be "b" and the result "b/inst".
  EXPECT_EQ(relative_path("/a/./b/inst", 3), "inst");
  EXPECT_EQ(relative_path("inst", 0), "inst");
  // An absolute directory three names below the root: the monitor names its nodes from "inst".
  test_support::TempDir dir{"zelto-fs-depth"};
  write_file(dir.path() / "zelto_store" / "db.sql", 1);
  DiskUsageMonitor monitor(dir.path());
  auto db = monitor.immediate_fs_repr(FsComponent::StoreDb);
  ASSERT_TRUE(db.has_value());
  // The first component is the monitored directory's own name, however deep the temporary
  // directory lies.
  EXPECT_EQ(db->path, (std::filesystem::path(dir.path().filename()) / "zelto_store" / "db.sql").string());
}

TEST_F(DiskUsageTest, SerialisedTreeIsTheFourEntryMapAnotherDecoderReads) {
  auto tree = new_from_path(root_, depth());
  ASSERT_TRUE(tree.has_value());
  const std::string script = R"(
import sys, cbor2
raw = bytes.fromhex(sys.argv[1])
tree = cbor2.loads(raw)
# Shortest forms throughout: encoding the decoded tree again gives the same bytes.
assert cbor2.dumps(tree) == raw, "not in shortest form"
def check(node, depth):
    assert list(node.keys()) == ["fs_type", "path", "size_in_bytes", "children"], list(node.keys())
    kind = node["fs_type"]
    assert kind in ("Directory", "File", "SymLink"), kind
    if kind == "Directory":
        assert isinstance(node["children"], list)
        own = node["size_in_bytes"] - sum(c["size_in_bytes"] for c in node["children"])
        assert own >= 0
        for c in node["children"]:
            assert c["path"].startswith(node["path"] + "/")
            check(c, depth + 1)
    else:
        assert node["children"] is None, node
        print(kind, node["path"], node["size_in_bytes"])
check(tree, 0)
)";
  // The script gets the bytes as hex in its first argument and prints one line per file or link,
  // which the checks below search for.
  const std::string out = test_support::run_python(script, test_support::hex(to_cbor(*tree)));
  EXPECT_NE(out.find("File inst/zelto_store/db.sql 100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("File inst/zelto_auth/key 7\n"), std::string::npos) << out;
  // A symlink's own size is the length of its target text, here the full path of zelto_store.
  const auto target_length = (root_ / "zelto_store").string().size();
  EXPECT_NE(out.find("SymLink inst/link " + std::to_string(target_length) + "\n"), std::string::npos) << out;
  // A file node alone: four entries, the last null.
  DiskUsageChild file{DiskUsageChildType::File, "x", 24, std::nullopt};
  // 24 is the smallest integer that needs a second CBOR byte, hence "1818"; 23 would be the single
  // byte "17".
  EXPECT_EQ(test_support::hex(to_cbor(file)),
            "a4"
            "676673" "5f74797065" "6446696c65"          // "fs_type": "File"
            "6470617468" "6178"                          // "path": "x"
            "6d73697a655f696e5f6279746573" "1818"        // "size_in_bytes": 24
            "686368696c6472656e" "f6");                  // "children": null
}

TEST(DiskUsageMonitorPause, FollowsTheIntervalOrFiftyTimesTheLastWalk) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::uint64_t interval_ms;
    time::Duration last_walk;
    time::Duration pause;
  };
  // With interval 0, a 10 ms walk gives 50 * 10 = 500 ms, raised to the one second minimum, while
  // 100 ms gives 5 s. A set interval wins whatever the walk took, and the longest duration stays
  // at the maximum instead of overflowing.
  const Case cases[] = {
      {0, milliseconds(10), seconds(1)},        {0, milliseconds(100), seconds(5)},
      {0, time::Duration::zero(), seconds(1)},  {250, seconds(9), milliseconds(250)},
      {0, time::Duration::max(), time::Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor_pause(c.interval_ms, c.last_walk), c.pause) << c.interval_ms << " " << c.last_walk.count();
  }
  // Cast to a signed 64-bit count, this value would be -1 ms, which the comparison would catch.
  EXPECT_GT(monitor_pause(~std::uint64_t{0}, {}), seconds(1)) << "a huge interval does not wrap";
}

TEST_F(DiskUsageTest, TheMonitorTaskWalksAfterEachPauseAndOnlyWhileSomeoneListens) {
  time::VirtualTime vt;
  auto [tx, rx] = runtime::watch::channel(configuration::Milliseconds{200});
  std::atomic<int> calls{0};
  std::vector<std::uint64_t> sizes;  // written on the monitor task, read here after it ran
  auto receiver = std::make_shared<DiskUsageMonitor::Receiver>([&](const DiskUsageChild& t) {
    sizes.push_back(t.size_in_bytes);
    ++calls;
  });
  DiskUsageMonitor monitor(root_, rx, utils::TaskExecutor(vt.handle()));
  // The walk runs on the blocking pool: after each pause, wait (bounded) for its result to come
  // back to the task.
  auto pause_then_settle = [&](time::Duration d, int want) {
    vt.advance(d);
    // Real time is spent only when no task was ready, 1 ms a round, so a walk that never reports
    // ends the wait after about two seconds.
    for (int i = 0; i < 2000 && calls.load() < want; ++i) {
      if (vt.run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more run after the count is reached, so that a surplus call already due shows up in the
    // checks.
    vt.run_until_idle();
  };
  // Lets the task reach its first pause before the clock moves; time advanced earlier would not
  // count towards that pause.
  vt.run_until_idle();
  pause_then_settle(std::chrono::milliseconds(200), 0);  // nobody registered: no walk
  auto kept = monitor.monitor_path(FsComponent::StoreDb, receiver);
  ASSERT_TRUE(kept.has_value());
  pause_then_settle(std::chrono::milliseconds(200), 1);
  EXPECT_EQ(calls.load(), 1);
  write_file(root_ / "zelto_store" / "db.sql", 150);
  pause_then_settle(std::chrono::milliseconds(200), 2);
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{100, 150}));
  // A second registration for the part replaces the first.
  int second = 0;
  // The first handle is still held, so its receiver falls silent because it was replaced, not
  // because it expired. The new handle must be held as well, or this registration would end at
  // once.
  auto other = monitor.monitor_path(FsComponent::StoreDb, std::make_shared<DiskUsageMonitor::Receiver>(
                                                               [&](const DiskUsageChild&) { ++second; }));
  ASSERT_TRUE(other.has_value());
  write_file(root_ / "zelto_store" / "db.sql", 3);
  // The helper above waits on calls, which should no longer move, so this loop watches second and
  // advances the clock itself.
  for (int i = 0; i < 2000 && second == 0; ++i) {
    vt.advance(std::chrono::milliseconds(200));
    if (vt.run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop may pass several pauses, but the size changed once, to 3 bytes, so one call is
  // expected.
  EXPECT_EQ(second, 1);
  EXPECT_EQ(calls.load(), 2);
  monitor.shutdown();
  // Gives the task a chance to act on the shutdown while the locals captured by the receivers
  // still exist.
  vt.run_until_idle();
}

}  // namespace
}  // namespace zelto::fs
