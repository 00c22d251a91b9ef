#include "sync_docs/update/ack/ack.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "logging/log.h"
#include "runtime/child_in_flight.h"
#include "runtime/runtime.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/record/error.h"
#include "sync_docs/record/reader.h"
#include "sync_docs/subscription/dto.h"
#include "sync_docs/update/record_protocol/common.h"

namespace zelto::sync_docs::update {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::ack";
// Records acknowledged between two turns given to the runtime's other tasks: acknowledging a
// whole file seldom waits, and a connection's keep-alives would wait behind it.
constexpr std::uint64_t kRecordsPerTurn = 64;

using error::Error;
using error::Result;
using metadata::Party;

// Session-sync bookkeeping of an acknowledged file.
runtime::Task<Result<void>> set_ack_sending_update_info(const AcknowledgementState& state, metadata::Transaction& txn) {
  auto read = co_await metadata::get_session_sync_meta(txn);
  if (!read) co_return std::unexpected(Error::from(std::move(read.error())));
  metadata::SessionSyncMeta meta = read->value_or(metadata::SessionSyncMeta{});
  if (const auto acked_end = state.acked_end_session_sync) {
    const std::optional<message::SessionSyncMarker> e = message::SessionSyncMarker(*acked_end);
    if (!meta.last_initiated || meta.last_initiated->marker != *e) {
      ZLOG_WARN(kTarget, "Receiving an ACK for a session sync the local peer doesn't recall sending.");
    } else {
      ZLOG_TRACE(kTarget, fmt::format("Receiving an ACK for session sync ({})", e->value()));
    }
    if (const auto m = meta.must_send_state) {
      if (*e >= *m) {
        ZLOG_TRACE(kTarget, fmt::format("Clearing session_sync.must_send_state since sent update representing the "
                                        "end of sufficient session sync ({}) was acked successfully.",
                                        e->value()));
        meta.must_send_state.reset();
      } else {
        ZLOG_TRACE(kTarget, fmt::format("Not clearing session_sync.must_send_state since sent update representing "
                                        "the end of session sync ({}) is not sufficient. session sync needed to "
                                        "send: ({})",
                                        e->value(), m->value()));
      }
    }
  }
  if (const auto expected = state.acked_summary_requests_expected) {
    const message::SessionSyncMarker x(*expected);
    meta.await_summary_requests = meta.await_summary_requests ? std::max(x, *meta.await_summary_requests) : x;
  }
  if (const auto enclosed = state.acked_summary_requests_enclosed) {
    if (meta.send_summary_requests && message::SessionSyncMarker(*enclosed) >= *meta.send_summary_requests)
      meta.send_summary_requests.reset();
  }
  auto w = co_await metadata::set_session_sync_meta(txn, meta);
  if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
  co_return Result<void>();
}

bool clears_summaries(const record::Record& r) {
  if (r.kind() == record::RecordKind::SenderEpoch) return true;
  const auto* d = r.get_if<record::DiscardDocMetadataRecord>();
  return d && d->filter.flags.sender_discards_remote_summaries;
}

std::string scans_text(const metadata::ScanContinuity& c) {
  std::string out = "[";
  for (std::size_t i = 0; i < c.scans_performed.size(); ++i) {
    if (i) out += ", ";
    out += c.scans_performed[i].debug();
  }
  return out + "]";
}

// The documents of the window's diffs and summaries whose stored summaries their acknowledgement
// reads, unless pending.
std::vector<metadata::DocKey> stored_keys_of(std::span<const AckEntry> window, const AcknowledgementState& state) {
  std::vector<metadata::DocKey> keys;
  keys.reserve(window.size());
  for (const auto& e : window) {
    const auto* s = e.record.get_if<record::SummaryRecord>();
    if (s == nullptr) continue;
    types::DocumentId owned = s->doc_id.to_owned();
    if (state.pending_summaries.find(s->coll.view(), owned) != nullptr) continue;
    keys.emplace_back(std::string(s->coll.view()), std::move(owned));
  }
  return keys;
}

bool summaries_due(const AcknowledgementState& state, std::uint64_t minimum) {
  return !state.pending_summaries.empty() && state.pending_summaries.size() >= minimum;
}
bool id_sub_changes_due(const AcknowledgementState& state, std::uint64_t minimum) {
  return !state.pending_id_sub_changes.empty() && state.pending_id_sub_changes.size() >= minimum;
}

// The last batch write of an acknowledgement, or its read of the next window's stored summaries,
// left going on the transaction's lane while the acknowledgement goes on with what needs no
// request of the transaction: the hooks of the next records and the reading of the next entries.
// It is settled before the transaction's next request, so every request goes out in the order it
// would if each were awaited where it was made, and a failed one is the acknowledgement's failure
// before anything that came after it. A write of more than one request is awaited in place: once
// started, a write touches nothing but the rows it owns. Made not to leave writes going, it awaits
// each where it is started.
class WriteBehind {
 public:
  explicit WriteBehind(bool leave_going = true) : leave_going_(leave_going) {}

