#pragma once
// What receiving one update file gives back to the inbound sequencer: the answer for the sender and
// the metadata transaction (if any) that holds what the file changed. The sequencer records its own
// stream position in that transaction and commits it, so the metadata effects of a file and the
// position that says it was processed become durable together.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "limited_text/limited_text.h"
#include "logging/log.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "tlv/io.h"
#include "sync_docs/error/error.h"
#include "sync_docs/message/values.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/database/session_sync_meta.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/trailer.h"

namespace zelto::sync_docs::update {

class UpdateReceipt {
 public:
  // The file was integrated; the counts let the sequencer report the redundancy ratio.
  struct Ack {
    std::uint64_t num_diffs = 0;
    std::uint64_t num_redundant_diffs = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  // The file was not integrated.
  struct Nack {
    limited_text::LimitedText reason;
    friend bool operator==(const Nack&, const Nack&) = default;
  };
  using Variant = std::variant<Ack, Nack>;

  UpdateReceipt(Ack a) : v_(a) {}
  UpdateReceipt(Nack n) : v_(std::move(n)) {}
  static UpdateReceipt ack(std::uint64_t num_diffs, std::uint64_t num_redundant_diffs) {
    return Ack{num_diffs, num_redundant_diffs};
  }
  static UpdateReceipt nack(limited_text::LimitedText reason) { return Nack{std::move(reason)}; }

  bool is_ack() const noexcept { return std::holds_alternative<Ack>(v_); }
  bool is_nack() const noexcept { return std::holds_alternative<Nack>(v_); }
  const Ack* as_ack() const noexcept { return std::get_if<Ack>(&v_); }
  const Nack* as_nack() const noexcept { return std::get_if<Nack>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  friend bool operator==(const UpdateReceipt&, const UpdateReceipt&) = default;

 private:
  Variant v_;
};

// An open session-metadata write transaction, or nothing (a bad-file Nack keeps nothing). Dropping
// it unconsumed rolls the transaction back.
class MaybeTransaction {
 public:
  MaybeTransaction() = default;
  MaybeTransaction(metadata::Transaction txn) : txn_(std::move(txn)) {}  // NOLINT: an open one
  static MaybeTransaction none() { return MaybeTransaction(); }

  bool has_value() const noexcept { return txn_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  // The transaction; asking an empty one is a broken invariant.
  metadata::Transaction& get();
  // Hands the transaction over (none when there is none); this becomes empty.
  std::optional<metadata::Transaction> take() noexcept {
    std::optional<metadata::Transaction> out = std::move(txn_);
    txn_.reset();
    return out;
  }

 private:
  std::optional<metadata::Transaction> txn_;
};

using ReceiveResult = std::expected<std::pair<UpdateReceipt, MaybeTransaction>, error::Error>;

// The Nack reason of a file that could not be read as an update.
inline constexpr std::string_view kBadUpdateFileReason = "Bad update file detected when processing update";

// The session-sync bookkeeping of a successfully integrated file, applied to `meta`: a completed
// remote session sync (`end_session_sync`), the summary requests the remote expects and those it
// enclosed, and whether the file requires a session sync from this peer. Fails only when that
// session sync would need a marker past the largest one; `meta` is then unchanged.
std::expected<void, error::ResetRequired> apply_integrated_session_sync(
    metadata::SessionSyncMeta& meta, std::optional<message::SessionSyncMarker> end_session_sync,
    std::optional<message::SessionSyncMarker> summary_requests_expected,
    std::optional<message::SessionSyncMarker> summary_requests_enclosed, bool triggers_session_sync);

// After a file was refused for an outdated assumption: whether this peer must send a new session
// sync, raised in `meta` when it must. An assumed subscriptions hash the local subscriptions cannot
// be expressed as disables the session where the protocol has no other way to say so.
error::Result<void> handle_outdated_assumption(metadata::SessionSyncMeta& meta,
                                               const error::OutdatedSessionStateAssumption& assumption,
                                               protocol::ProtocolVersion version);

// What the receipt needs of a successful integration.
struct IntegratedFile {
  std::optional<message::SessionSyncMarker> end_session_sync;
  std::optional<message::SessionSyncMarker> summary_requests_expected;
  std::optional<message::SessionSyncMarker> summary_requests_enclosed;
  std::uint64_t num_diffs = 0;
  std::uint64_t num_redundant_diffs = 0;
  bool triggers_session_sync = false;
};

// The system parameters read once per received file.
struct ReceiveParameters {
  bool enable_doc_sync_protocol_trace = false;
  std::uint64_t diff_batch_memory_limit_bytes = 10485760;
  bool diff_batch_send_txn_enabled = false;
  static ReceiveParameters read(const service_registry::ServiceRegistry& registry);
};

// "success", "empty_update" (a file without records) or "error".
std::string_view integration_outcome_label(const error::Result<IntegratedFile>& integrated);

// Turns the integration's result into the answer for the sender and the transaction to commit:
// an Ack keeps the integration's transaction; a bad file rolls it back and keeps nothing; an
// outdated assumption rolls it back and keeps only the session-sync bookkeeping, in a fresh
// transaction; any other error drops the transaction and is returned.
runtime::Task<ReceiveResult> settle_receipt(const metadata::SessionMetadata& session, metadata::Transaction txn,
                                            error::Result<IntegratedFile> integrated,
                                            protocol::ProtocolVersion version);

// Reads the whole received file and checks it against its hash record, before anything of it is
// integrated. A damaged file is answered with a Nack for a bad file; a read failure is an error.
std::expected<void, error::Error> check_received_file(tlv::io::DynRead whole_file, bool& damaged);

// The hash check of a received file that is read once: the integration reads the records through
// `records()` while they are hashed, and `verify()` reads what they left and compares the digest
// with the file's hash record. It runs before anything the integration wrote is committed.
class ReceivedFileCheck {
 public:
  explicit ReceivedFileCheck(record::VerifyingUpdateFile file) : file_(std::move(file)) {}
  // The bytes before the hash record; one stream per file.
  tlv::io::DynRead records() { return file_.records(); }
  // Reads the rest of the file on the first call; every call gives that call's answer: nothing,
  // a bad-file error for a damaged file, an unexpected failure for a file that could not be read.
  error::Result<void> verify();

