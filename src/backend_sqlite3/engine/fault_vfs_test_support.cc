/*
 * Wraps SQLite's default VFS in one that can fail writes and syncs, hold syncs back, or lose what
 * was not synced. Changes go to the real file at once, so the running process reads them back,
 * while an Image per tracked path keeps the bytes of the last sync and the changes since. A power
 * loss is played in order: cut_power makes later changes vanish while reporting success, the test
 * closes its connections, and restore_power rewrites each file from its image. One mutex guards
 * that state; held syncs have another. An Installation must exist before the connections it is to
 * affect are opened.
 */
#include "backend_sqlite3/engine/fault_vfs_test_support.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "backend_sqlite3/engine/fsync_vfs.h"
#include "backend_sqlite3/engine/log.h"
#include "logging/panic.h"

namespace zelto::backend_sqlite3::fault_vfs {
namespace {

// Main database, main journal, super journal and WAL: the files whose bytes must survive.
constexpr int kTrackedFlags = fsync_vfs::kTrackedOpenMask;

// One tracked path: the bytes as of its last sync, and what was done to it since.
struct Image {
  // One write or truncation. Their order matters: a write after a truncation must not be undone by
  // it.
  struct Change {
    sqlite3_int64 offset;  // a truncation when `bytes` is empty and `truncate` is set
    std::string bytes;
    bool truncate = false;
  };
  // What the file goes back to when power is lost.
  std::string synced;
  std::vector<Change> pending;

  // Replays the changes in order onto the synced bytes. With "abcd" synced, a truncation to 2
  // followed by "X" written at offset 4 gives "ab", then two zero bytes, then "X": a gap is filled
  // with zeros, as in a real file.
  void settle() {
    for (auto& c : pending) {
      auto at = static_cast<std::size_t>(c.offset);
      if (c.truncate) {
        synced.resize(at);
        continue;
      }
      if (synced.size() < at + c.bytes.size()) synced.resize(at + c.bytes.size(), '\0');
      std::memcpy(synced.data() + at, c.bytes.data(), c.bytes.size());
    }
    pending.clear();
  }
};

// `mu` guards the contents of the images too, since an Image has no lock of its own.
struct State {
  std::mutex mu;
  // Keyed by path, so connections to the same file share one image. A handle keeps its own
  // reference, which stays valid after the entry is erased.
  std::map<std::string, std::shared_ptr<Image>> images;
  bool powered = true;
  bool armed = false;
  Fault fault = Fault::WriteError;
  std::uint64_t every = 0;
  // Calls of the armed kind since arm(), over all tracked files together.
  std::uint64_t counted = 0;
};

State& state() {
  static auto* s = new State();  // lives as long as the VFS, which is never unregistered
  return *s;
}

// Totals for the whole process, never reset: a test compares values from before and after. They
// order no other memory, so relaxed access is enough.
std::atomic<std::uint64_t> g_injected{0};
std::atomic<std::uint64_t> g_injected_into_wal{0};
std::atomic<std::uint64_t> g_opened{0};
std::atomic<std::uint64_t> g_syncs{0};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs{};

// SQLite allocates szOsFile bytes and never constructs them: the fields are set in xOpen and the
// wrapped VFS's file object follows at kRealOffset.
struct FaultFile {
  // Must stay first: SQLite sees this object as a sqlite3_file, whose only member is its pointer
  // to the methods.
  const sqlite3_io_methods* methods;
  // A plain pointer to a heap-allocated shared_ptr, because no constructor or destructor runs on
  // this memory; x_close deletes it.
  std::shared_ptr<Image>* image;  // null for untracked files
  bool wal;
};

// The size of FaultFile rounded up to the strictest alignment, so the wrapped object is aligned
// whatever it holds. With 24 bytes and an alignment of 16: (24 + 15) / 16 * 16 = 32.
constexpr std::size_t kRealOffset =
    (sizeof(FaultFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

FaultFile* fault_file(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f); }
sqlite3_file* real_file(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
}
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real_file(f)->pMethods; }

// Whether this call is the one that fails; `kind_is_sync` tells syncs from writes. Called with
// the lock held.
bool fails_now(State& s, bool kind_is_sync, bool wal) {
  // A period of 0 injects nothing, and must not reach the modulo below.
  if (!s.armed || s.every == 0) return false;
  // WriteError and DiskFull both count writes alone; a call of the other kind does not advance the
  // count.
  if ((s.fault == Fault::SyncError) != kind_is_sync) return false;
  // With a period of 3, the calls counted 3, 6, 9 fail.
  if (++s.counted % s.every != 0) return false;
  g_injected.fetch_add(1, std::memory_order_relaxed);
  if (wal) g_injected_into_wal.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// ---------------------------------------------------------------- file methods

int x_close(sqlite3_file* f) {
  auto* ff = fault_file(f);
  // The wrapped file is closed whatever the power state. Only this handle's reference goes: the
  // map keeps the image, so unsynced changes are still known after the close.
  int rc = real_methods(f)->xClose(real_file(f));
  delete ff->image;
  ff->image = nullptr;
  return rc;
}

int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return real_methods(f)->xRead(real_file(f), buf, n, off); }

int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  auto* ff = fault_file(f);
  if (ff->image == nullptr) return real_methods(f)->xWrite(real_file(f), buf, n, off);
  State& s = state();
  // Held across the real write, so that `pending` lists the changes in the order the file received
  // them.
  std::lock_guard lock(s.mu);
  // Success without a write: a connection closing after the cut meets no error and changes
  // nothing.
  if (!s.powered) return SQLITE_OK;
  // Fails before the real write, so the file and its image stay as they were.
  if (fails_now(s, false, ff->wal)) return s.fault == Fault::DiskFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  int rc = real_methods(f)->xWrite(real_file(f), buf, n, off);
  if (rc == SQLITE_OK) (*ff->image)->pending.push_back({off, std::string(static_cast<const char*>(buf), n)});
  return rc;
}

// Recorded like a write but never made to fail: no injected fault applies to truncations.
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* ff = fault_file(f);
  if (ff->image == nullptr) return real_methods(f)->xTruncate(real_file(f), size);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.powered) return SQLITE_OK;
  int rc = real_methods(f)->xTruncate(real_file(f), size);
  if (rc == SQLITE_OK) (*ff->image)->pending.push_back({size, {}, true});
  return rc;
}

