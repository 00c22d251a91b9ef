#include "zql_parser/lexer/log_text.h"

#include "logging/log.h"
#include "zql_parser/lexer/dialect.h"
#include "zql_parser/lexer/tokenizer.h"

namespace zelto::zql_parser {

std::string without_literals(std::string_view statement) {
  static const ZeltoQLDialectV4 dialect;
  auto tokens = Tokenizer(dialect, statement).tokenize_with_location();
  if (!tokens) return std::string(logging::kRedacted);
  std::string out;
  out.reserve(statement.size());
  // Literals that follow each other directly (a quote doubled inside a string) show as one.
  bool after_literal = false;
  for (const TokenWithLocation& t : *tokens) {
    if (is_literal_kind(t.token.kind())) {
      if (!after_literal) out += logging::kRedacted;
      after_literal = true;
      continue;
    }
    switch (t.token.kind()) {
      case TokenKind::Eof: break;
      case TokenKind::Word:
        // Error texts quote a document's id as a name: `_id = "a"`.
        if (const Word* w = t.token.if_word(); w != nullptr && w->quote_style &&
                                                w->value.find_first_of("\"'=") != std::string::npos) {
          if (!after_literal) out += logging::kRedacted;
          after_literal = true;
          continue;
        }
        out += t.token.to_string();
        break;
      default: out += t.token.to_string(); break;
    }
    after_literal = false;
  }
  return out;
}

}  // namespace zelto::zql_parser
