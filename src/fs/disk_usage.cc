/*
 * Measures a directory as a tree of sizes, finds the well-known parts in that tree, and calls the
 * receivers of the parts that changed. A walk starts in run_monitor, which hands it to the
 * blocking pool, or in walk_and_notify on the caller's thread; either way State::walk builds the
 * tree and State::notify compares it with the previous one, then stores it. The monitor, its task
 * and the walk jobs share State by pointer, so a running walk keeps it alive. Where both of its
 * mutexes are needed, walk_mu is taken before mu.
 */
#include "fs/disk_usage.h"

#include <sys/stat.h>

#include <limits>

#include "cbor/writer.h"
#include "logging/log.h"
#include "text_utils/utf8.h"
#include "time/backend.h"
#include "utils/task_executor.h"

namespace zelto::fs {

namespace {

constexpr std::string_view kTarget = "zelto_fs";
constexpr std::string_view kTaskName = "disk_usage_monitor";

bool is_text(const std::string& s) {
  return text_utils::is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Recurses depth first: a directory's size starts at its own st_size and grows by each finished
// child's total. A directory of 4096 bytes holding files of 100 and 200 bytes gives 4396.
std::expected<DiskUsageChild, Error> node(const std::filesystem::path& path, const struct stat& st, std::size_t base_depth) {
  DiskUsageChild n;
  n.path = relative_path(path, base_depth);
  if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
    n.fs_type = S_ISLNK(st.st_mode) ? DiskUsageChildType::SymLink : DiskUsageChildType::File;
    n.size_in_bytes = static_cast<std::uint64_t>(st.st_size);
    return n;
  }
  // Sockets, pipes and devices end here. Below the top the parent leaves them out; at the top the
  // caller gets this error.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::UnknownFileType);
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return std::unexpected(Error::InternalError);
  n.fs_type = DiskUsageChildType::Directory;
  n.size_in_bytes = static_cast<std::uint64_t>(st.st_size);
  // Set even when nothing is listed, so an empty directory has an empty list and only files and
  // links have none.
  n.children.emplace();
  // A listing that breaks off midway reports through ec instead of throwing, and the entries read
  // so far still count as a success.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A node's path is text: a name that is not UTF-8 cannot be told to the host, so it is left out.
    if (!is_text(it->path().filename().string())) continue;
    struct stat child_st{};
    if (::lstat(it->path().c_str(), &child_st) != 0) continue;
    auto child = node(it->path(), child_st, base_depth);
    if (!child) continue;  // vanished, unreadable or of another kind: left out
    n.size_in_bytes += child->size_in_bytes;
    n.children->push_back(std::move(*child));
  }
  return n;
}

void write_node(cbor::Writer& w, const DiskUsageChild& n) {
  // The header promises four pairs, so both ways out must write four: a leaf returns early, but
  // only after null as its fourth value.
  w.map(4);
  w.text("fs_type");
  w.text(fs_type_name(n.fs_type));
  w.text("path");
  w.text(n.path);
  w.text("size_in_bytes");
  w.u64(n.size_in_bytes);
  w.text("children");
  if (!n.children) {
    w.null();
    return;
  }
  w.array(n.children->size());
  for (const auto& child : *n.children) write_node(w, child);
}

// Leaves the last component uncounted so that it becomes the root node's path: "/data/app" splits
// into "/", "data" and "app" and gives 2.
std::size_t base_depth_of(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& c : dir) ++n;
  return n > 0 ? n - 1 : 0;
}

}  // namespace

// What the monitor and its task share: the directory, the receivers and the previous walk.
struct DiskUsageMonitor::State {
  std::filesystem::path working_dir;
  std::size_t base_depth = 0;

  std::mutex mu;  // the receivers; held only to read, copy or insert one
  bool stopped = false;
  // An entry outlives its receiver; notify then finds an expired pointer and calls nobody.
  std::map<FsComponent, std::weak_ptr<Receiver>> receivers;

  std::mutex walk_mu;  // one comparison with the previous walk at a time
  // Guarded by walk_mu. Empty until the first notify, which therefore reports each part it finds.
  std::optional<DiskUsageChild> previous;

  bool anyone_registered() {
    std::lock_guard lk(mu);
    return !receivers.empty();
  }

  // Needs no lock: it reads only the two fields that are set during construction and left alone
  // afterwards.
  std::expected<DiskUsageChild, Error> walk() const {
    auto tree = new_from_path(working_dir, base_depth);
    if (!tree) ZLOG_WARN(kTarget, "unable to compute disk usage", logging::field("working_dir", working_dir.string()));
    return tree;
  }