  // `write` owns its rows (write_held_rows).
  runtime::Task<Result<void>> start(runtime::Task<Result<void>> write, bool one_request) {
    if (!leave_going_ || !one_request) co_return co_await std::move(write);
    write_.start(co_await boost::asio::this_coro::executor, std::move(write));
    co_return Result<void>();
  }

  // The write started last, awaited.
  runtime::Task<Result<void>> settle() {
    auto ended = co_await write_.join();
    co_return ended ? std::move(*ended) : Result<void>();
  }

  // `failure`, unless the write before it failed: that failure came first.
  runtime::Task<Result<void>> fail_after(Result<void> failure) {
    if (auto w = co_await settle(); !w) co_return w;
    co_return failure;
  }

 private:
  bool leave_going_;
  runtime::ChildInFlight<Result<void>> write_;
};

runtime::Task<Result<void>> write_summaries(const metadata::SessionMetadata& session, metadata::Transaction& txn,
                                            metadata::HeldRows rows) {
  auto w = co_await metadata::write_held_rows(session, txn, std::move(rows));
  if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
  co_return Result<void>();
}

runtime::Task<Result<void>> write_id_sub_changes(const metadata::SessionMetadata& session, metadata::Transaction& txn,
                                                 metadata::HeldRows rows) {
  auto w = co_await metadata::write_held_rows(session, txn, std::move(rows));
  if (!w) co_return std::unexpected(record_protocol_detail::from_filtered(metadata::FilteredIdsError(std::move(w.error()))));
  co_return Result<void>();
}

// The stored summaries of `keys` into `out`, which outlives the read.
runtime::Task<Result<void>> read_stored(metadata::Transaction& txn, std::span<const metadata::DocKey> keys,
                                        std::vector<metadata::Summaries>& out) {
  auto stored = co_await metadata::get_summaries(txn, keys);
  if (!stored) co_return std::unexpected(Error::from(std::move(stored.error())));
  out = std::move(*stored);
  co_return Result<void>();
}

// Writes the pending summaries and id-subscription changes when at least `minimum` of each kind
// wait, the batch's last write left behind. The rows and keys of a batch are made while the write
// before goes on; the id-subscription words are read, and the next write made, once it has ended.
runtime::Task<Result<void>> flush_behind(AcknowledgementState& state, const metadata::SessionMetadata& session,
                                         metadata::Transaction& txn, WriteBehind& behind, std::uint64_t minimum) {
  const std::uint64_t max_batch = metadata::max_batch_of(session);
  if (summaries_due(state, minimum)) {
    std::vector<metadata::SummariesEntry> entries = state.pending_summaries.take();
    auto rows = metadata::summary_rows(entries);
    if (!rows) co_return co_await behind.fail_after(std::unexpected(Error::from(std::move(rows.error()))));
    if (auto w = co_await behind.settle(); !w) co_return w;
    const bool one = rows->one_request(max_batch);
    if (auto w = co_await behind.start(write_summaries(session, txn, std::move(*rows)), one); !w) co_return w;
  }
  if (id_sub_changes_due(state, minimum)) {
    metadata::IdSubChanges changes = std::exchange(state.pending_id_sub_changes, {});
    metadata::IdSubChangeKeys keys(changes);
    if (auto w = co_await behind.settle(); !w) co_return w;
    auto rows = co_await metadata::id_sub_changes_batch_rows(txn, std::move(keys));
    if (!rows) co_return std::unexpected(record_protocol_detail::from_filtered(std::move(rows.error())));
    const bool one = rows->one_request(max_batch);
    if (auto w = co_await behind.start(write_id_sub_changes(session, txn, std::move(*rows)), one); !w) co_return w;
  }
  co_return Result<void>();
}

}  // namespace

