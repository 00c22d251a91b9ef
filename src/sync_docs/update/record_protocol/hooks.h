#pragma once
// The protocol of each update-file record kind, in four moments: written into an update being
// created (on_update_tx), read from a received update and integrated into the session metadata
// (on_update_rx), applied at the document store (on_integrate_to_store), and acknowledged by the
// remote as part of a whole update (on_update_ack). Every hook runs inside the metadata write
// transaction its caller holds and never commits it; callers run the hooks one at a time, in file
// order, awaiting each.
//
//   WriteHookContext tx{writer, txn, version, acked_local_epoch};
//   auto report = co_await on_update_tx(SenderEpochRecord{epoch}, tx);     // nackable
//
//   ProcessingRecordsState state = ...;                     // one per received update
//   RxHookContext rx{txn, version, permission, local_queries, forwarder, state};
//   co_await on_update_rx(std::move(record), rx);           // for each record read
//
//   AcknowledgementState ack = ...;                         // one per acknowledged update
//   co_await on_update_ack(record, AckHookContext{txn, version, ack});
//
// The pending collections of both states are written by their callers' flushes (integration and
// acknowledgement), which batch them.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "auth/permissions/compiled_permission.h"
#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/record.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/subscription/query_set.h"
#include "sync_docs/update/record_protocol/assumed.h"

namespace zelto::sync_docs::update {

// The tier bit a priority occupies in an id-subscription mask: 399 0x01, other codes up to 599
// 0x02, 600 0x04, 800 0x08, other codes above 600 0x10.
std::uint8_t id_sub_tier_bit(types::Priority priority) noexcept;

// ---------------------------------------------------------------- writing

// Whether a written record lets the update that holds it still be refused and rolled back.
enum class NackReport : std::uint8_t { NoReport, Nackable, NotNackable };

// The update's can-be-nacked flag: set by the first report, and-ed with every later one.
void combine_nack_report(std::optional<bool>& can_be_nacked, NackReport report) noexcept;

struct WriteHookContext {
  record::RecordWriter& writer;
  metadata::Transaction& txn;
  protocol::ProtocolVersion version;
  // The local epoch the remote acknowledged last (get_acked_local_epoch); read by SenderEpochRecord.
  std::optional<std::uint64_t> acked_local_epoch;
};

// Applies the record's session-metadata effects of sending, then writes it. A metadata failure
// ends the hook before the record is written.
runtime::Task<error::Result<NackReport>> on_update_tx(record::Record record, WriteHookContext ctx);

// Whether the sending hook of a record of this kind touches no metadata: such a record may go out
// through on_plain_update_tx, a plain call with the same effects as on_update_tx.
bool has_plain_tx_hook(record::RecordKind kind) noexcept;
// on_update_tx of a record whose kind has_plain_tx_hook; any other kind is a broken invariant.
error::Result<void> on_plain_update_tx(record::Record record, const WriteHookContext& ctx);

// ---------------------------------------------------------------- reading and integrating

// What became of a diff handed towards the document store.
enum class DiffDisposition : std::uint8_t {
  Forwarded,   // on its way to the document-store task
  Redundant,   // nothing new for the local peer: not handed on
  TaskEnded,   // the document-store task has ended; the diff was dropped
};

// The document-store half of integration as the metadata half hands it records.
class StoreForwarder {
 public:
  virtual ~StoreForwarder() = default;
  // The assumed local epoch, checked once the store is reached (or when the sender finishes).
  virtual error::Result<void> send_assumed_epoch(AssumedEpochInfo info) = 0;
  // Makes the record channel ready (the handoff to the document-store task happens at the first
  // call); called for every diff before anything else is decided about it, and for every trace.
  virtual runtime::Task<error::Result<void>> ready_record_sender() = 0;
  // Hands a diff on unless it is redundant. `covered` tells whether the session's stored local
  // summary already held everything the diff brings.
  virtual runtime::Task<DiffDisposition> send_diff(record::DiffRecord diff, bool covered) = 0;
  // False when the document-store task has ended and the trace was dropped.
  virtual runtime::Task<bool> send_trace(record::PropagationTraceRecord trace) = 0;

