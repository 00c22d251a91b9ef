#pragma once
// The rules by which the two ends of a reliable stream settle its compression. The opener offers
// its schemes; the acceptor takes the first offered one it accepts for the topic and can start;
// an opener that sends before the answer may only use a scheme the peer always accepts, and then
// exactly one.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link2/compression/compression.h"

namespace zelto::link2::compression {

// Log texts of the negotiation, for the stream code that reports them.
inline constexpr std::string_view kDuplicateOfferedScheme = "Received duplicate compression scheme in stream opening request";
inline constexpr std::string_view kMultipleResponseSchemes =
    "Received multiple compression schemes in response to stream opening request";
inline constexpr std::string_view kOwnInitFailed = "Failed to initialize compression set by ourself";
inline constexpr std::string_view kServerInitFailed = "Failed to initialize compression set by server";
inline constexpr std::string_view kOptimisticNotSingle =
    "Optimistic stream failed to select a single compression scheme, causing it to fail. This is definitely a bug, "
    "please report this to Zelto.";
inline constexpr std::string_view kUnreliableIgnored = "Ignoring compression requests for unreliable stream";

// The acceptor's choice: the first scheme of `offered`, in offer order, whose id is in
// `accepted` (the topic's list) and that initialises; nothing when none does. Logs at debug level
// each scheme skipped for a failed initialisation and the one chosen (fields `peer`, `stream_id`).
std::unique_ptr<Compressor> choose_for_accept(const CompressionSchemeList& offered, const CompressionSchemeList& accepted,
                                              std::string_view peer, std::uint64_t stream_id);

// Why an optimistic open cannot go ahead; the open fails.
struct OptimisticSelectionError {
  enum class Kind : std::uint8_t { MoreThanOne, InitFailed };
  Kind kind;
  CompressionSchemeList usable;  // the requested schemes the peer always accepts
  std::optional<CompressionInitError> init_error;
};

// What an opener that sends before the answer uses: the requested schemes narrowed to those the
// peer always accepts; none left: no compression (nothing); one: its compressor, the only scheme
// to offer; more: an error. Logs the error at ERROR level (fields `topic`, `compression`,
// `excess_compressions`, or `error`) before returning it.
std::expected<std::unique_ptr<Compressor>, OptimisticSelectionError> select_for_optimistic_open(
    const CompressionSchemeList& requested, const CompressionSchemeList& always_accepted, std::string_view topic);

}  // namespace zelto::link2::compression
