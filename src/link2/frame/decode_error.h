#pragma once
// Every malformed input the link's decoders meet is a DecodeError value: it ends at most the
// stream or the link it came on, never the process.
#include <cstdint>
#include <string>
#include <utility>

#include "link2/compression/io_error.h"
#include "link2/frame/shared_bytes.h"
#include "link2/frame/tlv_type.h"

namespace zelto::link2::frame {

class DecodeError {
 public:
  enum class Kind : std::uint8_t { InvalidMessage, Decompress, UnknownType, ProtocolViolation, MessageTooBig };

  static DecodeError invalid_message(TlvType ty, SharedBytes payload) {
    DecodeError e(Kind::InvalidMessage);
    e.ty_ = ty;
    e.payload_ = std::move(payload);
    return e;
  }
  static DecodeError decompress(TlvType ty, compression::IoError error) {
    DecodeError e(Kind::Decompress);
    e.ty_ = ty;
    e.error_ = std::move(error);
    return e;
  }
  static DecodeError unknown_type(TlvType ty, SharedBytes payload) {
    DecodeError e(Kind::UnknownType);
    e.ty_ = ty;
    e.payload_ = std::move(payload);
    return e;
  }
  static DecodeError protocol_violation(std::string reason) {
    DecodeError e(Kind::ProtocolViolation);
    e.reason_ = std::move(reason);
    return e;
  }
  static DecodeError message_too_big(std::uint64_t expected_len) {
    DecodeError e(Kind::MessageTooBig);
    e.expected_len_ = expected_len;
    return e;
  }

  Kind kind() const { return kind_; }
  // InvalidMessage, Decompress, UnknownType.
  TlvType ty() const { return ty_; }
  // InvalidMessage, UnknownType.
  const SharedBytes& payload() const { return payload_; }
  // Decompress.
  const compression::IoError& error() const { return error_; }
  // ProtocolViolation.
  const std::string& reason() const { return reason_; }
  // MessageTooBig.
  std::uint64_t expected_len() const { return expected_len_; }

  // An UnknownType whose type is optional: the reader may skip it and go on.
  bool is_skippable() const { return kind_ == Kind::UnknownType && ty_.optional(); }

  // The display text, e.g. "Protocol Violation: ...".
  std::string message() const;
  // The variant name, e.g. "MessageTooBig".
  std::string_view name() const;

  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.kind_ == b.kind_ && a.ty_ == b.ty_ && a.payload_ == b.payload_ && a.error_ == b.error_ &&
           a.reason_ == b.reason_ && a.expected_len_ == b.expected_len_;
  }

 private:
  explicit DecodeError(Kind k) : kind_(k) {}
  Kind kind_;
  TlvType ty_{};
  SharedBytes payload_;
  compression::IoError error_;
  std::string reason_;
  std::uint64_t expected_len_ = 0;
};

}  // namespace zelto::link2::frame
