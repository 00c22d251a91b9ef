// A JSON value keeps one of two equal keys of an object without a word; formats that refuse a
// repeated key look at the text first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::text_utils {

// The first key given twice in one object of `text`, in any object at any depth. A text that does
// not parse gives what was found before the parse stopped (the caller's own parse refuses it).
std::optional<std::string> first_repeated_json_key(std::string_view text, std::size_t max_depth = 32);

}  // namespace zelto::text_utils
