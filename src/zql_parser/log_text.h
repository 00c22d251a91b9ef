// The form of a statement text a log line may show.
#pragma once

#include <string>
#include <string_view>

namespace zelto::zql_parser {

// The statement with every literal (strings, numbers, hex and binary texts) written as
// [REDACTED]; names, keywords, placeholders and comments stay, except a quoted name holding a
// quotation mark or an equals sign, which is how error texts quote a document's id
// (`_id = "a"`). A text the tokenizer cannot read is withheld as a whole, since where its
// literals end is unknown. Error texts and debug forms that quote what they hold go through it
// too. A log line takes it as a
// schema name (logging::schema_name): the names it holds are secret beside an encrypted instance.
std::string without_literals(std::string_view statement);

}  // namespace zelto::zql_parser
