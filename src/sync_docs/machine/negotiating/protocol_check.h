#pragma once
// Whether what an earlier session with the same remote stored may be resumed under the protocol
// negotiated now. A stored session of another version, or one whose document-format and
// capability flags were since given up, cannot be trusted and resets; anything else stores the
// current protocol meta and goes on.
#include <expected>
#include <span>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/protocol_meta.h"
#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::machine::negotiating {

// Every stored flag must be one this build knows, and each stored no_v2, no_v3 or
// accepts_arkv_diffs must still be satisfied by `current`. Flags added since never reset.
std::expected<void, error::ResetRequired> detect_protocol_flag_divergence(
    const protocol::ProtocolFlags& current, std::span<const metadata::UnvalidatedProtocolFlag> stored);

// Reads the stored protocol meta in `txn` and compares it with the negotiated version and the
// current flags (local first, then remote); on agreement, or when nothing was stored, stores the
// current meta in `txn`.
runtime::Task<std::expected<void, error::PrepareResumeError>> check_protocol(metadata::Transaction& txn,
                                                                            protocol::ProtocolVersion version,
                                                                            const protocol::ProtocolFlags& local,
                                                                            const protocol::ProtocolFlags& remote);

}  // namespace zelto::sync_docs::machine::negotiating