runtime::Task<Result<void>> flush_ack_metadata(AcknowledgementState& state, const metadata::SessionMetadata& session,
                                               metadata::Transaction& txn, std::uint64_t batch_size,
                                               std::uint64_t minimum) {
  // The batch size is the session backend's, which the writes read themselves.
  (void)batch_size;
  WriteBehind in_place(/*leave_going=*/false);
  co_return co_await flush_behind(state, session, txn, in_place, minimum);
}

namespace {

// Step 2 of every acknowledgement: what the records' hooks and the end of the Ack read.
runtime::Task<Result<void>> begin_ack(const metadata::SessionMetadata& session, metadata::Transaction& txn,
                                      AcknowledgementState& state) {
  state.batch_size = std::max<std::uint64_t>(1, session.backend()->max_batch_size());
  auto local = co_await metadata::get_local_subscriptions(txn);
  if (!local) co_return std::unexpected(Error::from(std::move(local.error())));
  state.local_subscriptions = std::move(*local);
  auto seq = co_await metadata::get_last_scan_seq_number(txn);
  if (!seq) co_return std::unexpected(Error::from(std::move(seq.error())));
  if (*seq) state.last_scan_seq_number = (*seq)->value;
  auto sending = co_await metadata::get_sending_update_scan_continuity(txn);
  if (!sending) co_return std::unexpected(Error::from(std::move(sending.error())));
  state.sending_update_scan_continuity = std::move(*sending);
  auto everything = co_await metadata::get_remote_everything_query(txn);
  if (!everything) co_return std::unexpected(Error::from(std::move(everything.error())));
  state.remote_subscribes_everything = everything->has_value();
  co_return Result<void>();
}

// Whether flush_ack_metadata with `minimum` would write anything.
bool flush_due(const AcknowledgementState& state, std::uint64_t minimum) {
  return summaries_due(state, minimum) || id_sub_changes_due(state, minimum);
}

// One acknowledged record, in file order; `diff` marks a diff known by its summary record.
runtime::Task<Result<void>> ack_record(const record::Record& record, bool diff, const metadata::SessionMetadata& session,
                                       metadata::Transaction& txn, protocol::ProtocolVersion version,
                                       AcknowledgementState& state) {
  // A clearing of stored summaries must not be undone by entries queued before it, which carry
  // what was stored then.
  if (clears_summaries(record)) {
    if (auto f = co_await flush_ack_metadata(state, session, txn, state.batch_size, 0); !f) co_return f;
  }
  if (diff) {
    if (auto h = co_await on_diff_ack(*record.get_if<record::SummaryRecord>(), AckHookContext{txn, version, state}); !h)
      co_return h;
  } else {
    if (auto h = co_await on_update_ack(record, AckHookContext{txn, version, state}); !h) co_return h;
  }
  co_return co_await flush_ack_metadata(state, session, txn, state.batch_size, state.batch_size);
}

// ack_record as a plain call for a record that waits for nothing (on_ack_here); none when the
// record needs ack_record. The caller then writes the batches that are due.
std::optional<Result<void>> ack_record_here(const record::Record& record, bool diff, metadata::Transaction& txn,
                                            protocol::ProtocolVersion version, AcknowledgementState& state) {
  if (clears_summaries(record)) return std::nullopt;
  return on_ack_here(record, diff, AckHookContext{txn, version, state});
}

// Steps 5 to 9: what is left pending, the session-sync markers, the promoted continuity and the
// invalidated ids the acknowledged scan covered.
runtime::Task<Result<void>> end_ack(AcknowledgementState& state, const metadata::SessionMetadata& session,
                                    metadata::Transaction& txn, std::chrono::steady_clock::time_point start) {
  if (auto f = co_await flush_ack_metadata(state, session, txn, state.batch_size, 0); !f) co_return f;

  if (auto b = co_await set_ack_sending_update_info(state, txn); !b) co_return b;

  if (auto p = co_await metadata::update_synced_scan_continuity(txn); !p)
    co_return std::unexpected(Error::from(std::move(p.error())));

  // The acknowledged scan looked at every document invalidated before it: ids stored under an
  // invalidated-after number below the scan's own are covered. An id stored under the scan's own
  // number was invalidated after the scan was made, so it stays for the next one.
  if (state.last_scan_seq_number && state.sending_update_scan_continuity &&
      std::ranges::any_of(state.sending_update_scan_continuity->scans_performed,
                          [](const metadata::ScanMarkKind& k) { return k.is_diffs(); })) {
    ZLOG_TRACE(kTarget, "clearing invalidated IDs covered by acknowledged scan",
               logging::field("scan_num", *state.last_scan_seq_number),
               logging::field("scans_performed", scans_text(*state.sending_update_scan_continuity)));
    auto c = co_await metadata::clear_invalidated_ids_until(txn, *state.last_scan_seq_number);
    if (!c) co_return std::unexpected(Error::from(std::move(c.error())));
  }

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ZLOG_DEBUG(kTarget, "update ack done", logging::field("num_records", state.num_records),
             logging::field("elapsed", elapsed));
  co_return Result<void>();
}

}  // namespace

