/*
 * Settles which compressor a stream starts with, on the accepting side and for an opener that
 * sends before any answer. Both paths first narrow the candidates by the other list and then ask
 * `init` for a compressor, so a matching scheme can still turn out unusable. The acceptor treats
 * that as a reason to try the next offer, while the optimistic opener returns an error. A null
 * compressor is a valid outcome of either function and means the stream runs uncompressed.
 */
#include "link2/compression/negotiation.h"

#include "logging/log.h"

namespace zelto::link2::compression {

namespace {
constexpr std::string_view kNegotiationTarget = "zelto_link2::compression::negotiation";
}

std::unique_ptr<Compressor> choose_for_accept(const CompressionSchemeList& offered, const CompressionSchemeList& accepted,
                                              std::string_view peer, std::uint64_t stream_id) {
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const CompressionScheme& s = offered[i];
    // Only the id is compared; the offered arguments are first judged by `init`, which is why an
    // accepted id can still fail below.
    if (!accepted.contains_id(s.scheme_id)) continue;
    auto c = init(s);
    if (!c) {
      ZLOG_DEBUG(kNegotiationTarget, "Failed to initialize compression scheme, falling back to next scheme",
                 logging::field("peer", std::string(peer)), logging::field("stream_id", stream_id),
                 logging::field("error", c.error().scheme.debug() + ": " + c.error().reason));
      continue;
    }
    ZLOG_DEBUG(kNegotiationTarget, "Initialized compression scheme", logging::field("peer", std::string(peer)),
               logging::field("stream_id", stream_id), logging::field("scheme", s.debug()));
    return std::move(*c);
  }
  return nullptr;
}

std::expected<std::unique_ptr<Compressor>, OptimisticSelectionError> select_for_optimistic_open(
    const CompressionSchemeList& requested, const CompressionSchemeList& always_accepted, std::string_view topic) {
  CompressionSchemeList usable = requested.intersect(always_accepted);
  // Holds a null pointer as a success value, so callers must test the pointer as well as the
  // `expected`.
  if (usable.empty()) return std::unique_ptr<Compressor>();
  if (usable.size() > 1) {
    std::string excess;
    // Starts at 1 because `usable[0]` has its own log field: for usable schemes A, B and C the
    // excess reads "[B, C]".
    for (std::size_t i = 1; i < usable.size(); ++i) excess += (i > 1 ? ", " : "") + usable[i].debug();
    ZLOG_ERROR(kNegotiationTarget, kOptimisticNotSingle, logging::field("topic", std::string(topic)),
               logging::field("compression", usable[0].debug()), logging::field("excess_compressions", "[" + excess + "]"));
    return std::unexpected(OptimisticSelectionError{OptimisticSelectionError::Kind::MoreThanOne, usable, std::nullopt});
  }
  auto c = init(usable[0]);
  if (!c) {
    ZLOG_ERROR(kNegotiationTarget, kOwnInitFailed, logging::field("topic", std::string(topic)),
               logging::field("error", c.error().reason));
    // Moves the error out, so the log call has to read its reason first.
    return std::unexpected(
        OptimisticSelectionError{OptimisticSelectionError::Kind::InitFailed, usable, std::move(c.error())});
  }
  return std::move(*c);
}

}  // namespace zelto::link2::compression
