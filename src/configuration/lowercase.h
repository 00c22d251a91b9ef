// Lower-casing of parameter names that come from outside (environment, overrides file,
// configuration record): full Unicode rules, so U+212A KELVIN SIGN becomes "k".
#pragma once

#include <string>
#include <string_view>

namespace zelto::configuration {

// The full Unicode lower-case form of UTF-8 text (locale-independent). Ill-formed sequences
// become U+FFFD.
std::string unicode_lowercase(std::string_view utf8);

}  // namespace zelto::configuration
