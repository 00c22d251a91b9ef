// Names of code addresses of the running process, from the symbol tables and debug information of
// its loaded modules, demangled.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>

namespace zelto::profiler {

class Symbolizer {
 public:
  // A snapshot of the modules loaded now; libraries loaded later have no names.
  static std::expected<Symbolizer, std::string> for_this_process();
  Symbolizer(Symbolizer&&) noexcept;
  Symbolizer& operator=(Symbolizer&&) noexcept;
  ~Symbolizer();

  // The function containing `address`, or the module and offset ("libfoo.so+0x1a2b"), or the
  // address in hex when no module holds it.
  std::string name_of(std::uintptr_t address);

 private:
  struct Session;
  explicit Symbolizer(std::unique_ptr<Session> s);
  std::unique_ptr<Session> session_;
  std::unordered_map<std::uintptr_t, std::string> cache_;
};

// `symbol` demangled when it is a mangled C++ name, otherwise as it stands.
std::string demangle(const char* symbol);

}  // namespace zelto::profiler
