// Blob frames: one TLV envelope with the single type tag CBOR around the versioned envelope
// {"1": message}, the message a map whose "m" names its kind ("g", "c", "e", "F", "f") and whose
// other keys are the payload's. Error kinds travel as one letter here.
//
// Readers are lenient where older or other writers differ: "m" anywhere in the map or as an
// index, a message as an array of its values, byte fields as byte strings, text or integer
// arrays, a JSON value (type tag 8) of the same shape, unknown payload keys skipped. A kind this
// build does not know reads as no message. Everything a peer sends is bounded before it is kept:
// the frame, the number of ranges of a request and the number of ids of an announcement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "cbor/error.h"
#include "cbor/reader.h"
#include "peer/attachments/availability/availability.h"
#include "peer/transfer/message/blob_message.h"
#include "tlv/envelope.h"
#include "tlv/errors.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::transfer::message {

// The largest frame read: what one channel message may carry at most.
inline constexpr std::size_t kMaxFrameLen = std::size_t{32} << 20;
// The room a chunk's bytes are read behind: more than a chunk frame's TLV header and CBOR fields
// in front of its bytes ever take, so the frame is made by writing them there (encode_shared).
inline constexpr std::size_t kChunkHeadRoom = 256;
// The most ranges one request may ask for; a requester with more missing ranges asks for the
// first ones and the rest later.
inline constexpr std::size_t kMaxRanges = std::size_t{1} << 16;
// The most ids one availability announcement may carry (more than the local change log ever
// holds, see LocalAvailability).
inline constexpr std::size_t kMaxAvailabilityIds = attachments::availability::kMaxChangeLogIds;

class CompatError {
 public:
  enum class Kind : std::uint8_t { InvalidAttachmentId, Serialization, Io };

  static CompatError invalid_attachment_id(types::AttachmentIdConversionError e) { return CompatError(std::move(e)); }
  static CompatError serialization(tlv::Error e) { return CompatError(std::move(e)); }
  static CompatError io(std::error_code ec) { return CompatError(ec); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const types::AttachmentIdConversionError* attachment_id_error() const {
    return std::get_if<types::AttachmentIdConversionError>(&v_);
  }
  const std::error_code* io_error() const { return std::get_if<std::error_code>(&v_); }

  // The id error's own text, the TLV error's own text, or "I/O error while encoding TLV: <io>".
  std::string message() const;
  std::string debug() const;

 private:
  explicit CompatError(types::AttachmentIdConversionError e) : v_(std::move(e)) {}
  explicit CompatError(tlv::Error e) : v_(std::move(e)) {}
  explicit CompatError(std::error_code ec) : v_(ec) {}
  std::variant<types::AttachmentIdConversionError, tlv::Error, std::error_code> v_;
};

class DecoderError {
 public:
  enum class Kind : std::uint8_t { InvalidTlv, Undeserializable, Conversion };

  static DecoderError invalid_tlv(tlv::Error e) { return DecoderError(Kind::InvalidTlv, e.message()); }
  static DecoderError undeserializable(const cbor::Error& e) { return DecoderError(Kind::Undeserializable, e.message); }
  static DecoderError undeserializable(std::string text) { return DecoderError(Kind::Undeserializable, std::move(text)); }
  static DecoderError conversion(CompatError e) {
    auto text = e.message();
    return DecoderError(Kind::Conversion, std::move(text));
  }

  Kind kind() const noexcept { return kind_; }
  // The carried error's own text.
  const std::string& detail() const noexcept { return detail_; }
  // "not a valid TLV: ...", "Undeserializable session message: ...", "could not convert message
  // to native format: ...".
  std::string message() const;

 private:
  DecoderError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

std::ostream& operator<<(std::ostream& os, const CompatError& e);
std::ostream& operator<<(std::ostream& os, const DecoderError& e);

// The bounded readers of a request's ranges ("r": arrays [start, length]) and of an
// announcement's ids ("i": byte fields), over one encoded item; the unified message reads its
// fields with them too.
std::expected<std::vector<ByteRange>, cbor::Error> read_range_list(std::span<const std::uint8_t> item,
                                                                  const cbor::ReadOptions& o);
std::expected<std::vector<MessageBytes>, cbor::Error> read_id_list(std::span<const std::uint8_t> item,
                                                                  const cbor::ReadOptions& o);

// The CBOR of the versioned envelope of `m`: {"1": {"m": tag, payload keys...}}.
std::vector<std::uint8_t> encode_versioned(const BlobMessage& m);

class Encoder {
 public:
  // The whole frame in one buffer.
  static std::vector<std::uint8_t> encode(const BlobMessage& m);
  // The same bytes as one shared block. A chunk whose bytes were read behind room for the head
  // has it written there, so its bytes are not copied; any other message is encoded as above.
  static channels::SharedBytes encode_shared(BlobMessage m);

  // Writes the frame to `w`: the TLV header and the CBOR, a chunk's bytes straight from the
  // message. On failure `w` may hold part of the frame.
  template <tlv::ByteWriter W>
  static std::expected<void, CompatError> encode_to_writer(const BlobMessage& m, W& w) {
    Parts parts = split(m);
    for (std::span<const std::uint8_t> piece : {std::span<const std::uint8_t>(parts.head), parts.tail}) {
      if (piece.empty()) continue;
      if (auto r = w.write_all(piece); !r) return std::unexpected(CompatError::io(r.error()));
    }
    return {};
  }

 private:
  // The frame as the bytes written here (TLV header and CBOR up to a chunk's content) and the
  // bytes that follow them unchanged (a chunk's content, else empty).
  struct Parts {
    std::vector<std::uint8_t> head;
    std::span<const std::uint8_t> tail;
  };
  static Parts split(const BlobMessage& m);
};

class Decoder {
 public:
  // The message of one received frame; none for a message to ignore. Chunks of definite-length
  // byte strings borrow from `frame`, which must outlive the message.
  static std::expected<std::optional<BlobMessage>, DecoderError> decode_bytes(std::span<const std::uint8_t> frame);
  // decode_bytes of a temporary would hand out views into it.
  static std::expected<std::optional<BlobMessage>, DecoderError> decode_bytes(std::vector<std::uint8_t>&&) = delete;
  // The message of one received payload. A chunk's bytes are a share of the payload's buffer, so
  // they outlive whoever holds the payload and reach the store without a copy.
  static std::expected<std::optional<BlobMessage>, DecoderError> decode_shared(const channels::SharedBytes& frame);
};

}  // namespace zelto::peer::transfer::message
