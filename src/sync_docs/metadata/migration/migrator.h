#pragma once
// Brings a session's metadata table from whatever layout it was stored in to the current one,
// inside the opener's one write transaction, before anything else reads it.
//
// The layout version lives in the backend's "__meta" table (compat/version.h). From the stored
// version on, every step runs in layout order; each reads the records of its layout, converts
// them (compat/) and writes the next layout, so that the last step leaves the current records.
// A table without a usable version (none, not a text, or a text naming no known layout, a newer
// build's included) is cleared instead and declared current. Then the current version is
// stamped. Nothing is committed here: the caller commits only after success, so a failed or
// interrupted migration leaves the table and its version as they were.
#include <cstdint>
#include <expected>

#include "logging/log.h"
#include "runtime/task.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "sync_docs/metadata/compat/version.h"
#include "sync_docs/metadata/database/session_metadata.h"

namespace zelto::sync_docs::metadata::migration {

using compat::Version;
using MigrationResult = std::expected<void, ErrorChain>;

inline constexpr std::string_view kVersionKey = "documents_meta_version";

struct MigrationOutcome {
  // The version was (re)written: the transaction holds writes to commit.
  bool wrote = false;
};

class Migrator {
 public:
  static runtime::Task<std::expected<MigrationOutcome, ErrorChain>> migrate(store_backend::WriteTransaction& txn);
  // Clears "documents_meta" (when it exists) and gives the latest version; writes no version.
  static runtime::Task<std::expected<Version, ErrorChain>> reset_metadata_to_latest(store_backend::WriteTransaction& txn);

  // The steps, each named after the layout it starts from.
  static runtime::Task<MigrationResult> erase_id_subs_if_remote_has_everything_sub(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v5_to_v7(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v8_to_v9(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v9_to_v10(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v10_to_v11(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v11_to_v12(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v12_to_v13(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v13_to_v14(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v16_to_v17(store_backend::WriteTransaction& txn);
  // `span`: where its message goes (the migration's span when run by `migrate`).
  static runtime::Task<MigrationResult> migrate_v17_to_v18(store_backend::WriteTransaction& txn, logging::Span span = {});
  static runtime::Task<MigrationResult> migrate_v20_to_v24(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v24_to_v25(store_backend::WriteTransaction& txn);
  static runtime::Task<MigrationResult> migrate_v25_to_v26(store_backend::WriteTransaction& txn);

  // The step that starts from `from`; the steps with nothing to do succeed at once.
  static runtime::Task<MigrationResult> run_step(store_backend::WriteTransaction& txn, Version from, logging::Span span = {});
};

}  // namespace zelto::sync_docs::metadata::migration
