#pragma once
// Protocol flags as peers exchange them (raw flag numbers), the rules that decide whether two
// peers' document-format flags allow them to sync, and the flag gate that a virtual connection
// must pass before it is handed to a physical connection.
//
// Only the two document-format flags, "no_v2" (2) and "no_v3" (3), must match; "no_v2" is also
// satisfied by "no_v3", since a peer that dropped the version-3 format has dropped version 2 too.
// Unknown flag numbers from a newer peer are carried and ignored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "transports/connect/protocol_chooser.h"

namespace zelto::multiplexer {

inline constexpr std::uint8_t kFlagNoV2 = 2;
inline constexpr std::uint8_t kFlagNoV3 = 3;

using RawProtocolFlags = std::vector<std::uint8_t>;

// "no_v2", "no_v3", "prefer_ovl", "ds509_fix", "accepts_arkv_diffs", "supports_propagation_trace";
// any other number as its decimal form.
std::string protocol_flag_name(std::uint8_t flag);
// The names in order, e.g. "[no_v2, no_v3]".
std::string protocol_flags_text(std::span<const std::uint8_t> flags);

bool is_document_format_flag(std::uint8_t flag) noexcept;
// Whether the set holds the flag; "no_v2" is satisfied by "no_v3" as well.
bool flags_satisfy(std::span<const std::uint8_t> flags, std::uint8_t flag) noexcept;

// The first document-format flag of one side that the other does not satisfy (local flags first,
// then remote), or nothing when the two sets are compatible.
std::optional<std::uint8_t> verify_compatibility_with(std::span<const std::uint8_t> local,
                                                      std::span<const std::uint8_t> remote) noexcept;
// Accepts every pair of sets: a peer may pass a flag on to the other. Refusal happens at the flag
// gate below.
std::optional<std::uint8_t> verify_compatibility_allowing_infection(std::span<const std::uint8_t> local,
                                                                    std::span<const std::uint8_t> remote) noexcept;
// True when the flag is a document-format flag that `self` satisfies and `other` does not.
bool can_infect(std::span<const std::uint8_t> self, std::span<const std::uint8_t> other, std::uint8_t flag) noexcept;

// The flag gate: the local active flags (from the chooser) must be compatible with the remote
// flags. A mismatch on "no_v3" from a remote that still uses the version-3 format is a WARN (the
// remote may migrate and come back); every other mismatch and a chooser failure are ERRORs.
// Returns whether the connection may go on.
runtime::Task<bool> ensure_protocol_flags_are_ok(const transports::ProtocolVersionChooser& chooser,
                                                 std::string_view app_name, RawProtocolFlags remote_flags);

}  // namespace zelto::multiplexer
