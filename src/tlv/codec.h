#pragma once
// Stream framing: TLVCodec cuts whole envelopes off a receive buffer. Every
// message on a physical connection is framed this way, so the value length a
// peer announces is bounded before anything waits for or copies it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "tlv/envelope.h"
#include "tlv/limits.h"

namespace zelto::tlv::codec {

namespace errors {

class CodecError {
 public:
  enum class Kind { DecodeError, IOError, FrameTooLarge };

  static CodecError decode(Error e) { return CodecError(Kind::DecodeError, std::move(e), {}, 0, 0); }
  static CodecError io(std::error_code ec) {
    return CodecError(Kind::IOError, Error::incomplete_data(), ec, 0, 0);
  }
  static CodecError frame_too_large(std::uint64_t length, std::uint64_t max) {
    return CodecError(Kind::FrameTooLarge, Error::incomplete_data(), {}, length, max);
  }

  Kind kind() const { return kind_; }
  // The wrapped envelope error of DecodeError.
  const Error& decode_error() const { return decode_; }
  const std::error_code& io_error() const { return io_; }
  // FrameTooLarge: the announced value length and the limit it broke.
  std::uint64_t length() const { return length_; }
  std::uint64_t max() const { return max_; }

  std::string message() const;
  std::string debug() const;
  bool operator==(const CodecError&) const = default;

 private:
  CodecError(Kind k, Error d, std::error_code io, std::uint64_t len, std::uint64_t max)
      : kind_(k), decode_(std::move(d)), io_(io), length_(len), max_(max) {}
  Kind kind_;
  Error decode_;
  std::error_code io_;
  std::uint64_t length_;
  std::uint64_t max_;
};

}  // namespace errors

using errors::CodecError;

// A growable receive buffer with a read position, so that consuming a frame
// does not move the bytes behind it.
class RecvBuffer {
 public:
  std::span<const std::uint8_t> data() const { return std::span<const std::uint8_t>(buf_).subspan(start_); }
  std::size_t size() const { return buf_.size() - start_; }
  bool empty() const { return size() == 0; }
  void append(std::span<const std::uint8_t> b) {
    compact();
    buf_.insert(buf_.end(), b.begin(), b.end());
  }
  // Room for n more bytes at the end; follow with commit() of the bytes written.
  std::span<std::uint8_t> prepare(std::size_t n) {
    compact();
    committed_ = buf_.size();
    buf_.resize(committed_ + n);
    return std::span<std::uint8_t>(buf_).subspan(committed_);
  }
  void commit(std::size_t n) { buf_.resize(committed_ + n); }
  void consume(std::size_t n) {
    start_ += n;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
  }

 private:
  void compact() {
    if (start_ != 0 && start_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
  }
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t committed_ = 0;
};

class TLVCodec {
 public:
  explicit TLVCodec(std::uint64_t max_message_size = kMaxMessageSize) : max_(max_message_size) {}

  // One whole validated envelope owning its value, nothing yet (more bytes
  // needed; the buffer is untouched), or an error. A frame whose value length
  // exceeds the maximum is refused as soon as its header is complete.
  std::expected<std::optional<TLV>, CodecError> decode(RecvBuffer& buf) const;
  // The same over a plain vector: the consumed bytes are erased from its front.
  std::expected<std::optional<TLV>, CodecError> decode(std::vector<std::uint8_t>& buf) const;
  // Over a slice: the envelope and the bytes it occupies.
  std::expected<std::optional<std::pair<TLV, std::size_t>>, CodecError> decode_slice(
      std::span<const std::uint8_t> in) const;

  std::uint64_t max_message_size() const { return max_; }

 private:
  std::uint64_t max_;
};

}  // namespace zelto::tlv::codec