 private:
  record::VerifyingUpdateFile file_;
  std::optional<error::Result<void>> outcome_;
};

namespace detail {
void count_integration_outcome(std::string_view outcome);
void record_integration_duration(double seconds);
}  // namespace detail

// A received file integrated in one metadata write transaction while it is read, once. `open()`
// yields the whole file from its start (a `tlv::io::DynRead` or an error); `integrate(txn, meta,
// check)` integrates the records `check.records()` delivers under the stored session-sync record
// `meta`, runs `check.verify()` before it commits anything of its own, and yields the
// integration's IntegratedFile or its error. Whatever the integration answered, a file that fails
// its hash check is refused as a bad file and nothing the integration wrote is kept.
//
// `check_first` reads the whole file for the check before it is opened again for the integration:
// for an integration that commits parts of the file as it goes.
template <class Open, class Integrate>
runtime::Task<ReceiveResult> integrate_checked_update(const metadata::SessionMetadata& session,
                                                      protocol::ProtocolVersion version, Open open,
                                                      Integrate integrate, bool check_first = false) {
  if (check_first) {
    auto whole = co_await open();
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    bool damaged = false;
    if (auto checked = check_received_file(std::move(*whole), damaged); !checked)
      co_return std::unexpected(std::move(checked.error()));
    if (damaged) {
      detail::count_integration_outcome("error");
      co_return std::pair{UpdateReceipt::nack(limited_text::LimitedText(kBadUpdateFileReason)),
                          MaybeTransaction::none()};
    }
  }
  auto source = co_await open();
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto file = record::VerifyingUpdateFile::open(std::move(*source), std::nullopt);
  if (!file) co_return std::unexpected(error::Error::unexpected_failure(error::dyn_error(file.error().message())));
  ReceivedFileCheck check(std::move(*file));

  ZLOG_TRACE("zelto_sync_docs::update::integrate::receive", "update integration starting...");
  const auto start = std::chrono::steady_clock::now();
  auto txn = co_await session.write_transaction();
  if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));
  auto stored = co_await metadata::get_session_sync_meta(*txn);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  const metadata::SessionSyncMeta meta = stored->value_or(metadata::SessionSyncMeta{});
  error::Result<IntegratedFile> integrated = co_await integrate(*txn, meta, check);
  if (auto verified = check.verify(); !verified) {
    if (verified.error().kind() != error::Error::Kind::BadUpdateFile) co_return std::unexpected(std::move(verified.error()));
    integrated = std::unexpected(std::move(verified.error()));
  }
  detail::count_integration_outcome(integration_outcome_label(integrated));
  ReceiveResult result = co_await settle_receipt(session, std::move(*txn), std::move(integrated), version);
  detail::record_integration_duration(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  co_return result;
}

}  // namespace zelto::sync_docs::update