  // Calls the receiver of every part whose sub-tree differs from the previous walk's.
  void notify(DiskUsageChild tree) {
    std::lock_guard walk_lock(walk_mu);
    for (FsComponent c : kAllComponents) {
      const DiskUsageChild* now = get_sub_tree(tree, c);
      // A part that vanished is not reported, but the stored tree then lacks it, so its return
      // counts as a change.
      if (now == nullptr) continue;
      if (previous) {
        const DiskUsageChild* before = get_sub_tree(*previous, c);
        // Compares whole sub-trees, children in listing order, so a changed order alone also
        // counts as a difference.
        if (before != nullptr && *before == *now) continue;
      }
      // The owning copy keeps the receiver alive during the call, and mu is free again by then, so
      // a receiver may call monitor_path. It must not call walk_and_notify, because walk_mu is
      // still held.
      std::shared_ptr<Receiver> receiver;
      {
        std::lock_guard lk(mu);
        auto it = receivers.find(c);
        if (it != receivers.end()) receiver = it->second.lock();
      }
      if (receiver) (*receiver)(*now);
    }
    // Comes last because now points into tree. Changes nobody was registered for are stored too,
    // so a later receiver hears only of the next one.
    previous = std::move(tree);
  }
};

namespace {

// The parameters are taken by value because the coroutine outlives the call that creates it.
runtime::Task<void> run_monitor(std::shared_ptr<DiskUsageMonitor::State> state,
                                runtime::watch::Receiver<configuration::Milliseconds> interval,
                                utils::TaskExecutor executor) {
  ZLOG_DEBUG(kTarget, "beginning disk usage monitor task");
  time::Duration last_walk{0};
  for (;;) {
    // Copies the count out, so the borrow ends before the task suspends.
    const std::uint64_t ms = interval.borrow()->count;
    (void)co_await time::delay_for(monitor_pause(ms, last_walk)).wait();
    if (!state->anyone_registered()) continue;
    const auto start = time::Instant::now();
    // The walk reads the whole directory with synchronous calls: on the blocking pool, so that
    // the runtime's workers keep serving other tasks meanwhile.
    auto job = executor.spawn_blocking("disk_usage_walk", [walker = state] { return walker->walk(); });
    // Two results are nested: the outer tells whether the job ran, the inner whether the directory
    // could be read.
    auto walked = co_await job.join();
    if (!walked) co_return;  // the blocking pool refuses work: the runtime is shutting down
    // A failed walk leaves the pause as the last whole walk set it.
    if (!*walked) continue;
    // Counted from before the spawn, so waiting for a pool thread also lengthens a pause derived
    // from the walk.
    last_walk = time::Instant::now() - start;
    state->notify(std::move(**walked));
  }
}

}  // namespace

std::string_view fs_type_name(DiskUsageChildType t) noexcept {
  switch (t) {
    case DiskUsageChildType::Directory: return "Directory";
    case DiskUsageChildType::File: return "File";
    case DiskUsageChildType::SymLink: return "SymLink";
  }
  return "Directory";
}

std::vector<std::uint8_t> to_cbor(const DiskUsageChild& node) {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  write_node(w, node);
  return out;
}

// With a base depth of 2, "/data/app/zelto_store" loses "/" and "data" and becomes
// "app/zelto_store". A path with no components beyond the base gives an empty string.
std::string relative_path(const std::filesystem::path& path, std::size_t base_depth) {
  std::filesystem::path out;
  std::size_t skipped = 0;
  for (const auto& c : path) {
    if (c == ".") continue;
    if (skipped < base_depth) {
      ++skipped;
      continue;
    }
    out /= c;
  }
  return out.string();
}

std::filesystem::path relative_path(FsComponent c) {
  switch (c) {
    case FsComponent::Root: return {};
    case FsComponent::Store: return "zelto_store";
    case FsComponent::Auth: return "zelto_auth";
    case FsComponent::Replication: return "zelto_replication";
    case FsComponent::Attachments: return "zelto_attachments";
    case FsComponent::StoreDb: return std::filesystem::path("zelto_store") / "db.sql";
    case FsComponent::StoreDbWal: return std::filesystem::path("zelto_store") / "db.sql-wal";
    case FsComponent::StoreDbShm: return std::filesystem::path("zelto_store") / "db.sql-shm";
  }
  return {};
}

