// SQLite's heap: the C library's, with a few freed small blocks kept by each thread for its
// next SQLite allocations. Each run of a prepared statement allocates its cursors again, and this
// build of SQLite has no lookaside memory of its own to take them from.
#pragma once

struct sqlite3_mem_methods;

namespace zelto::backend_sqlite3 {

// The allocator the process set-up gives SQLite before SQLite starts. Every block carries its
// capacity in front of it, as SQLite's own default does, so any thread may free or resize any
// block; a block of at most 512 bytes freed by a thread may be kept there (up to 8 of each size
// class and 16 KiB a thread) for that thread's next allocation of its class. A thread frees what
// it kept when it ends. Under AddressSanitizer a kept block stays poisoned until it is taken again.
const sqlite3_mem_methods& sqlite_memory_methods() noexcept;

}  // namespace zelto::backend_sqlite3
