// The native attachment-transfer message: requests for byte ranges of an attachment, the chunks
// that answer them, refusals, and the two forms of a peer's availability announcement. The same
// types travel in the blob frames (the `1` envelope, error kinds as letters) and inside the
// replication channel's unified message (error kinds by their full names).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/headroom_bytes.h"
#include "channels/shared_bytes.h"
#include "peer/attachments/model/byte_range.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::transfer::message {

using types::AttachmentId;

// A byte range of an attachment: (start, length), the record's own type.
using attachments::ByteRange;

// Bytes of a message: owned, a view into the received frame (which must then outlive the
// message; to_owned() detaches them), a share of the received payload's buffer, which they keep
// alive, or bytes read behind free room, where the frame's head is written when it is sent.
class MessageBytes {
 public:
  MessageBytes() = default;
  MessageBytes(std::vector<std::uint8_t> owned) : data_(std::move(owned)) {}  // NOLINT
  MessageBytes(std::initializer_list<std::uint8_t> owned) : data_(std::vector<std::uint8_t>(owned)) {}
  MessageBytes(base::HeadroomBytes framable) : data_(std::move(framable)) {}  // NOLINT
  static MessageBytes borrowed(std::span<const std::uint8_t> view) {
    MessageBytes b;
    b.data_ = view;
    return b;
  }
  static MessageBytes shared(channels::SharedBytes bytes) {
    MessageBytes b;
    b.data_ = std::move(bytes);
    return b;
  }

  std::span<const std::uint8_t> view() const {
    if (const auto* v = std::get_if<std::vector<std::uint8_t>>(&data_)) return *v;
    if (const auto* b = std::get_if<channels::SharedBytes>(&data_)) return b->span();
    if (const auto* h = std::get_if<base::HeadroomBytes>(&data_)) return h->view();
    return std::get<std::span<const std::uint8_t>>(data_);
  }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool is_borrowed() const { return std::holds_alternative<std::span<const std::uint8_t>>(data_); }
  // The bytes with room in front of them for a head, if they were read so.
  base::HeadroomBytes* framable() { return std::get_if<base::HeadroomBytes>(&data_); }
  MessageBytes to_owned() const { return MessageBytes(std::vector<std::uint8_t>(view().begin(), view().end())); }
  // The bytes as a vector: owned ones handed over, the others copied.
  std::vector<std::uint8_t> into_vec() && {
    if (auto* v = std::get_if<std::vector<std::uint8_t>>(&data_)) return std::move(*v);
    auto b = view();
    return {b.begin(), b.end()};
  }
  // The bytes as a shared buffer: owned and shared ones handed over, borrowed ones copied.
  channels::SharedBytes into_shared() && {
    if (auto* v = std::get_if<std::vector<std::uint8_t>>(&data_)) return channels::SharedBytes(std::move(*v));
    if (auto* b = std::get_if<channels::SharedBytes>(&data_)) return std::move(*b);
    if (auto* h = std::get_if<base::HeadroomBytes>(&data_)) return std::move(*h).with_head({});
    return channels::copy_of(view());
  }

  friend bool operator==(const MessageBytes& a, const MessageBytes& b) {
    auto x = a.view(), y = b.view();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::variant<std::vector<std::uint8_t>, std::span<const std::uint8_t>, channels::SharedBytes, base::HeadroomBytes> data_;
};

// Why a request is refused. The order is the wire index.
enum class AttachmentErrorKind : std::uint8_t { Incomplete = 0, NotFound = 1, NotAllowed = 2, Busy = 3 };
inline constexpr std::size_t kAttachmentErrorKinds = 4;
// "Incomplete", "NotFound", "NotAllowed", "Busy": the debug form and the unified message's text.
std::string_view to_string(AttachmentErrorKind k) noexcept;
// "i", "f", "a", "b": the blob frame's text.
std::string_view letter(AttachmentErrorKind k) noexcept;

struct AttachmentGetPayload {
  AttachmentId id;
  std::vector<ByteRange> ranges;  // in the requester's order
  friend bool operator==(const AttachmentGetPayload&, const AttachmentGetPayload&) = default;
};

struct AttachmentChunkPayload {
  AttachmentId id;
  std::uint64_t offset = 0;
  MessageBytes chunk;
  friend bool operator==(const AttachmentChunkPayload&, const AttachmentChunkPayload&) = default;
};

struct AttachmentErrPayload {
  AttachmentId id;
  AttachmentErrorKind err = AttachmentErrorKind::Incomplete;
  friend bool operator==(const AttachmentErrPayload&, const AttachmentErrPayload&) = default;
};

// The encoded availability filter, shared and immutable: one buffer goes to every peer that asks
// before the filter changes.
class AttachmentAvailabilityDataPayload {
 public:
  using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

