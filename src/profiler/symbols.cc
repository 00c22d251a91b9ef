/*
 * Turns code addresses of the running process into readable names through elfutils' libdwfl. A
 * session is opened once and told which modules are mapped at that moment; lookups then query it
 * without reporting modules again. A lookup falls back from symbol to module plus offset to bare
 * hex, and its answer is cached by address.
 */
#include "profiler/symbols.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace zelto::profiler {

// Owns the libdwfl handle. The handle keeps a pointer to `callbacks`, so a Session must not change
// address while open; holding it by unique_ptr lets a Symbolizer move without moving it.
struct Symbolizer::Session {
  Dwfl* dwfl = nullptr;
  // Debug information is looked up only beside the module and in the standard places.
  Dwfl_Callbacks callbacks{};
  ~Session() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

std::string demangle(const char* symbol) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  if (status == 0 && out) return out.get();
  return symbol;
}

std::expected<Symbolizer, std::string> Symbolizer::for_this_process() {
  auto s = std::make_unique<Session>();
  s->callbacks.find_elf = dwfl_linux_proc_find_elf;
  s->callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
  s->dwfl = dwfl_begin(&s->callbacks);
  if (s->dwfl == nullptr) return std::unexpected(std::string("opening symbols: ") + dwfl_errmsg(-1));
  dwfl_report_begin(s->dwfl);
  const int rc = dwfl_linux_proc_report(s->dwfl, ::getpid());
  // Called before `rc` is examined, so the report is closed on failure too.
  dwfl_report_end(s->dwfl, nullptr, nullptr);
  if (rc != 0) {
    // A positive result is an errno value, a negative one a libdwfl error.
    return std::unexpected(std::string("reading the loaded modules: ") +
                           (rc > 0 ? std::string(std::strerror(rc)) : std::string(dwfl_errmsg(-1))));
  }
  return Symbolizer(std::move(s));
}

Symbolizer::Symbolizer(std::unique_ptr<Session> s) : session_(std::move(s)) {}
Symbolizer::Symbolizer(Symbolizer&&) noexcept = default;
Symbolizer& Symbolizer::operator=(Symbolizer&&) noexcept = default;
// Defaulted here because destroying the unique_ptr needs the complete Session, which the header
// only declares.
Symbolizer::~Symbolizer() = default;

// Writes to cache_, so calls on one Symbolizer must not overlap.
std::string Symbolizer::name_of(std::uintptr_t address) {
  if (auto it = cache_.find(address); it != cache_.end()) return it->second;
  std::string name;
  Dwfl_Module* module = dwfl_addrmodule(session_->dwfl, address);
  if (module == nullptr) {
    name = fmt::format("{:#x}", address);
  } else if (const char* sym = dwfl_module_addrname(module, address); sym != nullptr) {
    name = demangle(sym);
  } else {
    Dwarf_Addr start = 0;
    const char* module_name = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string file = module_name != nullptr ? std::filesystem::path(module_name).filename().string() : "?";
    // With a module starting at 0x7f0000000000, address 0x7f0000001a2b becomes "libfoo.so+0x1a2b".
    name = fmt::format("{}+{:#x}", file, address - start);
  }
  return cache_.emplace(address, std::move(name)).first->second;
}

}  // namespace zelto::profiler
