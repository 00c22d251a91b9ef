// BLAKE3: the hash, keyed-hash and key-derivation modes with extendable output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelto::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

using Digest = std::array<std::uint8_t, kOutLen>;
using Key = std::array<std::uint8_t, kKeyLen>;

// Reads the extendable output of a finished hasher from any position.
class OutputReader {
 public:
  // Fills `out` with the next bytes of the output stream.
  void fill(std::span<std::uint8_t> out);
  void set_position(std::uint64_t position) { position_ = position; }
  std::uint64_t position() const { return position_; }

 private:
  friend class Hasher;
  std::array<std::uint32_t, 8> input_cv_{};
  std::array<std::uint32_t, 16> block_{};
  std::uint32_t block_len_ = 0;
  std::uint32_t flags_ = 0;
  std::uint64_t position_ = 0;
};

// Incremental hasher. Finishing does not change the state: more input may
// follow and a later finish covers all of it.
class Hasher {
 public:
  Hasher();
  static Hasher keyed(std::span<const std::uint8_t, kKeyLen> key);
  // The key-derivation mode: `context` should be a hard-coded, globally
  // unique string; the key material is then fed with update().
  static Hasher derive_key(std::string_view context);

  Hasher& update(std::span<const std::uint8_t> data);
  Hasher& update(std::string_view data) {
    return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                data.size()));
  }

  Digest finalize() const;
  void finalize_xof(std::span<std::uint8_t> out) const;
  OutputReader finalize_xof() const;

  // Back to the empty state with the same key and mode.
  void reset();

  // Number of bytes absorbed so far.
  std::uint64_t count() const;

 private:
  Hasher(const std::uint32_t key[8], std::uint32_t flags);
  struct Output;
  Output chunk_output() const;
  void chunk_update(const std::uint8_t* data, std::size_t len);
  void push_cv(const std::uint32_t cv[8], std::uint64_t total_chunks);

  std::uint32_t key_[8];
  std::uint32_t flags_;
  // Current chunk.
  std::uint32_t chunk_cv_[8];
  std::uint64_t chunk_counter_ = 0;
  std::uint8_t buf_[kBlockLen];
  std::uint8_t buf_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, one per set bit of the chunk count.
  std::uint8_t cv_stack_len_ = 0;
  std::uint32_t cv_stack_[54][8];
};

Digest hash(std::span<const std::uint8_t> data);
Digest keyed_hash(std::span<const std::uint8_t, kKeyLen> key, std::span<const std::uint8_t> data);
Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

// Which compression back end runs: chosen once from the CPU's features.
enum class Backend { kPortable, kSse41, kAvx2, kAvx512 };
Backend active_backend();
const char* backend_name(Backend b);
// Best back end this CPU supports.
Backend detected_backend();
// Forces a back end (tests and benchmarks); one the CPU lacks is refused
// with false and nothing changes.
bool force_backend(Backend b);

}  // namespace zelto::blake3
