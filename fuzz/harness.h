// Shared scaffolding of the fuzz harnesses.
//
// A harness file declares its body with ZELTO_FUZZ_TARGET(name). Built for the fuzzing engine
// (ZELTO_FUZZ_ENGINE, one executable per harness) the body becomes LLVMFuzzerTestOneInput; in
// the replay binary of the normal build every body registers itself under its name instead, so
// one executable links all harnesses and replays the checked-in corpus through each of them.
//
// A harness checks properties with FUZZ_CHECK: a failed check prints where and traps, which
// the engine records as a finding and the replay test as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::fuzz {

using Body = int (*)(const std::uint8_t* data, std::size_t size);

struct Harness {
  const char* name;
  Body body;
};

// Every harness linked into this executable (replay build only).
std::vector<Harness>& registry();

struct Registration {
  Registration(const char* name, Body body) { registry().push_back({name, body}); }
};

[[noreturn]] inline void check_failed(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size() && i < 512; ++i) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  if (b.size() > 512) out += "...";
  return out;
}

}  // namespace zelto::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::zelto::fuzz::check_failed(__FILE__, __LINE__, #cond, std::string()))
#define FUZZ_CHECK_MSG(cond, detail) \
  ((cond) ? (void)0 : ::zelto::fuzz::check_failed(__FILE__, __LINE__, #cond, (detail)))

#ifdef ZELTO_FUZZ_ENGINE
#define ZELTO_FUZZ_TARGET(name)                                                                  \
  static int zelto_fuzz_##name(const std::uint8_t* data, std::size_t size);                      \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {            \
    return zelto_fuzz_##name(data, size);                                                        \
  }                                                                                              \
  static int zelto_fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define ZELTO_FUZZ_TARGET(name)                                                                  \
  static int zelto_fuzz_##name(const std::uint8_t* data, std::size_t size);                      \
  static const ::zelto::fuzz::Registration zelto_fuzz_registration_##name(#name, &zelto_fuzz_##name); \
  static int zelto_fuzz_##name(const std::uint8_t* data, std::size_t size)
#endif
