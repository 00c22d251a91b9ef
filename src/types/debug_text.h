// Quoting of texts inside debug renderings: double quotes, with backslash escapes for the
// quote, the backslash and control characters.
#pragma once

#include <string>
#include <string_view>

namespace zelto::types {

std::string debug_quote(std::string_view s);

}  // namespace zelto::types
