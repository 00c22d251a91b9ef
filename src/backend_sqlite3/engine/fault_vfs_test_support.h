// A file-system layer for tests: a SQLite VFS named "zelto_fault" that injects the failures
// of a real disk into everything the backend writes.
//
// It stacks on top of the VFS that is the default when it is installed, which after the
// backend's process set-up is the durable-sync layer ("zelto_fsync"). It has to sit above that
// layer, not under it: the durable-sync layer flushes through a descriptor of its own and sends
// only the first flush of a file down to the VFS it wraps, so a layer under it would never see
// most syncs, and its idea of what is on the platter would be wrong. Above it, this layer sees
// every write and every sync exactly as SQLite issues them, and the production layer still does
// the real flushing underneath.
//
// What it models, for main database, journal and WAL files (temporary files and the shared
// memory index pass through untouched):
//  - power loss: per file, the image as of its last successful sync and the writes (and
//    truncations) since then. cut_power() drops every later write, truncation, sync and
//    deletion, as a machine that lost power would; restore_power() puts every file back to its
//    synced image, so what was written but never synced is gone.
//  - failing I/O: every Nth write fails with SQLITE_IOERR_WRITE or SQLITE_FULL (nothing is
//    written), or every Nth sync with SQLITE_IOERR_FSYNC (nothing is flushed).
// With nothing armed and the power on it is a pass-through.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelto::backend_sqlite3::fault_vfs {

inline constexpr std::string_view kVfsName = "zelto_fault";

// Makes the layer the default VFS of the process while it lives (connections opened meanwhile
// use it for their whole life), then the VFS that was the default before. One at a time.
class Installation {
 public:
  Installation();
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
};

enum class Fault : std::uint8_t { WriteError, DiskFull, SyncError };

// From now on every `every_nth` write (WriteError, DiskFull) or sync (SyncError) of a tracked
// file fails, counting from this call.
void arm(Fault fault, std::uint64_t every_nth);
void disarm();
// Failures injected since the process started, and how many of them hit a WAL file.
std::uint64_t injected();
std::uint64_t injected_into_wal();

// Tracked files opened through the layer since the process started.
std::uint64_t opened();
// Successful syncs of tracked files since the process started.
std::uint64_t syncs();
// Whether any tracked file has writes or truncations after its last sync: a power loss now
// would lose them.
bool has_unsynced_changes();

// A slow disk: while held, every sync of a tracked file waits (its caller's thread blocked, as a
// real fsync blocks it) until the syncs are released. How many syncs are waiting now.
void hold_syncs();
void release_syncs();
std::uint64_t syncs_waiting();

// The moment power goes: nothing reaches a file any more (every write, truncation, sync and
// deletion is reported done and dropped).
void cut_power();
// Every tracked file back to its last synced image; files reach the disk again.
void restore_power();

}  // namespace zelto::backend_sqlite3::fault_vfs
