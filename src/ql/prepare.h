// Query arguments: `$args.<name>` in an older-language text stands for the argument's value,
// written in as its compact JSON text before the text is parsed. `\$args.` is a literal
// `$args.` (the backslash is removed).
//
//   prepare("name == $args.n", {{"n", "Ann"}})   ->  name == "Ann"
//
// One pass over the text: a placeholder takes the longest argument name that ends where a
// name cannot go on (not a letter, digit or '_'), so `$args.a` never replaces inside
// `$args.ab`; argument texts are inserted as they stand and never searched again, so a `$`
// or a placeholder inside an argument's value comes out unchanged. Placeholders that name no
// argument stay in the text (the parser then refuses the `$`).
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "ql/errors.h"
#include "types/value/value.h"

namespace zelto::ql::prepare {

using Arguments = std::map<std::string, types::Value, std::less<>>;

// The prepared text, or QueryArgsError for an argument without a JSON form (a NaN or
// infinite float).
std::expected<std::string, errors::Error> prepare(std::string_view text, const Arguments& arguments);

}  // namespace zelto::ql::prepare
