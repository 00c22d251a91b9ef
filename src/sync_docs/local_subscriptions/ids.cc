/*
 * Hashes ids with xxh3 under a random seed drawn once per process, so hash values differ between
 * runs and must not be stored or compared across processes.
 */
#include "sync_docs/local_subscriptions/ids.h"

#include <openssl/rand.h>

#include "logging/panic.h"
#include "xxh3/xxh3.h"

namespace zelto::sync_docs::local_subscriptions::detail {

namespace {
std::uint64_t process_seed() {
  // A local static is initialized once, even with several threads, so equal ids hash alike
  // throughout the process.
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s) != 1) {
      zelto::panic("the system's random source failed");
    }
    return s;
  }();
  return seed;
}
}  // namespace

std::size_t seeded_hash(const types::Uuid& bytes) noexcept {
  return static_cast<std::size_t>(xxh3::hash64(bytes, process_seed()));
}

std::string uuid_text(const types::Uuid& bytes) { return types::uuid_text(bytes); }

}  // namespace zelto::sync_docs::local_subscriptions::detail
