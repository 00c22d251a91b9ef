#pragma once
// What receiving one update file gives back to the inbound sequencer: the answer for the sender and
// the metadata transaction (if any) that holds what the file changed. The sequencer records its own
// stream position in that transaction and commits it, so the metadata effects of a file and the
// position that says it was processed become durable together.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "limited_text/limited_text.h"
#include "sync_docs/error/error.h"
#include "sync_docs/message/values.h"
#include "sync_docs/metadata/session_metadata.h"
#include "sync_docs/metadata/session_sync_meta.h"
#include "sync_docs/protocol/version.h"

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

}  // namespace zelto::sync_docs::update
