#pragma once
// The debug form of a text, as error messages, log fields and debug output
// print it.
#include <string>
#include <string_view>

namespace zelto::text_utils {

// The text in double quotes: a backslash before double quotes and
// backslashes; \t, \r, \n and \0 for those characters; \u{hex} (lower-case,
// no leading zeros) for the other C0 control characters and DEL. Every other
// byte is copied as it is, so UTF-8 text stays readable.
std::string debug_quote(std::string_view text);

// debug_quote(text) appended to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace zelto::text_utils
