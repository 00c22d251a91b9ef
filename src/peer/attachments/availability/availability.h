// Which attachments a peer holds bytes of. LocalAvailability is this peer's own set, shared by
// every transfer session of the component behind an asynchronous read-write lock (add_id under
// the write lock, changes under the read lock); RemoteAvailability is what one remote peer told
// a session about its set.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cbor/error.h"
#include "peer/attachments/availability/bloom_filter.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/shutdown.h"
#include "tlv/errors.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments::availability {

using types::AttachmentId;

// The length of a SHA-256 or BLAKE3 attachment id, the unit in which the change log is bounded.
inline constexpr std::size_t kIdLen = 34;
// The most ids the change log keeps whatever the filter's capacity, so that one announcement
// stays within what a peer reads.
inline constexpr std::size_t kMaxChangeLogIds = std::size_t{1} << 18;

// The encoded filter as sessions send it: shared, immutable.
using EncodedFilter = std::shared_ptr<const std::vector<std::uint8_t>>;

// What a session sends its peer: the ids added since its cursor, or the whole filter.
struct AvailabilityIds {
  std::vector<AttachmentId> ids;  // oldest first
};
struct AvailabilityFilter {
  EncodedFilter data;
};
using AvailabilityChanges = std::variant<AvailabilityIds, AvailabilityFilter>;

class LocalAvailability final : public shutdown::Shutdown {
 public:
  LocalAvailability() = default;

  // Counts the call, adds the id to the filter (dropping the cached encoding when it was new)
  // and to the change log, then trims the log to 1.5 × the filter's capacity in 34-byte units.
  void add_id(const AttachmentId& id);

  // With a cursor (a counter value this set handed out before): the ids added since, when the log
  // still reaches back that far; otherwise, and without a cursor, the encoded filter, encoded at
  // most once per change and shared by every caller until the next. A cursor above the counter
  // is a broken invariant.
  AvailabilityChanges changes(std::optional<std::uint64_t> cursor) const;

  // add_id calls so far: the cursor of a session that has reported everything.
  std::uint64_t counter() const noexcept { return counter_; }
  std::size_t change_log_len() const noexcept { return log_.size(); }
  const GrowableBloomFilter& filter() const noexcept { return filter_; }

  // Nothing to stop: counter, change log and filter are plain values.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const override;

 private:
  std::uint64_t counter_ = 0;
  std::deque<AttachmentId> log_;
  GrowableBloomFilter filter_;
  // The last encoding handed out, held weakly: freed once no session holds it. Its own small
  // lock, because changes() runs under the shared lock of the whole set yet may fill it.
  mutable std::shared_mutex cache_mu_;
  mutable std::weak_ptr<const std::vector<std::uint8_t>> cache_;
};

// The filter's envelope: semantic tag 96 (Bloom filter), type tag CBOR, the filter's CBOR map.
std::vector<std::uint8_t> encode_filter(const GrowableBloomFilter& f);

class AvailabilityDataError {
 public:
  enum class Kind : std::uint8_t { Tlv, UnknownKind, Cbor };

  static AvailabilityDataError tlv(tlv::Error e) { return AvailabilityDataError(Kind::Tlv, e.message()); }
  static AvailabilityDataError unknown_kind() { return AvailabilityDataError(Kind::UnknownKind, "Unknown avalability data"); }
  static AvailabilityDataError cbor(const cbor::Error& e) { return AvailabilityDataError(Kind::Cbor, e.message); }

  Kind kind() const noexcept { return kind_; }
  // The TLV or CBOR reader's text, or "Unknown avalability data".
  const std::string& message() const noexcept { return text_; }

 private:
  AvailabilityDataError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class RemoteAvailability {
 public:
  // Before the peer has sent a filter: everything may be there.
  RemoteAvailability() = default;

  // The peer's availability data (an envelope as encode_filter writes it); refused when it is
  // malformed, of another kind or beyond the filter's bounds.
  static std::expected<RemoteAvailability, AvailabilityDataError> from_data(std::span<const std::uint8_t> data);

  bool is_unfiltered() const noexcept { return !filter_.has_value(); }
  bool may_contain(const AttachmentId& id) const;
  // A single id the peer reported: kept in the filter (nothing to do while unfiltered).
  void add_id(const AttachmentId& id);

  const std::optional<GrowableBloomFilter>& filter() const noexcept { return filter_; }

 private:
  explicit RemoteAvailability(GrowableBloomFilter f) : filter_(std::move(f)) {}
  std::optional<GrowableBloomFilter> filter_;
};

}  // namespace zelto::peer::attachments::availability
