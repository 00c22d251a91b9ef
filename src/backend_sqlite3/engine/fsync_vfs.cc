#include "backend_sqlite3/engine/fsync_vfs.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "backend_sqlite3/opening/db_role.h"
#include "backend_sqlite3/engine/metrics.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "time/instant.h"

namespace zelto::backend_sqlite3::fsync_vfs {
namespace {

constexpr std::string_view kTarget = "zelto_backend_sqlite3::fsync_vfs";
constexpr double kSlowFlushSecs = 0.1;

[[noreturn]] void broken(std::string_view message) { zelto::panic(message); }

// One read-only descriptor per tracked path, shared by every file of that path.
struct SharedBarrierFd {
  std::shared_mutex lock;
  int fd = -1;
};

struct FileDescriptors {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<SharedBarrierFd>> map;
};

FileDescriptors& file_descriptors() {
  static auto* fds = new FileDescriptors();  // lives until the process ends, like the VFS
  return *fds;
}

std::atomic<testing::FlushFn> g_flush_fn{nullptr};

// Linux has no ordering barrier like F_BARRIERFSYNC, which orders a file's writes without waiting
// for the drive's cache: the nearest it offers is fdatasync, a full flush of the file's data, so
// the shared descriptor is flushed with that (the slow-flush warning keeps its text).
int flush_descriptor(int fd) {
  testing::FlushFn fn = g_flush_fn.load(std::memory_order_acquire);
  return fn != nullptr ? fn(fd) : ::fdatasync(fd);
}

// The state the wrapper keeps beside the wrapped file; built on open, destroyed on close.
struct Tracking {
  std::string path;  // the key of the shared descriptor
  std::string name;  // the name SQLite opened the file by, which its companion files extend
  std::shared_ptr<SharedBarrierFd> shared;
};

// Which file of one WAL path has frames not handed down yet (at most one: only the connection that
// holds the write lock writes frames), behind the lock every write of the WAL's files takes. The
// database file of the same path reaches it when its connection gives the write lock up, so no run
// outlives the transaction that wrote it, whichever thread ends that transaction.
struct PendingRun {
  std::mutex lock;
  sqlite3_file* holder = nullptr;
  std::string wal_path;
  int users = 0;  // the open files of the path, counted under the map's mutex
};

struct PendingRuns {
  std::mutex mutex;
  std::unordered_map<std::string, PendingRun*> map;
};

PendingRuns& pending_runs() {
  static auto* runs = new PendingRuns();  // lives until the process ends, like the VFS
  return *runs;
}

PendingRun* acquire_pending_run(std::string wal_path) {
  PendingRuns& runs = pending_runs();
  std::lock_guard lock(runs.mutex);
  auto [it, added] = runs.map.try_emplace(wal_path, nullptr);
  if (added) {
    it->second = new PendingRun();
    it->second->wal_path = std::move(wal_path);
  }
  ++it->second->users;
  return it->second;
}

void release_pending_run(PendingRun* slot) {
  PendingRuns& runs = pending_runs();
  std::lock_guard lock(runs.mutex);
  if (--slot->users > 0) return;
  runs.map.erase(slot->wal_path);
  delete slot;
}

// The file object handed to SQLite. SQLite allocates szOsFile bytes and never constructs them:
// these fields are set in xOpen, and the wrapped VFS's own file object follows at kRealOffset.
struct WrappedFile {
  const sqlite3_io_methods* methods;  // null until the wrapped open succeeded
  Tracking* tracking;                 // null for untracked files
  int barrier_fd;
  DbRole role;
  // The first flush of every file goes to the wrapped VFS: it alone knows whether the file was
  // just created and its directory entry must be flushed too.
  bool wrapped_synced;
  // A WAL file's run: the frames SQLite wrote one after the other since the last write that went
  // down, kept here and handed to the wrapped file as one write (see io_Write).
  bool joins_frames;
  bool commit_header_last;  // the run ends with the header of a transaction's last frame
  int run_length;
  int run_capacity;
  sqlite3_int64 run_offset;
  unsigned char* run;
  // For a WAL or main database file: the slot of the WAL path, shared by every file of that path.
  PendingRun* pending;
};

constexpr std::size_t kRealOffset =
    (sizeof(WrappedFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_vfs* g_real_vfs = nullptr;

WrappedFile* wrapped(sqlite3_file* f) { return reinterpret_cast<WrappedFile*>(f); }
sqlite3_file* real_file(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
}
sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

template <class Fn>
Fn require_vfs(Fn fn, std::string_view name) {
  if (fn == nullptr) broken(fmt::format("Sqlite vfs {} to be available", name));
  return fn;
}

// ------------------------------------------------------------------ shared descriptors

std::string descriptor_key(const char* path) {
  // Two spellings of one file must share one descriptor: closing a descriptor drops every
  // POSIX lock the process holds on the file, so a second descriptor of the same file must
  // never be closed while the first is in use.
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) != nullptr) return std::string(resolved);
  return std::string(path);
}

void acquire_barrier_fd(WrappedFile* file, const char* path) {
  auto* tracking = new Tracking{descriptor_key(path), path, nullptr};
  int fd = -1;
  FileDescriptors& fds = file_descriptors();
  std::unique_lock map_lock(fds.mutex);
  auto it = fds.map.find(tracking->path);
  if (it != fds.map.end()) {
    tracking->shared = it->second;
    map_lock.unlock();
    std::shared_lock read(tracking->shared->lock);
    fd = tracking->shared->fd;
    read.unlock();
    ZLOG_TRACE(kTarget, fmt::format("VFS reusing {}, fd {}", tracking->path, fd));
  } else {
    tracking->shared = std::make_shared<SharedBarrierFd>();
    std::unique_lock write(tracking->shared->lock);
    fds.map.emplace(tracking->path, tracking->shared);
    map_lock.unlock();
    fd = ::open(tracking->path.c_str(), O_RDONLY | O_CLOEXEC);
    tracking->shared->fd = fd;
    if (fd == -1) {
      ZLOG_WARN(kTarget, fmt::format("VFS opened {}, fd {}", tracking->path, fd));
    } else {
      ZLOG_TRACE(kTarget, fmt::format("VFS opened {}, fd {}", tracking->path, fd));
    }
  }
  file->tracking = tracking;
  file->barrier_fd = fd;
}

void release_barrier_fd(WrappedFile* file) {
  std::unique_ptr<Tracking> tracking(file->tracking);
  file->tracking = nullptr;
  bool removed = false;
  {
    FileDescriptors& fds = file_descriptors();
    std::lock_guard map_lock(fds.mutex);
    // The file's reference goes under the map's lock, so two closers of one path cannot both
    // see themselves as the last one, and an opener cannot take a reference in between.
    tracking->shared.reset();
    auto it = fds.map.find(tracking->path);
    if (it == fds.map.end()) broken("VFS closed a tracked file whose path has no descriptor entry");
    if (it->second.use_count() == 1) {
      fds.map.erase(it);
      removed = true;
    }
  }
  if (removed && file->barrier_fd != -1) {
    int rc = ::close(file->barrier_fd);
    if (rc == -1) {
      ZLOG_WARN(kTarget, fmt::format("VFS closed {}, fd {}", tracking->path, file->barrier_fd));
    } else {
      ZLOG_TRACE(kTarget, fmt::format("VFS closed {}, fd {}", tracking->path, file->barrier_fd));
    }
  }
  file->barrier_fd = -1;
}

// ------------------------------------------------------------------ I/O methods

// A WAL frame starts with a header of 24 bytes, which SQLite writes just before the frame's page;
// bytes 4 to 7 hold the database's size after the commit in a transaction's last frame, and zero
// in every other.
constexpr int kFrameHeaderBytes = 24;
// The most a run holds before it goes down: the wrapped VFS writes at most 128 KiB less a byte in
// one call (and a larger write fails as a full disk), so fourteen frames of 8 KiB pages.
constexpr int kRunCapacity = 120 * 1024;

bool is_commit_header(const void* header) {
  const auto* bytes = static_cast<const unsigned char*>(header);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

// Hands the run of `f` to the wrapped file as one write; the caller holds the slot's lock.
int hand_down_run(sqlite3_file* f) {
  WrappedFile* file = wrapped(f);
  if (file->run_length == 0) return SQLITE_OK;
  const int length = file->run_length;
  file->run_length = 0;
  file->commit_header_last = false;
  file->pending->holder = nullptr;
  sqlite3_file* real = real_file(f);
  return require_vfs(real->pMethods->xWrite, "xWrite")(real, file->run, length, file->run_offset);
}

// Writes the frames of the WAL path that some file of it still holds.
int hand_down_pending(PendingRun* slot) {
  if (slot == nullptr) return SQLITE_OK;
  std::lock_guard lock(slot->lock);
  return slot->holder != nullptr ? hand_down_run(slot->holder) : SQLITE_OK;
}

// Every call on a WAL file but a write that extends its run sees the file with the run written.
int settle_run(sqlite3_file* f) {
  WrappedFile* file = wrapped(f);
  if (!file->joins_frames) return SQLITE_OK;
  std::lock_guard lock(file->pending->lock);
  return hand_down_run(f);
}

bool grow_run(WrappedFile* file, int needed) {
  if (file->run_capacity >= needed) return true;
  const int capacity = std::min(kRunCapacity, std::max(needed, 2 * file->run_capacity));
  void* grown = sqlite3_realloc(file->run, capacity);
  if (grown == nullptr) return false;
  file->run = static_cast<unsigned char*>(grown);
  file->run_capacity = capacity;
  return true;
}

// SQLite writes a WAL frame as two writes, its header and then its page, and a transaction's
// frames one after the other. A run starts at a frame's header and takes each write that follows
// it in the file, and it goes down as one write when the page of the transaction's last frame has
// joined it (before SQLite makes the frames visible to any reader), when it is full, or at the
// first other call on the file; the database file of the path hands it down before its connection
// gives up the write lock, so a transaction that ends without a last frame (a rollback after its
// pages spilled) leaves nothing behind for the next writer to see.
int io_Write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  WrappedFile* file = wrapped(f);
  sqlite3_file* real = real_file(f);
  if (!file->joins_frames) return require_vfs(real->pMethods->xWrite, "xWrite")(real, buf, amt, off);
  std::lock_guard lock(file->pending->lock);
  if (file->run_length > 0) {
    if (off == file->run_offset + file->run_length && amt <= kRunCapacity - file->run_length &&
        grow_run(file, file->run_length + amt)) {
      std::memcpy(file->run + file->run_length, buf, static_cast<std::size_t>(amt));
      file->run_length += amt;
      if (file->commit_header_last) return hand_down_run(f);
      file->commit_header_last = amt == kFrameHeaderBytes && is_commit_header(buf);
      return SQLITE_OK;
    }
    if (int rc = hand_down_run(f); rc != SQLITE_OK) return rc;
  }
  if (amt == kFrameHeaderBytes && grow_run(file, kFrameHeaderBytes)) {
    std::memcpy(file->run, buf, kFrameHeaderBytes);
    file->run_offset = off;
    file->run_length = kFrameHeaderBytes;
    file->commit_header_last = is_commit_header(buf);
    file->pending->holder = f;
    return SQLITE_OK;
  }
  return require_vfs(real->pMethods->xWrite, "xWrite")(real, buf, amt, off);
}

// Flushes are timed on the clock abstraction (the monotonic clock, or a test's virtual one).
double seconds_since(time::Instant start) { return std::chrono::duration<double>(start.elapsed()).count(); }

int io_close(sqlite3_file* f) {
  WrappedFile* file = wrapped(f);
  sqlite3_file* real = real_file(f);
  int held = real->pMethods != nullptr ? settle_run(f) : SQLITE_OK;
  int rc = real->pMethods != nullptr ? require_vfs(real->pMethods->xClose, "xClose")(real) : SQLITE_OK;
  if (file->tracking != nullptr) release_barrier_fd(file);
  if (file->pending != nullptr) release_pending_run(file->pending);
  file->pending = nullptr;
  sqlite3_free(file->run);
  file->run = nullptr;
  file->run_capacity = 0;
  return held != SQLITE_OK ? held : rc;
}

int io_sync(sqlite3_file* f, int flags) {
  WrappedFile* file = wrapped(f);
  if (int held = settle_run(f); held != SQLITE_OK) return held;
  if ((flags & 0x3) != 0 && file->barrier_fd != -1 && file->wrapped_synced) {
    auto start = time::Instant::now();
    int rc = flush_descriptor(file->barrier_fd);
    double secs = seconds_since(start);
    sqlite_metrics::record_fsync(file->role, secs);
    if (secs > kSlowFlushSecs) {
      ZLOG_WARN(kTarget, "slow fsync detected (F_BARRIERFSYNC)", logging::field("fsync_secs", secs));
    }
    if (rc == -1) {
      ZLOG_WARN(kTarget, fmt::format("VFS fullsync fd {}, result {}", file->barrier_fd, rc));
    } else {
      ZLOG_TRACE(kTarget, fmt::format("VFS fullsync fd {}, result {}", file->barrier_fd, rc));
      return SQLITE_OK;
    }
  }
  sqlite3_file* real = real_file(f);
  auto start = time::Instant::now();
  int rc = require_vfs(real->pMethods->xSync, "xSync")(real, flags);
  double secs = seconds_since(start);
  sqlite_metrics::record_fsync(file->role, secs);
  if (secs > kSlowFlushSecs) {
    ZLOG_WARN(kTarget, "slow fsync detected (xSync)", logging::field("fsync_secs", secs));
  }
  if (rc == SQLITE_OK && (flags & 0x3) != 0) file->wrapped_synced = true;
  return rc;
}

#define ZELTO_FORWARD_IO(name, ret, params, args)                                \
  ret io_##name params {                                                         \
    sqlite3_file* real = real_file(f);                                           \
    return require_vfs(real->pMethods->x##name, "x" #name) args;                 \
  }

// A call that reads, sizes, cuts or controls the file first hands its run down.
#define ZELTO_FORWARD_IO_AFTER_RUN(name, params, args)                        \
  int io_##name params {                                                         \
    if (int held = settle_run(f); held != SQLITE_OK) return held;                \
    sqlite3_file* real = real_file(f);                                           \
    return require_vfs(real->pMethods->x##name, "x" #name) args;                 \
  }

ZELTO_FORWARD_IO_AFTER_RUN(Read, (sqlite3_file * f, void* buf, int amt, sqlite3_int64 off), (real, buf, amt, off))
ZELTO_FORWARD_IO_AFTER_RUN(Truncate, (sqlite3_file * f, sqlite3_int64 size), (real, size))
ZELTO_FORWARD_IO_AFTER_RUN(FileSize, (sqlite3_file * f, sqlite3_int64* size), (real, size))
ZELTO_FORWARD_IO_AFTER_RUN(Lock, (sqlite3_file * f, int level), (real, level))
ZELTO_FORWARD_IO_AFTER_RUN(Unlock, (sqlite3_file * f, int level), (real, level))
ZELTO_FORWARD_IO_AFTER_RUN(FileControl, (sqlite3_file * f, int op, void* arg), (real, op, arg))
ZELTO_FORWARD_IO_AFTER_RUN(Fetch, (sqlite3_file * f, sqlite3_int64 off, int amt, void** out), (real, off, amt, out))
ZELTO_FORWARD_IO_AFTER_RUN(Unfetch, (sqlite3_file * f, sqlite3_int64 off, void* p), (real, off, p))
ZELTO_FORWARD_IO(CheckReservedLock, int, (sqlite3_file * f, int* out), (real, out))
ZELTO_FORWARD_IO(SectorSize, int, (sqlite3_file * f), (real))
ZELTO_FORWARD_IO(DeviceCharacteristics, int, (sqlite3_file * f), (real))
ZELTO_FORWARD_IO(ShmMap, int, (sqlite3_file * f, int page, int page_size, int extend, void volatile** out),
                 (real, page, page_size, extend, out))
ZELTO_FORWARD_IO(ShmBarrier, void, (sqlite3_file * f), (real))
#undef ZELTO_FORWARD_IO_AFTER_RUN
#undef ZELTO_FORWARD_IO

// The write lock is the first of the shared-memory locks; before a connection gives it up, the
// frames it wrote go down, so that the next writer, which writes at the same place when this
// transaction left no last frame, finds them in the file.
int io_ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  constexpr int kWriteLock = 0;
  WrappedFile* file = wrapped(f);
  if (file->pending != nullptr && (flags & SQLITE_SHM_UNLOCK) != 0 && offset <= kWriteLock &&
      kWriteLock < offset + n) {
    if (int held = hand_down_pending(file->pending); held != SQLITE_OK) return held;
  }
  sqlite3_file* real = real_file(f);
  return require_vfs(real->pMethods->xShmLock, "xShmLock")(real, offset, n, flags);
}

// The last connection of a WAL database removes the shared-memory file while it holds the wrapped
// VFS's process-wide mutex, and the close of the removed file, where the file system frees it, is
// most of that time: meanwhile every other connection of the process that opens, locks or closes
// a file waits. A path descriptor on the file, taken before and closed after, leaves that freeing
// to this close, outside the mutex. A path descriptor has no share in the file's POSIX locks, so
// its close drops none of them.
int io_ShmUnmap(sqlite3_file* f, int delete_flag) {
  WrappedFile* file = wrapped(f);
  int hold = -1;
  if (delete_flag != 0 && file->tracking != nullptr) {
    hold = ::open((file->tracking->name + "-shm").c_str(), O_PATH | O_CLOEXEC);
  }
  sqlite3_file* real = real_file(f);
  int rc = require_vfs(real->pMethods->xShmUnmap, "xShmUnmap")(real, delete_flag);
  if (hold != -1) ::close(hold);
  return rc;
}

const sqlite3_io_methods kIoMethods = {
    3,           io_close,    io_Read,        io_Write,      io_Truncate,  io_sync,
    io_FileSize, io_Lock,     io_Unlock,      io_CheckReservedLock,        io_FileControl,
    io_SectorSize,            io_DeviceCharacteristics,    io_ShmMap,    io_ShmLock,
    io_ShmBarrier,            io_ShmUnmap,    io_Fetch,      io_Unfetch,
};

// ------------------------------------------------------------------ VFS methods

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  WrappedFile* file = wrapped(f);
  file->methods = nullptr;
  file->tracking = nullptr;
  file->barrier_fd = -1;
  file->role = DbRole::unrecognized;
  file->wrapped_synced = false;
  file->joins_frames = false;
  file->commit_header_last = false;
  file->run_length = 0;
  file->run_capacity = 0;
  file->run_offset = 0;
  file->run = nullptr;
  file->pending = nullptr;
  sqlite3_vfs* real = real_vfs(vfs);
  if (real->xOpen == nullptr) broken("Sqlite vfs 'xOpen' should be available");
  int rc = real->xOpen(real, name, real_file(f), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  file->methods = &kIoMethods;
  if (name != nullptr && (flags & kTrackedOpenMask) != 0) {
    file->role = classify_db_role(std::filesystem::path(name));
    acquire_barrier_fd(file, name);
    // SQLite names a database's WAL after it: the database's name followed by "-wal".
    if ((flags & SQLITE_OPEN_WAL) != 0) {
      file->joins_frames = true;
      file->pending = acquire_pending_run(name);
    } else if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
      file->pending = acquire_pending_run(std::string(name) + "-wal");
    }
  }
  return rc;
}

