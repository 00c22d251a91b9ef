#pragma once
// The remote's answer to an update file this peer sent, turned into session metadata.
//
// An Ack proves what the remote now holds: `acknowledge_sending_update` reads the sent file back
// record by record and records the acknowledged summaries, id subscriptions, epoch, subscription
// level, session-sync markers and scan continuity, and drops the invalidated ids the acknowledged
// scan covered. A Nack undoes the scan progress the rejected file claimed (`nack_sending_update`).
// Everything is written into the caller's metadata write transaction, which the documents peer
// hands back uncommitted (`DocumentsPeer::update_acked` / `update_nacked`): a failure anywhere
// leaves no partial acknowledgement behind.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/message/values.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/record.h"
#include "sync_docs/record/trailer.h"
#include "sync_docs/subscription/query_set.h"
#include "sync_docs/update/ack/companion.h"
#include "sync_docs/update/record_protocol/hooks.h"
#include "tlv/io.h"

namespace zelto::sync_docs::update {

// Writes the pending summaries and id-subscription changes when at least `minimum` of each kind
// wait (0: whatever waits).
runtime::Task<error::Result<void>> flush_ack_metadata(AcknowledgementState& state, const metadata::SessionMetadata& session,
                                                      metadata::Transaction& txn, std::uint64_t batch_size,
                                                      std::uint64_t minimum);

// Reads the sent file's records from `records` (the bytes before its trailer) in the record
// version of `version` and records what the remote acknowledged.
runtime::Task<error::Result<void>> acknowledge_sending_update(const metadata::SessionMetadata& session,
                                                              metadata::Transaction& txn, tlv::io::DynRead records,
                                                              protocol::ProtocolVersion version);

// Companion entries read ahead of the one acknowledged: the stored summaries their documents need
// come in one read per window instead of one per entry.
inline constexpr std::size_t kAckEntriesReadAhead = 256;

// The same acknowledgement from the sent file's companion, whose entries stand for the file's
// records (check_ack_companion): what is stored is what reading the file would store. `entries`
// reads the checked companion again; an entry that no longer reads, or a count that differs from
// the check's, fails the acknowledgement.
runtime::Task<error::Result<void>> acknowledge_from_companion(const metadata::SessionMetadata& session,
                                                              metadata::Transaction& txn, const AckCompanion& companion,
                                                              AckCompanion::Cursor entries,
                                                              protocol::ProtocolVersion version);
// Over a companion read from memory (read_ack_companion).
runtime::Task<error::Result<void>> acknowledge_from_companion(const metadata::SessionMetadata& session,
                                                              metadata::Transaction& txn, const AckCompanion& companion,
                                                              protocol::ProtocolVersion version);

// The whole acknowledgement of a sent file read through its verifier: the records, then the rest
// of the file, whose digest must match. A file that is not the one sent is a session reset
// (`DataVerificationFailure`); the caller drops the transaction on any failure.
runtime::Task<error::Result<void>> acknowledge_sent_file(const metadata::SessionMetadata& session,
                                                         metadata::Transaction& txn, record::VerifyingUpdateFile file,
                                                         protocol::ProtocolVersion version);

// The remote refused the sent file: the scans it claimed are to be done again. `reason` is logged.
runtime::Task<error::Result<void>> nack_sending_update(metadata::Transaction& txn, std::string_view reason);

}  // namespace zelto::sync_docs::update
