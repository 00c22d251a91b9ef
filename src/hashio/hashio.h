// Streams hashed while they pass: a reader that hashes what it delivers, a
// reader that checks a stream against a stored digest envelope, and a writer
// that fingerprints what it writes. The digest of a stream is the hash of its
// bytes followed by their count as 8 little-endian bytes, packaged as a
// digest envelope (SHA-256, BLAKE3 or XXH3-128 by type tag).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "hashio/io.h"
#include "tlv/envelope.h"
#include "tlv/packagers/hashes.h"

namespace zelto::hashio {

// The hash states and their digest envelopes live with the TLV packagers;
// the streams here only feed them.
namespace hashes = tlv::packagers::hashes;

// A reader that hashes exactly the bytes it delivers, once each, in order,
// through any of the three hashes; behind one heap allocation whatever the
// hash.
template <ByteReader R>
class ErasedHashedReader {
 public:
  virtual ~ErasedHashedReader() = default;
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) = 0;
  // Hashes the 8-byte little-endian total, finishes into the digest envelope
  // and hands back the inner reader. The object is spent afterwards.
  virtual std::pair<tlv::TLV, R> dyn_finalize() = 0;

  std::expected<std::size_t, std::error_code> read_vectored(std::span<const std::span<std::uint8_t>> bufs) {
    return hashio::read_vectored(*this, bufs);
  }
  bool is_read_vectored() const { return false; }
  std::expected<std::size_t, std::error_code> read_to_end(std::vector<std::uint8_t>& out) {
    return hashio::read_to_end(*this, out);
  }
  std::expected<std::size_t, std::error_code> read_to_string(std::string& out) {
    return hashio::read_to_string(*this, out);
  }
  std::expected<void, std::error_code> read_exact(std::span<std::uint8_t> buf) {
    return hashio::read_exact(*this, buf);
  }
};

template <hashes::TLVSupportedHash H, ByteReader R>
class HashedReader final : public ErasedHashedReader<R> {
 public:
  explicit HashedReader(R inner) : inner_(std::move(inner)) {}

  // An inner error passes unchanged and nothing is hashed.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    auto n = read_some(inner_, buf);
    if (n && *n > 0) {
      hash_.update(buf.first(*n));
      total_ += *n;
    }
    return n;
  }

  std::pair<tlv::TLV, R> dyn_finalize() override {
    tlv::TLV digest = std::move(hash_).finalize_with_length(total_);
    return {std::move(digest), std::move(inner_)};
  }
  std::pair<tlv::TLV, R> finalize() && { return dyn_finalize(); }

  std::uint64_t total() const { return total_; }
  R& inner() { return inner_; }

 private:
  R inner_;
  hashes::Hasher<H> hash_;
  std::uint64_t total_ = 0;
};

// Why a verifying reader could not be built.
class Error {
 public:
  enum class Kind { NotAHashFunction };
  // The type tag that names no hash; none when the envelope had no type tag.
  static Error not_a_hash_function(std::optional<tlv::TypeTag> tag) { return Error(tag); }
  Kind kind() const { return Kind::NotAHashFunction; }
  std::optional<tlv::TypeTag> tag() const { return tag_; }
  // "TLV tag CBOR is not a hash function"
  std::string message() const;
  std::string debug() const;

 private:
  explicit Error(std::optional<tlv::TypeTag> tag) : tag_(tag) {}
  std::optional<tlv::TypeTag> tag_;
};

namespace detail {
template <ByteReader R>
std::expected<std::unique_ptr<ErasedHashedReader<R>>, Error> hashed_reader_for(tlv::TypeTag tag, R& inner) {
  switch (tag) {
    case tlv::TypeTag::Sha2256:
      return std::make_unique<HashedReader<hashes::Sha256, R>>(std::move(inner));
    case tlv::TypeTag::Blake3:
      return std::make_unique<HashedReader<hashes::Blake3, R>>(std::move(inner));
    case tlv::TypeTag::XXH3_128:
      return std::make_unique<HashedReader<hashes::Xxh3_128, R>>(std::move(inner));
    default:
      return std::unexpected(Error::not_a_hash_function(tag));
  }
}
}  // namespace detail

