/*
 * Decides whether two peers' document-format flags let them sync, and turns that verdict into a
 * yes or no plus a log line. The checks are pure functions over spans of raw flag numbers, built
 * on one membership rule in which "no_v3" also counts as "no_v2". The gate at the end is the part
 * that suspends: it asks the chooser for the local flags, runs the strict check in both directions
 * and picks the log level from the kind of mismatch.
 */
#include "multiplexer/virt/protocol_flags.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.h"

namespace zelto::multiplexer {

namespace {
constexpr std::string_view kTarget = "zelto_multiplexer::virt::protocol_flags";

bool holds(std::span<const std::uint8_t> flags, std::uint8_t flag) noexcept {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// One direction of the check. The order of `from` decides which flag is named: against an empty
// set, {2, 3} gives 2 and {3, 2} gives 3. Flags other than the two format flags are skipped, so
// they can't cause a mismatch.
std::optional<std::uint8_t> first_unsatisfied(std::span<const std::uint8_t> from,
                                              std::span<const std::uint8_t> against) noexcept {
  for (std::uint8_t f : from) {
    if (is_document_format_flag(f) && !flags_satisfy(against, f)) return f;
  }
  return std::nullopt;
}
}  // namespace

std::string protocol_flag_name(std::uint8_t flag) {
  switch (flag) {
    case 2: return "no_v2";
    case 3: return "no_v3";
    case 4: return "prefer_ovl";
    case 5: return "ds509_fix";
    case 6: return "accepts_arkv_diffs";
    case 7: return "supports_propagation_trace";
    default: return std::to_string(flag);
  }
}

std::string protocol_flags_text(std::span<const std::uint8_t> flags) {
  std::string out = "[";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i != 0) out += ", ";
    out += protocol_flag_name(flags[i]);
  }
  out += "]";
  return out;
}

bool is_document_format_flag(std::uint8_t flag) noexcept { return flag == kFlagNoV2 || flag == kFlagNoV3; }

bool flags_satisfy(std::span<const std::uint8_t> flags, std::uint8_t flag) noexcept {
  // The rule runs one way: {3} satisfies 2, but {2} does not satisfy 3.
  if (flag == kFlagNoV2) return holds(flags, kFlagNoV2) || holds(flags, kFlagNoV3);
  return holds(flags, flag);
}

std::optional<std::uint8_t> verify_compatibility_with(std::span<const std::uint8_t> local,
                                                      std::span<const std::uint8_t> remote) noexcept {
  // An empty side satisfies nothing, so the general walk already names the other side's first
  // document-format flag.
  if (auto m = first_unsatisfied(local, remote)) return m;
  // Needed because a one-way pass is not enough: local {2} against remote {2, 3} passes above, and
  // the remote's 3 is caught here.
  return first_unsatisfied(remote, local);
}

std::optional<std::uint8_t> verify_compatibility_allowing_infection(std::span<const std::uint8_t>,
                                                                    std::span<const std::uint8_t>) noexcept {
  return std::nullopt;
}

bool can_infect(std::span<const std::uint8_t> self, std::span<const std::uint8_t> other, std::uint8_t flag) noexcept {
  return is_document_format_flag(flag) && flags_satisfy(self, flag) && !flags_satisfy(other, flag);
}

// `remote_flags` is taken by value so that it lives in the coroutine frame across the await.
// `chooser` is a reference and must outlive the task.
runtime::Task<bool> ensure_protocol_flags_are_ok(const transports::ProtocolVersionChooser& chooser,
                                                 std::string_view app_name, RawProtocolFlags remote_flags) {
  (void)app_name;  // the chooser answers for the instance's application
  auto local = co_await chooser->active_flags();
  if (!local) {
    ZLOG_ERROR(kTarget, "Failed to get set of active protocol flags", logging::field("error", local.error().message()));
    co_return false;
  }
  auto mismatch = verify_compatibility_with(*local, remote_flags);
  if (!mismatch) co_return true;
  // Local {3} against remote {2} gives true. When the 3 is the remote's own, as with local {2} and
  // remote {2, 3}, the last test fails and the refusal is logged as an error.
  const bool migratable = *mismatch == kFlagNoV3 && flags_satisfy(remote_flags, kFlagNoV2) &&
                          !flags_satisfy(remote_flags, kFlagNoV3);
  if (migratable) {
    ZLOG_WARN(kTarget,
              "Not allowing to acquire a virtual connection with a mismatched flag. This might trigger a CRDT "
              "migration of the remote peer, after which it should reconnect automatically",
              logging::field("flag", protocol_flag_name(*mismatch)),
              logging::field("local_active_flags", protocol_flags_text(*local)),
              logging::field("remote_flags", protocol_flags_text(remote_flags)));
  } else {
    ZLOG_ERROR(kTarget,
               "Trying to acquire a virtual connection with a mismatched flag. Not allowing a virtual conn to be "
               "acquired.",
               logging::field("flag", protocol_flag_name(*mismatch)),
               logging::field("local_active_flags", protocol_flags_text(*local)),
               logging::field("remote_flags", protocol_flags_text(remote_flags)));
  }
  co_return false;
}

}  // namespace zelto::multiplexer
