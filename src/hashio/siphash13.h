// SipHash-1-3. With both keys zero (the default) a 64-bit hash whose value is the same in every
// process and on every platform, for hashes that leave the process (compiled-expression hashes
// compared across nodes, IN-list keys); that form is no defence against chosen collisions, the
// key being public. Keyed with secret random keys it is the hash of in-memory tables whose keys
// come from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelto::hashio {

class SipHasher13 {
 public:
  SipHasher13() noexcept;
  SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept;

  // Feeds bytes; pieces concatenate (update("ab") == update("a") then update("b")).
  SipHasher13& update(std::span<const std::uint8_t> bytes) noexcept;
  SipHasher13& update(std::string_view bytes) noexcept {
    return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The hash of everything fed so far; the state is unchanged, so more input may follow.
  std::uint64_t finish() const noexcept;

 private:
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;     // pending bytes, little-endian
  std::size_t tail_len_ = 0;   // 0..7
  std::uint64_t total_ = 0;    // bytes fed
};

// The hash of one byte string.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes) noexcept;
std::uint64_t siphash13(std::string_view bytes) noexcept;

}  // namespace zelto::hashio