std::optional<FsComponent> from_path_components(const std::filesystem::path& path) {
  const std::string last = path.filename().string();
  const std::string parent = path.has_parent_path() ? path.parent_path().filename().string() : std::string();
  if (last == "zelto_store") return FsComponent::Store;
  if (last == "zelto_auth") return FsComponent::Auth;
  if (last == "zelto_replication") return FsComponent::Replication;
  if (last == "zelto_attachments") return FsComponent::Attachments;
  // The directory names above match under any parent; the database files count only directly
  // inside zelto_store.
  if (parent != "zelto_store") return std::nullopt;
  if (last == "db.sql") return FsComponent::StoreDb;
  if (last == "db.sql-wal") return FsComponent::StoreDbWal;
  if (last == "db.sql-shm") return FsComponent::StoreDbShm;
  return std::nullopt;
}

std::expected<DiskUsageChild, Error> new_from_path(const std::filesystem::path& path, std::size_t base_depth) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::InternalError);
  return node(path, st, base_depth);
}

// Goes down one level a step, following the child whose path leads to the wanted one. The result
// points into tree and is valid only as long as tree is unchanged.
const DiskUsageChild* get_sub_tree(const DiskUsageChild& tree, FsComponent c) {
  if (c == FsComponent::Root) return &tree;
  const std::string want = (std::filesystem::path(tree.path) / relative_path(c)).string();
  const DiskUsageChild* at = &tree;
  for (;;) {
    if (at->path == want) return at;
    if (!at->children) return nullptr;
    const DiskUsageChild* next = nullptr;
    for (const auto& child : *at->children) {
      // The added separator makes the prefix end at a whole name, so "zelto_store/db.sql" is not
      // taken for a parent of "zelto_store/db.sql-wal".
      if (want == child.path || want.starts_with(child.path + "/")) next = &child;
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
}

time::Duration monitor_pause(std::uint64_t interval_ms, time::Duration last_walk) noexcept {
  if (interval_ms != 0) {
    // The largest millisecond count that still fits a signed 64-bit integer after multiplication
    // by 1,000,000.
    constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(interval_ms, kMaxMs)));
  }
  const auto walk = last_walk.count() < 0 ? 0 : last_walk.count();
  constexpr auto kMax = std::numeric_limits<time::Duration::rep>::max();
  // Dividing the limit first tests for overflow without causing it. A walk of 200 ms gives 10 s;
  // one of 5 ms gives 250 ms, which the next line raises to a second.
  const time::Duration scaled(walk > kMax / 50 ? kMax : walk * 50);
  return std::max<time::Duration>(scaled, std::chrono::seconds(1));
}

DiskUsageMonitor::DiskUsageMonitor(std::filesystem::path working_dir) : state_(std::make_shared<State>()) {
  // Must come before the move below, which takes the path's contents.
  state_->base_depth = base_depth_of(working_dir);
  state_->working_dir = std::move(working_dir);
}

DiskUsageMonitor::DiskUsageMonitor(std::filesystem::path working_dir,
                                   runtime::watch::Receiver<configuration::Milliseconds> interval,
                                   utils::TaskExecutor executor)
    : DiskUsageMonitor(std::move(working_dir)) {
  task_.emplace(executor.spawn_scoped(utils::TaskSpan::named(kTaskName, logging::Level::Debug),
                                      run_monitor(state_, std::move(interval), executor)));
}

DiskUsageMonitor::~DiskUsageMonitor() = default;

std::expected<DiskUsageChild, Error> DiskUsageMonitor::immediate_fs_repr(FsComponent c) const {
  const std::filesystem::path path =
      c == FsComponent::Root ? state_->working_dir : state_->working_dir / relative_path(c);
  // Uses the walk's base depth, so node paths agree with those receivers see. The stored previous
  // tree is not touched.
  return new_from_path(path, state_->base_depth);
}

std::expected<std::shared_ptr<DiskUsageMonitor::Receiver>, Error> DiskUsageMonitor::monitor_path(
    FsComponent c, std::shared_ptr<Receiver> receiver) {
  std::lock_guard lk(state_->mu);
  // Checked under the same lock as the insertion, so no registration can slip in after shutdown
  // has emptied the map.
  if (state_->stopped) return std::unexpected(Error::MonitoringStopped);
  state_->receivers.insert_or_assign(c, receiver);
  return receiver;
}

void DiskUsageMonitor::walk_and_notify() {
  if (!state_->anyone_registered()) return;
  auto tree = state_->walk();
  if (tree) state_->notify(std::move(*tree));
}

void DiskUsageMonitor::shutdown() {
  std::optional<utils::KronTaskHandle<void>> task;
  {
    std::lock_guard lk(task_mu_);
    // Takes the handle out under the lock but lets it go outside, so task_mu_ is not held while
    // the task ends. A second call finds nothing to end.
    task.swap(task_);
  }
  task.reset();  // ends the monitor task
  std::lock_guard lk(state_->mu);
  state_->stopped = true;
  state_->receivers.clear();
}

}  // namespace zelto::fs