// Reads a stream and tells at the end whether it matches an expected digest
// envelope; or, in the pass-through form, reads without hashing.
template <ByteReader R>
class VerifyingReader {
 public:
  // The expected envelope's first type tag picks the hash: 16 SHA-256,
  // 17 BLAKE3, 18 XXH3-128. Any other tag is refused before a byte is read;
  // the reader and the envelope are dropped.
  static std::expected<VerifyingReader, Error> new_from_tlv(tlv::TLV expected, R inner) {
    if (expected.type_tags.empty()) return std::unexpected(Error::not_a_hash_function(std::nullopt));
    auto hashed = detail::hashed_reader_for(expected.type_tags.front(), inner);
    if (!hashed) return std::unexpected(hashed.error());
    VerifyingReader v;
    v.expected_.emplace(std::move(expected));
    v.hashed_ = std::move(*hashed);
    return v;
  }
  static VerifyingReader pass_through(R inner) {
    VerifyingReader v;
    v.plain_.emplace(std::move(inner));
    return v;
  }

  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    if (hashed_) return hashed_->read(buf);
    return read_some(*plain_, buf);
  }
  std::expected<std::size_t, std::error_code> read_vectored(std::span<const std::span<std::uint8_t>> bufs) {
    return hashio::read_vectored(*this, bufs);
  }
  std::expected<std::size_t, std::error_code> read_to_end(std::vector<std::uint8_t>& out) {
    return hashio::read_to_end(*this, out);
  }
  std::expected<std::size_t, std::error_code> read_to_string(std::string& out) {
    return hashio::read_to_string(*this, out);
  }
  std::expected<void, std::error_code> read_exact(std::span<std::uint8_t> buf) {
    return hashio::read_exact(*this, buf);
  }

  bool is_verifying() const { return hashed_ != nullptr; }

  // (matches, inner reader). Only the value bytes are compared: same length,
  // same bytes; tags play no part. What was read is what is compared, so a
  // caller that stopped early gets a mismatch. The pass-through form always
  // matches.
  std::pair<bool, R> finalize() && {
    if (!hashed_) return {true, std::move(*plain_)};
    auto [digest, inner] = hashed_->dyn_finalize();
    hashed_.reset();
    auto got = digest.value.bytes();
    auto want = expected_->value.bytes();
    bool same = got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin());
    return {same, std::move(inner)};
  }

 private:
  VerifyingReader() = default;
  std::optional<tlv::TLV> expected_;
  std::unique_ptr<ErasedHashedReader<R>> hashed_;
  std::optional<R> plain_;
};

// Writes through W and hashes every byte W accepted.
template <hashes::TLVSupportedHash H, ByteSink W>
class HashedWriter {
 public:
  explicit HashedWriter(W inner) : inner_(std::move(inner)) {}

  // One write of the inner sink; the bytes it accepted are hashed.
  std::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> buf) {
    auto n = write_some(inner_, buf);
    if (n && *n > 0) {
      hash_.update(buf.first(*n));
      total_ += *n;
    }
    return n;
  }

  // Writes the whole buffer: interrupted writes are repeated, a write that
  // takes nothing is IoErrc::kWriteZero, and any other error returns at once,
  // the bytes already accepted having been hashed.
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> buf) {
    while (!buf.empty()) {
      auto n = write(buf);
      if (!n) {
        if (n.error() == std::errc::interrupted) continue;
        return std::unexpected(n.error());
      }
      if (*n == 0) return std::unexpected(make_error_code(IoErrc::kWriteZero));
      buf = buf.subspan(*n);
    }
    return {};
  }

  std::expected<void, std::error_code> flush()
    requires requires(W& w) {
      { w.flush() } -> std::convertible_to<std::expected<void, std::error_code>>;
    }
  {
    return inner_.flush();
  }

  // (digest envelope, inner writer): the 8-byte little-endian total is hashed
  // last. This envelope is the checksum stored with the stream.
  std::pair<tlv::TLV, W> finish() && {
    tlv::TLV digest = std::move(hash_).finalize_with_length(total_);
    return {std::move(digest), std::move(inner_)};
  }

  std::uint64_t total() const { return total_; }
  W& inner() { return inner_; }

 private:
  W inner_;
  hashes::Hasher<H> hash_;
  std::uint64_t total_ = 0;
};

}  // namespace zelto::hashio