  // The plain-call road of a diff that is not covered, for on_update_rx_here: whether the record
  // channel is ready and `diff` would join the open batch without its being due (so handing it on
  // waits for nothing), and then handing it on. A forwarder without such a road says no.
  virtual bool takes_diff_here(const record::DiffRecord& /*diff*/) const { return false; }
  // Only after takes_diff_here said yes; the diff is moved from where it lies.
  virtual void send_diff_here(record::DiffRecord&& /*diff*/) {}
};

// Summaries entries waiting for set_summaries_batch, one per document: a document's later record
// builds on its pending entry, so what is written does not depend on where the batches were cut.
class PendingSummaries {
 public:
  // The pending entry of the document, when there is one.
  const metadata::Summaries* find(std::string_view collection, const types::DocumentId& id) const;
  // Replaces the document's pending entry, or queues a new one.
  void put(std::string collection, types::DocumentId id, metadata::Summaries summaries);
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // Every entry in the order first queued; nothing stays pending. The caller stores them: they
  // become what the store holds for current_summaries.
  std::vector<metadata::SummariesEntry> take();

  // Stored records read ahead for documents records will ask about soon, so the records of a
  // batch cost one read instead of one each. Only a pending entry comes before them; they must
  // be forgotten before anything else writes summary records.
  void remember_stored(metadata::DocKey key, metadata::Summaries summaries);
  void forget_stored() { stored_.clear(); }

  // A read of stored records made ahead, while the records before its documents' are still
  // acknowledged (expect_stored names its documents when it is made): for a document taken
  // since, what was taken is what the store holds once the read is remembered
  // (remember_expected), not what the read found.
  void expect_stored(std::span<const metadata::DocKey> keys);
  void remember_expected(std::vector<metadata::DocKey> keys, std::vector<metadata::Summaries> read);
  void forget_expected() { expected_.clear(); }

 private:
  // Flat tables: an entry costs no node of its own, and a table keeps its room from batch to
  // batch; a lookup borrows its key instead of building one.
  const metadata::Summaries* find_stored(const metadata::DocKeyRef& key) const;

  std::vector<metadata::SummariesEntry> entries_;
  boost::unordered_flat_map<metadata::DocKey, std::size_t, metadata::DocKeyHash, metadata::DocKeyEq> index_;
  boost::unordered_flat_map<metadata::DocKey, metadata::Summaries, metadata::DocKeyHash, metadata::DocKeyEq> stored_;
  // What was taken since the expected read was made, for its documents.
  boost::unordered_flat_map<metadata::DocKey, std::optional<metadata::Summaries>, metadata::DocKeyHash,
                            metadata::DocKeyEq>
      expected_;
};

// Reads the stored summaries of `keys` with one read and remembers them in `pending` (see
// remember_stored); a key already pending is the caller's to leave out.
runtime::Task<error::Result<void>> read_ahead_stored(metadata::Transaction& txn, PendingSummaries& pending,
                                                     std::vector<metadata::DocKey> keys);

// The document's summaries as the update sees them so far: its pending entry, or the stored one.
runtime::Task<error::Result<metadata::Summaries>> current_summaries(metadata::Transaction& txn,
                                                                    const PendingSummaries& pending,
                                                                    std::string_view collection,
                                                                    const types::DocumentId& id);

// What integrating one received update gathers. The first seven fields are its result.
struct ProcessingRecordsState {
  std::optional<std::uint64_t> end_session_sync;
  std::optional<std::uint64_t> summary_requests_expected;
  std::optional<std::uint64_t> summary_requests_enclosed;
  std::uint64_t num_records = 0;
  std::uint64_t num_diffs = 0;
  std::uint64_t num_redundant_diffs = 0;
  bool triggers_session_sync = false;