runtime::Task<Result<void>> acknowledge_sending_update(const metadata::SessionMetadata& session,
                                                       metadata::Transaction& txn, tlv::io::DynRead records,
                                                       protocol::ProtocolVersion version) {
  ZLOG_TRACE(kTarget, "update ack starting...");
  const auto start = std::chrono::steady_clock::now();
  AcknowledgementState state;
  if (auto b = co_await begin_ack(session, txn, state); !b) co_return b;

  auto reader = record::RecordReader::open(std::move(records), protocol::doc_sync_record_version(version));
  if (!reader) co_return std::unexpected(Error::from(std::move(reader.error())));

  // One pass over a finite file: every step reads a record or ends.
  WriteBehind behind;
  record::Record rec = record::NoOpRecord{};
  for (;;) {
    auto next = reader->next(rec);
    if (!next) break;
    if (!*next) {
      if (auto w = co_await behind.settle(); !w) co_return w;
      ZLOG_WARN(kTarget, fmt::format("error = {}", next->error().debug()));
      co_return std::unexpected(Error::from(std::move(next->error())));
    }
    ++state.num_records;
    if (state.num_records % kRecordsPerTurn == 0) co_await runtime::yield();
    if (auto here = ack_record_here(rec, false, txn, version, state)) {
      if (!*here) co_return co_await behind.fail_after(std::move(*here));
      if (flush_due(state, state.batch_size)) {
        if (auto f = co_await flush_behind(state, session, txn, behind, state.batch_size); !f) co_return f;
      }
      continue;
    }
    if (auto w = co_await behind.settle(); !w) co_return w;
    if (auto a = co_await ack_record(rec, false, session, txn, version, state); !a) co_return a;
  }
  if (auto w = co_await behind.settle(); !w) co_return w;
  co_return co_await end_ack(state, session, txn, start);
}

