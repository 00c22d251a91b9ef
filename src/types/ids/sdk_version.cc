/*
 * Maps platform and language values to names or short codes through tables indexed by the enum's
 * number, then joins the codes with version and commit.
 */
#include "types/ids/sdk_version.h"

#include <array>

namespace zelto::types {
namespace {
// Entries in all four tables follow their enum's declaration order, so adding or moving an
// enumerator means changing both of its tables.
constexpr std::array<std::string_view, 8> kPlatformNames{"Windows", "macOS", "iOS", "tvOS", "Android", "Linux", "Web", "Unknown"};
constexpr std::array<std::string_view, 8> kPlatformCodes{"Win", "Mac", "iOS", "tvOS", "And", "Lin", "Web", ""};
constexpr std::array<std::string_view, 12> kLanguageNames{"Swift", "Objective-C", "C++", "C#", "JavaScript", "Unknown",
                                                          "Rust", "Kotlin", "Java", "Flutter", "Go", "Python"};
constexpr std::array<std::string_view, 12> kLanguageCodes{"S", "C", "Cp", "Cs", "Js", "", "Rs", "K", "J", "F", "G", "Py"};

template <std::size_t N>
std::string_view at(const std::array<std::string_view, N>& a, std::size_t i) {
  // A value past the table's end yields an empty view instead of an out-of-bounds read.
  return i < N ? a[i] : std::string_view();
}
}  // namespace

std::string_view platform_name(Platform p) noexcept { return at(kPlatformNames, static_cast<std::size_t>(p)); }
std::string_view language_name(Language l) noexcept { return at(kLanguageNames, static_cast<std::size_t>(l)); }

// Unknown adds no code, so version "1.0" with commit "abc" gives "1.0_abc".
std::string SdkVersion::to_human_readable_string() const {
  std::string s(at(kPlatformCodes, static_cast<std::size_t>(platform)));
  s += at(kLanguageCodes, static_cast<std::size_t>(language));
  s += version;
  s += "_";
  s += commit;
  return s;
}

}  // namespace zelto::types