#define ZELTO_FORWARD_VFS(name, ret, params, args)                               \
  ret vfs_##name params {                                                        \
    sqlite3_vfs* real = real_vfs(vfs);                                           \
    return require_vfs(real->x##name, "x" #name) args;                           \
  }

ZELTO_FORWARD_VFS(Delete, int, (sqlite3_vfs * vfs, const char* name, int sync_dir), (real, name, sync_dir))
ZELTO_FORWARD_VFS(Access, int, (sqlite3_vfs * vfs, const char* name, int flags, int* out), (real, name, flags, out))
ZELTO_FORWARD_VFS(FullPathname, int, (sqlite3_vfs * vfs, const char* name, int n, char* out), (real, name, n, out))
ZELTO_FORWARD_VFS(DlOpen, void*, (sqlite3_vfs * vfs, const char* name), (real, name))
ZELTO_FORWARD_VFS(DlError, void, (sqlite3_vfs * vfs, int n, char* out), (real, n, out))
ZELTO_FORWARD_VFS(DlClose, void, (sqlite3_vfs * vfs, void* handle), (real, handle))
ZELTO_FORWARD_VFS(Randomness, int, (sqlite3_vfs * vfs, int n, char* out), (real, n, out))
ZELTO_FORWARD_VFS(Sleep, int, (sqlite3_vfs * vfs, int micros), (real, micros))
ZELTO_FORWARD_VFS(CurrentTime, int, (sqlite3_vfs * vfs, double* out), (real, out))
ZELTO_FORWARD_VFS(GetLastError, int, (sqlite3_vfs * vfs, int n, char* out), (real, n, out))
ZELTO_FORWARD_VFS(CurrentTimeInt64, int, (sqlite3_vfs * vfs, sqlite3_int64* out), (real, out))
ZELTO_FORWARD_VFS(SetSystemCall, int, (sqlite3_vfs * vfs, const char* name, sqlite3_syscall_ptr fn), (real, name, fn))
ZELTO_FORWARD_VFS(GetSystemCall, sqlite3_syscall_ptr, (sqlite3_vfs * vfs, const char* name), (real, name))
ZELTO_FORWARD_VFS(NextSystemCall, const char*, (sqlite3_vfs * vfs, const char* name), (real, name))
#undef ZELTO_FORWARD_VFS

