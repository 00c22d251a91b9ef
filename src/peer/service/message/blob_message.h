// The native attachment-transfer message as the replication message format carries it: requests
// for byte ranges of an attachment, the chunks that answer them, refusals, and the availability
// announcements. Only this least form lives here; the attachment session that sends and reads
// these messages is built on top of it.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/ids/attachment_id.h"

namespace zelto::peer::service::message {

using types::AttachmentId;

// A requested byte range of an attachment: [first, second] as the requester wrote it.
using AttachmentRange = std::pair<std::uint64_t, std::uint64_t>;

struct AttachmentGetPayload {
  AttachmentId id;
  std::vector<AttachmentRange> ranges;
  friend bool operator==(const AttachmentGetPayload&, const AttachmentGetPayload&) = default;
};

struct AttachmentChunkPayload {
  AttachmentId id;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const AttachmentChunkPayload&, const AttachmentChunkPayload&) = default;
};

// Why an attachment request cannot be answered (declaration order is the wire order).
enum class AttachmentErrKind : std::uint8_t { Incomplete, NotFound, NotAllowed, Busy };
// "Incomplete", "NotFound", "NotAllowed", "Busy": the debug form and the wire text.
std::string_view to_string(AttachmentErrKind k) noexcept;

struct AttachmentErrPayload {
  AttachmentId id;
  AttachmentErrKind kind = AttachmentErrKind::Incomplete;
  friend bool operator==(const AttachmentErrPayload&, const AttachmentErrPayload&) = default;
};

// Encoded availability data, shared and immutable: one filter is often sent to several peers.
class AttachmentAvailabilityDataPayload {
 public:
  AttachmentAvailabilityDataPayload() : data_(std::make_shared<std::vector<std::uint8_t>>()) {}
  explicit AttachmentAvailabilityDataPayload(std::vector<std::uint8_t> data)
      : data_(std::make_shared<std::vector<std::uint8_t>>(std::move(data))) {}

  const std::vector<std::uint8_t>& data() const { return *data_; }
  bool is_shared() const { return data_.use_count() > 1; }
  // The bytes: taken over when nobody else holds them, copied otherwise.
  std::vector<std::uint8_t> into_bytes() &&;

  friend bool operator==(const AttachmentAvailabilityDataPayload& a, const AttachmentAvailabilityDataPayload& b) {
    return *a.data_ == *b.data_;
  }

 private:
  // Never null; mutated only by into_bytes when it is the last holder.
  std::shared_ptr<std::vector<std::uint8_t>> data_;
};

struct AttachmentAvailabilityIdsPayload {
  std::vector<AttachmentId> ids;
  friend bool operator==(const AttachmentAvailabilityIdsPayload&, const AttachmentAvailabilityIdsPayload&) = default;
};

class BlobMessage {
 public:
  using Variant = std::variant<AttachmentGetPayload, AttachmentChunkPayload, AttachmentErrPayload,
                               AttachmentAvailabilityDataPayload, AttachmentAvailabilityIdsPayload>;

  BlobMessage(AttachmentGetPayload p) : v_(std::move(p)) {}               // NOLINT
  BlobMessage(AttachmentChunkPayload p) : v_(std::move(p)) {}             // NOLINT
  BlobMessage(AttachmentErrPayload p) : v_(std::move(p)) {}               // NOLINT
  BlobMessage(AttachmentAvailabilityDataPayload p) : v_(std::move(p)) {}  // NOLINT
  BlobMessage(AttachmentAvailabilityIdsPayload p) : v_(std::move(p)) {}   // NOLINT

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // "AttachmentGet", "AttachmentChunk", "AttachmentErr", "AttachmentAvailabilityFilter",
  // "AttachmentAvailability".
  std::string_view kind_name() const;
  // The variant with its fields; chunk and filter bytes only by their count, e.g.
  // "AttachmentChunk { id: AttachmentId(...), offset: 0, len: 4 }".
  std::string debug() const;

  friend bool operator==(const BlobMessage&, const BlobMessage&) = default;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const BlobMessage& m);

}  // namespace zelto::peer::service::message