// The hold of syncs has a lock of its own: a sync waiting under it must not keep the layer's
// other calls (and the test that releases it) waiting.
struct SyncHold {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::uint64_t waiting = 0;
};

SyncHold& sync_hold() {
  static auto* h = new SyncHold();
  return *h;
}

int x_sync(sqlite3_file* f, int flags) {
  auto* ff = fault_file(f);
  if (ff->image == nullptr) return real_methods(f)->xSync(real_file(f), flags);
  {
    SyncHold& h = sync_hold();
    // Waits before taking the state lock. A sync that finds no hold raises and lowers `waiting`
    // under one lock, so syncs_waiting() never counts it.
    std::unique_lock lock(h.mu);
    ++h.waiting;
    h.cv.wait(lock, [&] { return !h.held; });
    --h.waiting;
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.powered) return SQLITE_OK;
  // The changes stay pending after a failed sync; a power loss still takes them unless a later
  // sync succeeds.
  if (fails_now(s, true, ff->wal)) return SQLITE_IOERR_FSYNC;
  int rc = real_methods(f)->xSync(real_file(f), flags);
  if (rc == SQLITE_OK) {
    (*ff->image)->settle();
    g_syncs.fetch_add(1, std::memory_order_relaxed);
  }
  return rc;
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f)->xFileSize(real_file(f), size); }
// Locks and shared memory work on after a power cut, so connections can still be closed in the
// usual way.
int x_lock(sqlite3_file* f, int level) { return real_methods(f)->xLock(real_file(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_methods(f)->xUnlock(real_file(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(real_file(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_methods(f)->xFileControl(real_file(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(real_file(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(real_file(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_methods(f)->xShmMap(real_file(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return real_methods(f)->xShmLock(real_file(f), offset, n, flags); }
void x_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(real_file(f)); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) { return real_methods(f)->xShmUnmap(real_file(f), delete_flag); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return real_methods(f)->xFetch(real_file(f), off, n, out); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_methods(f)->xUnfetch(real_file(f), off, p); }

const sqlite3_io_methods kMethods = {
    3,         x_close,       x_read,       x_write,   x_truncate,    x_sync,
    x_file_size, x_lock,      x_unlock,     x_check_reserved_lock,    x_file_control,
    x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock, x_shm_barrier,
    x_shm_unmap, x_fetch,     x_unfetch,
};

// The file's bytes as they are now, read through the wrapped file: the image a power loss
// goes back to until the first sync.
bool read_current_bytes(sqlite3_file* real, std::string& out) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return false;
  out.assign(static_cast<std::size_t>(size), '\0');
  // An empty file needs no read. A short read is not SQLITE_OK and counts as a failure.
  return size == 0 || real->pMethods->xRead(real, out.data(), static_cast<int>(size), 0) == SQLITE_OK;
}

// ---------------------------------------------------------------- VFS methods

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = fault_file(f);
  // Stays null on every failure path, which tells SQLite not to call xClose; the wrapped file must
  // then be closed here.
  ff->methods = nullptr;
  ff->image = nullptr;
  ff->wal = (flags & SQLITE_OPEN_WAL) != 0;
  sqlite3_file* real = real_file(f);
  int rc = g_real->xOpen(g_real, name, real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  // Files without a name or deleted on close cannot outlive a power loss, so they pass through
  // untracked.
  if (name != nullptr && (flags & kTrackedFlags) != 0 && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0) {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto& image = s.images[name];
    // Only the first open reads the file, taking its bytes as synced. A later open must not: the
    // file may by then hold unsynced changes.
    if (!image) {
      image = std::make_shared<Image>();
      if (!read_current_bytes(real, image->synced)) {
        s.images.erase(name);
        real->pMethods->xClose(real);
        return SQLITE_IOERR_READ;
      }
    }
    ff->image = new std::shared_ptr<Image>(image);
    g_opened.fetch_add(1, std::memory_order_relaxed);
  }
  ff->methods = &kMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.powered) return SQLITE_OK;
  int rc = g_real->xDelete(g_real, name, sync_dir);
  // A deletion counts as durable at once: with its entry gone, restore_power does not bring the
  // file back. One attempted while power is off is dropped, and the file is restored.
  if (rc == SQLITE_OK || rc == SQLITE_IOERR_DELETE_NOENT) s.images.erase(name);
  return rc;
}

// The forwarders pass g_real, not the VFS they were called with, since the wrapped methods expect
// their own object.
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) { return g_real->xFullPathname(g_real, name, n, out); }
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }
int x_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_real->xSetSystemCall(g_real, name, p);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs*, const char* name) { return g_real->xGetSystemCall(g_real, name); }
const char* x_next_system_call(sqlite3_vfs*, const char* name) { return g_real->xNextSystemCall(g_real, name); }

std::once_flag g_built;

void build_vfs() {
  ensure_process_setup();  // the durable-sync layer first: this one goes on top of it
  // Has to run before g_vfs is first registered, or the default found could be g_vfs itself and
  // each call would recurse.
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr || g_real->iVersion < 3) zelto::panic("fault VFS: no default VFS of version 3 to wrap");
  g_vfs.iVersion = 3;
  // SQLite allocates this much per file: room for FaultFile, padding and the wrapped object.
  g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = kVfsName.data();
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_get_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  g_vfs.xSetSystemCall = x_set_system_call;
  g_vfs.xGetSystemCall = x_get_system_call;
  g_vfs.xNextSystemCall = x_next_system_call;
}

}  // namespace

Installation::Installation() {
  // Built once per process, but registered by each Installation, which makes it the default again.
  std::call_once(g_built, build_vfs);
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) zelto::panic("fault VFS: registration refused");
}

Installation::~Installation() {
  // Ends injection only: a hold or a power cut must be ended by the test itself.
  disarm();
  // Makes the wrapped VFS the default again. g_vfs stays registered, so connections opened through
  // it keep working.
  sqlite3_vfs_register(g_real, 1);
}

void arm(Fault fault, std::uint64_t every_nth) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.armed = true;
  s.fault = fault;
  s.every = every_nth;
  // The period counts from here: the first fault falls on call number `every_nth`.
  s.counted = 0;
}

void disarm() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.armed = false;
}

std::uint64_t injected() { return g_injected.load(std::memory_order_relaxed); }
std::uint64_t injected_into_wal() { return g_injected_into_wal.load(std::memory_order_relaxed); }
std::uint64_t opened() { return g_opened.load(std::memory_order_relaxed); }
void hold_syncs() {
  std::lock_guard lock(sync_hold().mu);
  sync_hold().held = true;
}

void release_syncs() {
  {
    std::lock_guard lock(sync_hold().mu);
    sync_hold().held = false;
  }
  // Notified after the lock is released, so woken syncs need not wait for this thread.
  sync_hold().cv.notify_all();
}

std::uint64_t syncs_waiting() {
  std::lock_guard lock(sync_hold().mu);
  return sync_hold().waiting;
}

std::uint64_t syncs() { return g_syncs.load(std::memory_order_relaxed); }

bool has_unsynced_changes() {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& [path, image] : s.images) {
    // Truncations count too, as do changes of files already closed.
    if (!image->pending.empty()) return true;
  }
  return false;
}

void cut_power() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Touches no file: what was written so far stays on disk until restore_power.
  s.powered = false;
}

void restore_power() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Call it with all connections closed: files are rewritten behind SQLite's back. A file synced
  // at 4096 bytes and since grown to 12288 comes back with 4096; one created and never synced
  // comes back empty.
  for (const auto& [path, image] : s.images) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) zelto::panic("fault VFS: cannot restore " + path);
    std::size_t done = 0;
    // write() may take fewer bytes than asked, so go on from where it stopped.
    while (done < image->synced.size()) {
      ssize_t n = ::write(fd, image->synced.data() + done, image->synced.size() - done);
      if (n <= 0) zelto::panic("fault VFS: cannot restore " + path);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The next open then reads the restored bytes as a new synced image.
  s.images.clear();
  s.powered = true;
}

}  // namespace zelto::backend_sqlite3::fault_vfs