using DlSymResult = void (*)(void);
DlSymResult vfs_DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol) {
  sqlite3_vfs* real = real_vfs(vfs);
  return require_vfs(real->xDlSym, "xDlSym")(real, handle, symbol);
}

sqlite3_vfs* g_vfs = nullptr;

}  // namespace

void register_fsync_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) broken("assertion failed: !real_vfs.is_null()");
    ZLOG_DEBUG(kTarget, fmt::format("Registering zelto_sync vfs wrapping over default vfs: \"{}\"",
                                    real->zName != nullptr ? real->zName : ""));
    g_real_vfs = real;
    auto* vfs = new sqlite3_vfs{};  // never freed: SQLite keeps it for the life of the process
    vfs->iVersion = 3;
    vfs->szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
    vfs->mxPathname = real->mxPathname;
    vfs->pNext = nullptr;
    vfs->zName = kVfsName.data();
    vfs->pAppData = real;
    vfs->xOpen = vfs_open;
    vfs->xDelete = vfs_Delete;
    vfs->xAccess = vfs_Access;
    vfs->xFullPathname = vfs_FullPathname;
    vfs->xDlOpen = vfs_DlOpen;
    vfs->xDlError = vfs_DlError;
    vfs->xDlSym = vfs_DlSym;
    vfs->xDlClose = vfs_DlClose;
    vfs->xRandomness = vfs_Randomness;
    vfs->xSleep = vfs_Sleep;
    vfs->xCurrentTime = vfs_CurrentTime;
    vfs->xGetLastError = vfs_GetLastError;
    vfs->xCurrentTimeInt64 = vfs_CurrentTimeInt64;
    vfs->xSetSystemCall = vfs_SetSystemCall;
    vfs->xGetSystemCall = vfs_GetSystemCall;
    vfs->xNextSystemCall = vfs_NextSystemCall;
    if (sqlite3_vfs_register(vfs, 1) != SQLITE_OK) broken("registering the zelto_fsync vfs failed");
    g_vfs = vfs;
  });
}

bool is_default_vfs() {
  sqlite3_vfs* current = sqlite3_vfs_find(nullptr);
  return current != nullptr && g_vfs != nullptr && current == g_vfs;
}

std::optional<int> shared_descriptor_for(const std::string& path) {
  FileDescriptors& fds = file_descriptors();
  std::shared_ptr<SharedBarrierFd> entry;
  {
    std::lock_guard lock(fds.mutex);
    auto it = fds.map.find(descriptor_key(path.c_str()));
    if (it == fds.map.end()) return std::nullopt;
    entry = it->second;
  }
  std::shared_lock read(entry->lock);
  return entry->fd;
}

std::size_t tracked_path_count() {
  FileDescriptors& fds = file_descriptors();
  std::lock_guard lock(fds.mutex);
  return fds.map.size();
}

namespace testing {
void set_descriptor_flush(FlushFn fn) { g_flush_fn.store(fn, std::memory_order_release); }
}  // namespace testing

}  // namespace zelto::backend_sqlite3::fsync_vfs
