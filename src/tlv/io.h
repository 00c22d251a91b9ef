#pragma once
// Byte streams for the record-stream operations: a boxed reader (DynRead)
// with the small in-memory and limiting adapters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace zelto::tlv::io {

// read() fills a prefix of the buffer and returns its length; 0 is the end of
// the stream. An error of kind std::errc::interrupted may be retried.
class Read {
 public:
  virtual ~Read() = default;
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) = 0;
};

using DynRead = std::unique_ptr<Read>;

// Reads a borrowed byte slice.
class SliceRead final : public Read {
 public:
  explicit SliceRead(std::span<const std::uint8_t> data) : data_(data) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), data_.size());
    if (n != 0) std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
};

// Reads an owned byte vector.
class VecRead final : public Read {
 public:
  explicit VecRead(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n != 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Ends the inner stream after exactly `limit` bytes (or earlier if it ends first).
class LimitedRead final : public Read {
 public:
  LimitedRead(DynRead inner, std::uint64_t limit) : inner_(std::move(inner)), left_(limit) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    if (left_ == 0) return 0;
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    auto n = inner_->read(buf);
    if (n) left_ -= *n;
    return n;
  }

 private:
  DynRead inner_;
  std::uint64_t left_;
};

// Reads until the buffer is full or the stream ends, retrying interrupted
// reads; returns the byte count.
inline std::expected<std::size_t, std::error_code> read_full(Read& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.subspan(got));
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace zelto::tlv::io
