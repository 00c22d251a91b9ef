#pragma once
// Digest envelopes: no semantic tag, one type tag naming the hash (16
// SHA-256, 17 BLAKE3, 18 XXH3-128) and the digest bytes as value. The digest
// of a byte string is always taken over the bytes followed by their length as
// 8 little-endian bytes, however the bytes are fed.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "blake3/blake3.h"
#include "tlv/envelope.h"
#include "tlv/packagers/errors.h"
#include "xxh3/xxh3.h"

namespace zelto::tlv::packagers::hashes {

// A hash state usable for digest envelopes. Finishing spends the state.
template <class H>
concept TLVSupportedHash = requires(H h, std::span<const std::uint8_t> b, std::vector<std::uint8_t>& out) {
  { H::kTag } -> std::convertible_to<TypeTag>;
  { H::kDigestLen } -> std::convertible_to<std::size_t>;
  h.update(b);
  { h.finalize_fixed() } -> std::same_as<std::array<std::uint8_t, H::kDigestLen>>;
  h.finalize_into(out);
};

// SHA-256 (FIPS 180-4) through OpenSSL.
class Sha256 {
 public:
  static constexpr TypeTag kTag = TypeTag::Sha2256;
  static constexpr std::size_t kDigestLen = 32;
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256();
  void update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, kDigestLen> finalize_fixed();
  void finalize_into(std::vector<std::uint8_t>& out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// BLAKE3, default (unkeyed) mode, 32-byte output.
class Blake3 {
 public:
  static constexpr TypeTag kTag = TypeTag::Blake3;
  static constexpr std::size_t kDigestLen = 32;
  void update(std::span<const std::uint8_t> data) { h_.update(data); }
  std::array<std::uint8_t, kDigestLen> finalize_fixed() { return h_.finalize(); }
  void finalize_into(std::vector<std::uint8_t>& out) {
    auto d = finalize_fixed();
    out.insert(out.end(), d.begin(), d.end());
  }

 private:
  blake3::Hasher h_;
};

// XXH3-128, seed 0, default secret; stored least significant byte first.
class Xxh3_128 {
 public:
  static constexpr TypeTag kTag = TypeTag::XXH3_128;
  static constexpr std::size_t kDigestLen = 16;
  void update(std::span<const std::uint8_t> data) { h_.update(data); }
  std::array<std::uint8_t, kDigestLen> finalize_fixed() { return h_.digest(); }
  void finalize_into(std::vector<std::uint8_t>& out) {
    auto d = finalize_fixed();
    out.insert(out.end(), d.begin(), d.end());
  }

 private:
  xxh3::Hasher128 h_;
};

// The digest envelope of a finished digest.
TLV digest_envelope(TypeTag tag, std::span<const std::uint8_t> digest);

inline std::array<std::uint8_t, 8> length_le(std::uint64_t n) {
  std::array<std::uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

// A record that feeds its own stable-hash stream into a hash state.
template <class T, class H>
concept StableHashable = requires(const T& v, H& h) { stable_hash(h, v); };

template <TLVSupportedHash H>
class Hasher {
 public:
  Hasher() = default;
  explicit Hasher(H state) : h_(std::move(state)) {}

  // Absorbs bytes as they are (no length); pair with finalize().
  Hasher& update(std::span<const std::uint8_t> data) {
    h_.update(data);
    return *this;
  }

  // The content hash of a byte string: its bytes, then its length.
  TLV hash(std::span<const std::uint8_t> bytes) && {
    h_.update(bytes);
    return std::move(*this).finalize_with_length(bytes.size());
  }

  // The hash of a record's stable-hash stream.
  template <class T>
    requires StableHashable<T, H>
  TLV hash(const T& value) && {
    stable_hash(h_, value);
    return std::move(*this).finalize();
  }

  // Hashes everything the reader yields, then its byte count; returns the
  // digest envelope and the count, or the reader's error. Interrupted reads
  // are repeated.
  template <class R>
  std::expected<std::pair<TLV, std::uint64_t>, std::error_code> hash_reader(R& reader) && {
    std::vector<std::uint8_t> buf(8192);
    std::uint64_t count = 0;
    for (;;) {
      auto n = reader.read(std::span<std::uint8_t>(buf));
      if (!n) {
        if (n.error() == std::errc::interrupted) continue;
        return std::unexpected(n.error());
      }
      if (*n == 0) break;
      h_.update(std::span<const std::uint8_t>(buf.data(), *n));
      count += *n;
    }
    return std::pair{std::move(*this).finalize_with_length(count), count};
  }

  // Finishes a byte stream that was fed through update(): absorbs its byte
  // count as 8 little-endian bytes, then finalize().
  TLV finalize_with_length(std::uint64_t count) && {
    h_.update(length_le(count));
    return std::move(*this).finalize();
  }

  // Finishes into the digest envelope; adds no length.
  TLV finalize() && {
    std::vector<std::uint8_t> v;
    v.reserve(32);
    h_.finalize_into(v);
    return TLV(std::nullopt, {H::kTag}, std::move(v));
  }

 private:
  H h_;
};

// ---- Comparison against an expected digest envelope ----------------------

// The digest bytes of the expected envelope's hash over data + length, or
// NotAHashFunctionError when its primary type tag names no hash.
std::expected<bool, HashFunctionError> hash_for_comparison(const TLV& expected, std::span<const std::uint8_t> data);

struct HashMismatch {
  std::vector<std::uint8_t> expected;
  std::vector<std::uint8_t> computed;
};

// As hash_for_comparison; a mismatch carries both digests for the caller's message.
std::expected<std::optional<HashMismatch>, HashFunctionError> hash_for_comparison_reporting(
    const TLV& expected, std::span<const std::uint8_t> data);

namespace detail {
template <TLVSupportedHash H, class R>
std::expected<bool, HashFunctionError> reader_matches(std::span<const std::uint8_t> expected, R& reader) {
  auto r = Hasher<H>().hash_reader(reader);
  if (!r) return std::unexpected(HashFunctionError::io(r.error()));
  auto got = r->first.value.bytes();
  return got.size() == expected.size() && std::equal(got.begin(), got.end(), expected.begin());
}
}  // namespace detail

// Hashes the reader as the expected digest was made and compares.
template <class R>
std::expected<bool, HashFunctionError> hash_reader_for_comparison(const TLV& expected, R& reader) {
  auto want = expected.value.bytes();
  switch (expected.primary()) {
    case TypeTag::Sha2256:
      return detail::reader_matches<Sha256>(want, reader);
    case TypeTag::Blake3:
      return detail::reader_matches<Blake3>(want, reader);
    case TypeTag::XXH3_128:
      return detail::reader_matches<Xxh3_128>(want, reader);
    default:
      return std::unexpected(HashFunctionError::not_a_hash_function());
  }
}

}  // namespace zelto::tlv::packagers::hashes
