/*
 * Forwards to text_utils, so both namespaces quote texts identically.
 */
#include "types/debug_text.h"

#include "text_utils/debug_text.h"

#include <fmt/format.h>

namespace zelto::types {

std::string debug_quote(std::string_view s) { return text_utils::debug_quote(s); }

}  // namespace zelto::types