runtime::Task<Result<void>> acknowledge_from_companion(const metadata::SessionMetadata& session,
                                                       metadata::Transaction& txn, const AckCompanion& companion,
                                                       AckCompanion::Cursor entries, protocol::ProtocolVersion version) {
  ZLOG_TRACE(kTarget, "update ack starting...", logging::field("from", "companion"));
  const auto start = std::chrono::steady_clock::now();
  AcknowledgementState state;
  if (auto b = co_await begin_ack(session, txn, state); !b) co_return b;
  auto changed = [](std::string why) {
    return std::unexpected(Error::unexpected_failure(error::dyn_error("acknowledgement companion: " + why)));
  };
  // The records without an effect are left out; between two kept ones they would only have
  // flushed nothing. Bounded by the entries the check counted: every pass applies one entry or
  // reads the next window.
  std::vector<AckEntry> window;
  window.reserve(std::min<std::size_t>(kAckEntriesReadAhead, companion.num_entries()));
  std::size_t window_pos = 0;
  std::size_t read = 0;
  bool ended = false;
  // Why the entries stopped reading: reported once the entries before it are applied.
  std::optional<std::string> read_failure;
  // The next entry of the companion; none once it ended or stopped reading.
  auto read_entry = [&]() -> std::optional<AckEntry> {
    if (ended || read_failure) return std::nullopt;
    auto entry = entries.next();
    if (!entry) {
      read_failure.emplace(std::move(entry.error()));
      return std::nullopt;
    }
    if (!*entry) {
      if (read != companion.num_entries()) read_failure.emplace("fewer entries than when it was checked");
      ended = true;
      return std::nullopt;
    }
    if (read == companion.num_entries()) {
      read_failure.emplace("more entries than when it was checked");
      return std::nullopt;
    }
    ++read;
    // The entries outlive the cursor's buffer: their records own their keys.
    return AckEntry{std::move((*entry)->record).into_owned(), (*entry)->diff};
  };
  auto fill = [&](std::vector<AckEntry>& into) {
    into.clear();
    while (into.size() < kAckEntriesReadAhead) {
      auto entry = read_entry();
      if (!entry) break;
      into.push_back(std::move(*entry));
    }
  };
  // The stored summaries of the next window's documents are read while this window's hooks run,
  // so that the transaction's connection is not left idle by them (`next_read`: that read went out
  // and what it found still holds; a clearing since makes it stale, and the window is read when it
  // comes). The window's reading and hooks go on beside the last batch write: the read ahead and
  // every hook that waits come after it. The read's keys and rows outlive `behind`, which holds it.
  std::vector<AckEntry> next;
  next.reserve(window.capacity());
  std::vector<metadata::DocKey> next_keys;
  std::vector<metadata::Summaries> next_stored;
  bool next_read = false;
  WriteBehind behind;
  // A window's reading takes about as long as the records of a turn: each has a turn of its own.
  fill(next);
  co_await runtime::yield();
  for (std::size_t applied = 0;;) {
    if (window_pos == window.size()) {
      if (next.empty()) {
        if (read_failure) co_return co_await behind.fail_after(changed(std::move(*read_failure)));
        break;
      }
      // The window after the next is read from the companion while the last write goes on. What
      // was read ahead for the last window goes with it: it is never more than a window.
      fill(window);
      co_await runtime::yield();
      if (auto w = co_await behind.settle(); !w) co_return w;
      state.pending_summaries.forget_stored();
      std::vector<metadata::DocKey> ahead = stored_keys_of(window, state);
      if (next_read) {
        state.pending_summaries.remember_expected(std::move(next_keys), std::move(next_stored));
      } else if (auto r = co_await read_ahead_stored(txn, state.pending_summaries, stored_keys_of(next, state)); !r) {
        co_return r;
      }
      window.swap(next);
      window_pos = 0;
      next_read = false;
      next_keys = std::move(ahead);
      next_stored.clear();
      if (!next_keys.empty()) {
        state.pending_summaries.expect_stored(next_keys);
        if (auto w = co_await behind.start(read_stored(txn, next_keys, next_stored), /*one_request=*/true); !w)
          co_return w;
        next_read = true;
        // The read goes out now, not at this task's next wait: the runtime runs the read's task
        // before this one goes on.
        co_await runtime::yield();
      }
      continue;
    }
    const AckEntry& entry = window[window_pos++];
    // A clearing writes summary records beside the pending ones: what was read ahead is no longer
    // what the store holds.
    if (clears_summaries(entry.record)) {
      state.pending_summaries.forget_stored();
      state.pending_summaries.forget_expected();
      next_read = false;
    }
    if (++applied % kRecordsPerTurn == 0) co_await runtime::yield();
    // Most entries of a bulk wait for nothing: they are applied without frames of their own, and
    // only a batch that is due is awaited.
    if (auto here = ack_record_here(entry.record, entry.diff, txn, version, state)) {
      if (!*here) co_return co_await behind.fail_after(std::move(*here));
      if (flush_due(state, state.batch_size)) {
        if (auto f = co_await flush_behind(state, session, txn, behind, state.batch_size); !f) co_return f;
      }
      continue;
    }
    if (auto w = co_await behind.settle(); !w) co_return w;
    if (auto a = co_await ack_record(entry.record, entry.diff, session, txn, version, state); !a) co_return a;
  }
  if (auto w = co_await behind.settle(); !w) co_return w;
  state.num_records = companion.num_records();
  co_return co_await end_ack(state, session, txn, start);
}

