#include "types/ids/uuid.h"

#include <cstring>
#include <memory>
#include <random>
#include <type_traits>

namespace zelto::types {

namespace {

// The thread's engine, seeded at its first draw. It is kept in a thread-local that is constant
// initialised and has no destructor (the engine needs none), so a draw reads one thread-local and no
// initialisation guard.
struct ThreadEngine {
  union {
    unsigned char unseeded = 0;  // the member a constant initialiser can make
    std::mt19937_64 rng;
  };
  bool seeded = false;
  constexpr ThreadEngine() {}
};
static_assert(std::is_trivially_destructible_v<ThreadEngine>);

constinit thread_local ThreadEngine t_engine;

[[gnu::noinline]] void seed(ThreadEngine& e) {
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  std::construct_at(&e.rng, seq);
  e.seeded = true;
}

Uuid draw(ThreadEngine& e) {
  if (!e.seeded) [[unlikely]]
    seed(e);
  Uuid id;
  const std::uint64_t hi = e.rng(), lo = e.rng();
  std::memcpy(id.data(), &hi, 8);
  std::memcpy(id.data() + 8, &lo, 8);
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // variant 1
  return id;
}

}  // namespace

Uuid random_uuid_v4() {
  ThreadEngine* engine = &t_engine;
  // Reached once: the compiler would otherwise call into the dynamic loader again at each use.
  asm("" : "+r"(engine));
  return draw(*engine);
}

std::string uuid_text(const Uuid& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace zelto::types
