// The host SDK's version record: one per process, set by the host while its platform is
// still Unknown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::types {

enum class Platform : std::uint32_t { Windows, MacOS, IOS, TvOS, Android, Linux, Web, Unknown };
enum class Language : std::uint32_t {
  Swift, ObjectiveC, Cpp, CSharp, JavaScript, Unknown, Rust, Kotlin, Java, Flutter, Go, Python
};

std::string_view platform_name(Platform p) noexcept;
std::string_view language_name(Language l) noexcept;

struct SdkVersion {
  std::string version;
  std::string commit;  // the library's 10-character build commit identifier
  Platform platform = Platform::Unknown;
  Language language = Language::Unknown;

  // Platform code, language code, version, "_", commit: "iOSS4.2.0_0123456789".
  std::string to_human_readable_string() const;
};

}  // namespace zelto::types
