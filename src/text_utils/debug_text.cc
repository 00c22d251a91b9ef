/*
 * Quotes into a std::string through the shared template.
 */
#include "text_utils/debug_text.h"

#include "text_utils/debug_quote_into.h"

namespace zelto::text_utils {

void append_debug_quoted(std::string& out, std::string_view text) {
  // The 2 covers the quotes; escapes can still outgrow the reservation.
  out.reserve(out.size() + text.size() + 2);
  detail::debug_quote_into(out, text);
}

std::string debug_quote(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace zelto::text_utils