runtime::Task<Result<void>> acknowledge_from_companion(const metadata::SessionMetadata& session,
                                                       metadata::Transaction& txn, const AckCompanion& companion,
                                                       protocol::ProtocolVersion version) {
  co_return co_await acknowledge_from_companion(session, txn, companion, companion.entries(), version);
}

runtime::Task<Result<void>> acknowledge_sent_file(const metadata::SessionMetadata& session,
                                                  metadata::Transaction& txn, record::VerifyingUpdateFile file,
                                                  protocol::ProtocolVersion version) {
  auto acked = co_await acknowledge_sending_update(session, txn, file.records(), version);
  if (!acked) co_return acked;
  // What was read above counts only if the file is the one that was sent.
  auto verified = file.finish();
  if (verified) co_return Result<void>();
  const auto& e = verified.error();
  if (e.is_corrupt())
    co_return std::unexpected(Error(error::ResetRequired::data_verification_failure(error::dyn_error(e.message()))));
  co_return std::unexpected(Error::unexpected_failure(error::dyn_error(e.message())));
}

runtime::Task<Result<void>> nack_sending_update(metadata::Transaction& txn, std::string_view reason) {
  auto seq = co_await metadata::get_last_scan_seq_number(txn);
  if (!seq) co_return std::unexpected(Error::from(std::move(seq.error())));
  if (*seq) {
    const std::uint64_t n = (*seq)->value;
    auto local = co_await metadata::get_local_subscriptions(txn);
    if (!local) co_return std::unexpected(Error::from(std::move(local.error())));
    if (*local) {
      auto reset = subscription::SyncQuerySet::maybe_reset_scanned_since(**local, n);
      if (reset != **local) {
        auto w = co_await metadata::set_local_subscriptions(txn, reset);
        if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
      }
    }
    auto remote = co_await metadata::get_remote_subscriptions(txn);
    if (!remote) co_return std::unexpected(Error::from(std::move(remote.error())));
    if (*remote) {
      auto reset = subscription::SyncQuerySet::maybe_reset_scanned_since(**remote, n);
      if (reset != **remote) {
        auto w = co_await metadata::set_remote_subscriptions(txn, reset);
        if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
      }
    }
  }
  ZLOG_INFO(kTarget, "clearing scan marker for outbound updates", logging::field("reason", "nack"),
            logging::field("nack", std::string(reason)));
  auto inv = co_await metadata::invalidate_sending_update_scan_continuity_only(txn);
  if (!inv) co_return std::unexpected(Error::from(std::move(inv.error())));
  metadata::record_sending_scan_continuity_invalidation(
      metadata::ScanContinuityInvalidationReason::single(metadata::ScanContinuityInvalidationBit::Nacked));
  co_return Result<void>();
}

}  // namespace zelto::sync_docs::update