  // Fixed at the start: a scan sequence number is stored and a stored continuity scanned summaries.
  bool continuity = false;
  std::uint64_t invalidated_after = 0;  // the last scan sequence number read at the start

  PendingSummaries pending_summaries;
  std::vector<metadata::DocKey> pending_summary_requests;
  std::vector<metadata::InvalidatedId> pending_invalidated_ids;
  metadata::IdSubChanges pending_id_sub_changes;
  bool invalidated_id_overflow = false;
  bool accept_summary_requests = false;
  std::optional<metadata::ScanContinuityInvalidationReason> continuity_invalidation_reasons;
  std::uint64_t batch_size = 1;

  void add_invalidation_reason(metadata::ScanContinuityInvalidationBit bit);
};

struct RxHookContext {
  metadata::Transaction& txn;
  protocol::ProtocolVersion version;
  // The remote identity's compiled permission.
  const auth::PermissionsCheck& permission;
  // The local subscriptions as updates announce them (LocalSubscriptions::to_sync_queries).
  const subscription::SyncQuerySet& local_queries;
  StoreForwarder& store;
  ProcessingRecordsState& state;
};

// Applies one received record (already counted by the caller) to the state and the metadata.
runtime::Task<error::Result<void>> on_update_rx(record::Record record, RxHookContext ctx);
// on_update_rx as a plain call for the records of a bulk that wait for nothing: an
// id-subscription record, a summary or a diff of a document whose summaries are pending or read
// ahead, the diff not covered and handed on into the open batch. None, with `record` and the state untouched, when the record needs
// on_update_rx.
std::optional<error::Result<void>> on_update_rx_here(record::Record& record, RxHookContext& ctx);

// ---------------------------------------------------------------- at the document store

// The assumed-epoch check against the store epoch read in the store transaction at hand.
template <class Store, class Txn>
runtime::Task<error::Result<void>> on_integrate_to_store(const AssumedEpochInfo& info, const Store& store, Txn& txn);
// Only logs its receipt; the document-store task stores the trace itself.
void on_integrate_to_store(const record::PropagationTraceRecord& trace);

// ---------------------------------------------------------------- acknowledgement

// What acknowledging one sent update gathers while its records are read back.
struct AcknowledgementState {
  std::optional<subscription::SyncQuerySet> local_subscriptions;
  std::optional<std::uint64_t> last_scan_seq_number;
  std::shared_ptr<const metadata::ScanContinuity> sending_update_scan_continuity;
  bool remote_subscribes_everything = false;

  PendingSummaries pending_summaries;
  metadata::IdSubChanges pending_id_sub_changes;
  std::optional<std::uint64_t> acked_end_session_sync;
  std::optional<std::uint64_t> acked_summary_requests_expected;
  std::optional<std::uint64_t> acked_summary_requests_enclosed;
  std::uint64_t num_records = 0;
  std::uint64_t batch_size = 1;
};

struct AckHookContext {
  metadata::Transaction& txn;
  protocol::ProtocolVersion version;
  AcknowledgementState& state;
};

// Applies what the remote now provably holds of one record of the acknowledged update.
runtime::Task<error::Result<void>> on_update_ack(const record::Record& record, AckHookContext ctx);
// The acknowledgement of a diff known by its collection, id and summary alone (`diff` holds them),
// the same as on_update_ack of the DiffRecord.
runtime::Task<error::Result<void>> on_diff_ack(const record::SummaryRecord& diff, AckHookContext ctx);
// on_update_ack (on_diff_ack with `diff`) as a plain call for the records of a bulk that wait for
// nothing: an id-subscription record, a summary or a diff of a document whose summaries are pending
// or read ahead. None, with the state untouched, when the record needs the hook.
std::optional<error::Result<void>> on_ack_here(const record::Record& record, bool diff, AckHookContext ctx);

}  // namespace zelto::sync_docs::update

#include "sync_docs/update/record_protocol/hooks_inl.h"
