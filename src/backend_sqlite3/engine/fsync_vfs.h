// The durable-sync file-system layer: a SQLite VFS named "zelto_fsync" that wraps the VFS that
// was the default before it and becomes the default for every connection of the process.
//
// Flushes of main database, journal and WAL files go through one read-only descriptor per file
// path, shared by every connection and every tracked file of that path, and flushed with fdatasync
// (Linux has no write-ordering barrier); every flush is timed on the clock abstraction into the
// backend's fsync metrics and a slow one (over 0.1 s) is logged. The frames of a WAL, which SQLite
// writes as a header and a page each, one after the other, reach the wrapped VFS as one write a
// transaction (up to 120 KiB a write), handed down before SQLite makes them visible to readers:
// a commit costs one system call instead of two a page, and the file holds the same bytes.
// Everything else is forwarded to the wrapped VFS unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::backend_sqlite3::fsync_vfs {

inline constexpr std::string_view kVfsName = "zelto_fsync";

// The open flags of a tracked file: main database, main journal, super journal or WAL.
inline constexpr int kTrackedOpenMask = 0x84900;

// Registers the layer as the process's default VFS. Only the first call does anything; a
// missing default VFS or a refused registration ends the process.
void register_fsync_vfs();

// Whether the layer is registered and is the current default VFS.
bool is_default_vfs();

// The shared flush descriptor of a tracked path (-1 when its read-only open failed), or none
// when no tracked file of that path is open.
std::optional<int> shared_descriptor_for(const std::string& path);
// How many paths currently have a shared flush descriptor.
std::size_t tracked_path_count();

namespace testing {
// Replaces the flush of the shared descriptor (fdatasync); a result of -1 means failure and
// sends the flush to the wrapped VFS. nullptr restores fdatasync.
using FlushFn = int (*)(int fd);
void set_descriptor_flush(FlushFn fn);
}  // namespace testing

}  // namespace zelto::backend_sqlite3::fsync_vfs
