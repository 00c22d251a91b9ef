// The process-wide SQLite set-up every database open goes through: SQLite's own log routed to
// the logging facility, its memory statistics off, its heap the one of engine/memory.h, and the
// durable-sync file-system layer registered as the default VFS.
#pragma once

namespace zelto::backend_sqlite3 {

// The callback SQLite's log configuration is given (target "sqlite"): schema-change notices are
// dropped, code 0 is info, WAL and rollback recovery notices are debug, everything else warns.
// SQLite's text is withheld while schema names are (an encrypted instance is open).
void sqlite_log_callback(void* context, int code, const char* message);

// Runs the set-up once per process: the first caller routes SQLite's log (a refusal is logged
// as "failed to setup sqlite logging" and the set-up goes on) and registers the durable-sync
// layer. Returns true for the caller that did it. Callers that arrive while it runs wait for it,
// so no connection is opened before the layer is the default VFS.
bool ensure_process_setup();

// The set-up turns SQLite's memory statistics off (sqlite3_memory_used and its kin then read 0),
// unless this was called first: a program that measures SQLite's memory calls it before it opens
// anything.
void keep_sqlite_memory_statistics();

}  // namespace zelto::backend_sqlite3
