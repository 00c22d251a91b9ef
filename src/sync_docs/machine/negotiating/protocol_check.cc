/*
 * Decides whether a resumed session may keep its stored state, by comparing the stored protocol
 * meta with the negotiated version and flags, and rewrites that meta when they agree. The entry
 * point is check_protocol: it reads the meta through the caller's transaction, runs
 * version_mismatch, then detect_protocol_flag_divergence for each side, and stores the new meta
 * last. Disagreements come back as irrecoverable-session resets, while failures of the metadata
 * read or write go out through PrepareResumeError::from. Nothing here commits, so the new meta
 * lasts only if the caller commits the transaction.
 */
#include "sync_docs/machine/negotiating/protocol_check.h"

#include <string>

#include <fmt/format.h>

namespace zelto::sync_docs::machine::negotiating {
namespace {

error::ResetRequired irrecoverable(std::string text) {
  return error::ResetRequired::irrecoverable_session(error::dyn_error(std::move(text)));
}

// The flags whose loss changes what the stored documents or diffs may hold.
bool must_still_hold(protocol::ProtocolFlag f) {
  using F = protocol::ProtocolFlag;
  return f == F::NoV2 || f == F::NoV3 || f == F::AcceptsArkvDiffs;
}

// The reset a stored version W calls for under the negotiated V, if any.
std::optional<error::ResetRequired> version_mismatch(std::uint64_t stored, protocol::ProtocolVersion version) {
  // The two range checks must precede the comparison with the negotiated version. A stored 12 is
  // also lower than a negotiated 27, and would otherwise be reported as an upgrade instead of as a
  // version no longer supported.
  const std::uint64_t now = protocol::number(version);
  if (stored < protocol::number(protocol::kOldestProtocolVersion)) {
    return irrecoverable(fmt::format(
        "Session previously used a protocol version ({}) that is no longer supported by the current software. "
        "This likely means that the local peer's version of Zelto has changed drastically since last syncing.",
        stored));
  }
  if (stored > protocol::number(protocol::kNewestProtocolVersion)) {
    return irrecoverable(fmt::format(
        "Session previously used a protocol version ({}) that is not yet supported by the current software. "
        "This likely means that the local peer has downgraded its version of Zelto since last syncing.",
        stored));
  }
  if (stored < now) {
    return irrecoverable(fmt::format(
        "Detected a protocol upgrade in stored replication metadata (old version: {}, new version: {}).", stored, now));
  }
  if (stored > now) {
    return irrecoverable(
        fmt::format("Detected a protocol downgrade in stored replication metadata (old version: {}, new version: {}). "
                    "This likely means that the remote peer has downgraded its version of Zelto since last syncing.",
                    stored, now));
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, error::ResetRequired> detect_protocol_flag_divergence(
    const protocol::ProtocolFlags& current, std::span<const metadata::UnvalidatedProtocolFlag> stored) {
  // Names are all validated before any flag is compared, so an unknown name is reported even when
  // an earlier known flag was dropped too.
  std::vector<protocol::ProtocolFlag> known;
  known.reserve(stored.size());
  for (const auto& s : stored) {
    auto flag = metadata::validate(s);
    if (!flag) {
      return std::unexpected(irrecoverable("Unrecognized protocol flag " + s.name +
                                           " stored in prior connection; protocol change is assumed to require "
                                           "session reset"));
    }
    known.push_back(*flag);
  }
  for (auto f : known) {
    // Asks satisfies() rather than looking for the same flag, because a stronger flag can stand in
    // for a weaker one: a stored no_v2 still holds when the current set has only no_v3.
    if (must_still_hold(f) && !current.satisfies(f)) {
      return std::unexpected(
          irrecoverable("Protocol flag " + std::string(protocol::name(f)) + " removed since previous connection"));
    }
  }
  return {};
}

runtime::Task<std::expected<void, error::PrepareResumeError>> check_protocol(metadata::Transaction& txn,
                                                                            protocol::ProtocolVersion version,
                                                                            const protocol::ProtocolFlags& local,
                                                                            const protocol::ProtocolFlags& remote) {
  auto stored = co_await metadata::get_protocol_meta(txn);
  // Two layers are unwrapped here: the outer one is a failed read, the inner one is empty when no
  // earlier session stored anything, which skips every comparison.
  if (!stored) co_return std::unexpected(error::PrepareResumeError::from(std::move(stored.error())));
  if (*stored) {
    const metadata::ProtocolMeta& meta = **stored;
    if (!meta.version) {
      co_return std::unexpected(irrecoverable(
          "Detected a possible protocol upgrade. Prior connection did not store protocol version. Resetting session "
          "as a precaution."));
    }
    if (auto mismatch = version_mismatch(*meta.version, version)) co_return std::unexpected(std::move(*mismatch));
    if (auto d = detect_protocol_flag_divergence(local, meta.local_flags); !d) {
      co_return std::unexpected(std::move(d.error()));
    }
    if (auto d = detect_protocol_flag_divergence(remote, meta.remote_flags); !d) {
      co_return std::unexpected(std::move(d.error()));
    }
  }
  // Replaces the old baseline. A flag such as prefer_ovl that was dropped without a reset is gone
  // from the stored meta, and a newly added no_v2 must hold from the next resume on.
  auto written = co_await metadata::set_protocol_meta(txn, metadata::ProtocolMeta::from_validated(version, local, remote));
  if (!written) co_return std::unexpected(error::PrepareResumeError::from(std::move(written.error())));
  co_return std::expected<void, error::PrepareResumeError>{};
}

}  // namespace zelto::sync_docs::machine::negotiating
