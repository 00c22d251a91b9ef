#include "types/ids/oid.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <openssl/rand.h>

#include "logging/panic.h"

namespace zelto::types {
namespace {

std::atomic<std::uint64_t> OID_COUNTER{0};

std::uint32_t secure_random_u32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    zelto::panic("the system random source failed; without it no object id can be made safely");
  }
  return v;
}

// Uniform in 0 ..= 0xFFFFFE.
std::uint32_t random_below_ffffff() {
  for (;;) {
    std::uint32_t v = secure_random_u32() & 0xFFFFFF;
    if (v != 0xFFFFFF) return v;
  }
}

}  // namespace

ObjectId ObjectId::from_parts(std::uint32_t secs, std::uint32_t random, std::uint64_t counter) {
  ObjectId o;
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(0, secs);
  put32(4, random);
  o.bytes[8] = 0;
  auto c = static_cast<std::uint32_t>(counter % 0xFFFFFF);
  o.bytes[9] = static_cast<std::uint8_t>(c >> 16);
  o.bytes[10] = static_cast<std::uint8_t>(c >> 8);
  o.bytes[11] = static_cast<std::uint8_t>(c);
  return o;
}

ObjectId ObjectId::new_id() {
  // The system clock, not the clock abstraction: identifiers sit below the clock's layer, and the
  // seconds only spread ids out (uniqueness rests on the random part and the counter), so a test on
  // virtual time still gets ids made from the real second.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto secs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) / 1000);
  std::uint32_t random = random_below_ffffff();
  if (OID_COUNTER.load() == 0) OID_COUNTER.store(secure_random_u32() >> 8);
  std::uint64_t counter = OID_COUNTER.fetch_add(1);
  return from_parts(secs, random, counter);
}

std::string ObjectId::to_hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(24);
  for (auto b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace zelto::types