  AttachmentAvailabilityDataPayload() : data_(std::make_shared<const std::vector<std::uint8_t>>()) {}
  explicit AttachmentAvailabilityDataPayload(std::vector<std::uint8_t> data)
      : data_(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))) {}
  AttachmentAvailabilityDataPayload(std::initializer_list<std::uint8_t> data)
      : AttachmentAvailabilityDataPayload(std::vector<std::uint8_t>(data)) {}
  // A null buffer reads as empty data.
  explicit AttachmentAvailabilityDataPayload(Buffer shared)
      : data_(shared ? std::move(shared) : std::make_shared<const std::vector<std::uint8_t>>()) {}

  const std::vector<std::uint8_t>& data() const { return *data_; }
  const Buffer& buffer() const { return data_; }
  bool is_shared() const { return data_.use_count() > 1; }
  // A copy of the bytes: the buffer is immutable, and other messages may hold it.
  std::vector<std::uint8_t> into_bytes() && { return *data_; }

  friend bool operator==(const AttachmentAvailabilityDataPayload& a, const AttachmentAvailabilityDataPayload& b) {
    return *a.data_ == *b.data_;
  }

 private:
  Buffer data_;  // never null
};

struct AttachmentAvailabilityIdsPayload {
  std::vector<AttachmentId> ids;  // oldest first
  friend bool operator==(const AttachmentAvailabilityIdsPayload&, const AttachmentAvailabilityIdsPayload&) = default;
};

class BlobMessage {
 public:
  // Declaration order is the wire index of the tag ("g", "c", "e", "F", "f").
  using Variant = std::variant<AttachmentGetPayload, AttachmentChunkPayload, AttachmentErrPayload,
                               AttachmentAvailabilityDataPayload, AttachmentAvailabilityIdsPayload>;

  BlobMessage(AttachmentGetPayload p) : v_(std::move(p)) {}               // NOLINT
  BlobMessage(AttachmentChunkPayload p) : v_(std::move(p)) {}             // NOLINT
  BlobMessage(AttachmentErrPayload p) : v_(std::move(p)) {}               // NOLINT
  BlobMessage(AttachmentAvailabilityDataPayload p) : v_(std::move(p)) {}  // NOLINT
  BlobMessage(AttachmentAvailabilityIdsPayload p) : v_(std::move(p)) {}   // NOLINT

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class P>
  const P* get_if() const {
    return std::get_if<P>(&v_);
  }
  template <class P>
  P* get_if() {
    return std::get_if<P>(&v_);
  }

  // "AttachmentGet", "AttachmentChunk", "AttachmentErr", "AttachmentAvailabilityData",
  // "AttachmentAvailabilityIds".
  std::string_view kind_name() const;
  // The tag letter of the wire forms: "g", "c", "e", "F", "f".
  std::string_view tag() const;
  // The variant with its payload, chunk and filter bytes only by their count, e.g.
  // "AttachmentChunk(AttachmentChunkPayload { id: AttachmentId(...), offset: 0, chunk: 4 })".
  std::string debug() const;
  // The same message owning every byte it holds (a borrowed chunk is copied).
  BlobMessage to_owned() const;

  friend bool operator==(const BlobMessage&, const BlobMessage&) = default;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const BlobMessage& m);
std::ostream& operator<<(std::ostream& os, AttachmentErrorKind k);

}  // namespace zelto::peer::transfer::message
