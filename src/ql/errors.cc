#include "ql/errors.h"

#include <fmt/format.h>

#include "text_utils/debug_text.h"

namespace zelto::ql::errors {

std::string_view kind_name(Error::Kind k) noexcept {
  switch (k) {
    case Error::Kind::ParseError: return "ParseError";
    case Error::Kind::QueryArgsError: return "QueryArgsError";
    case Error::Kind::CorruptZQLError: return "CorruptZQLError";
    case Error::Kind::ZqlError: return "ZqlError";
  }
  return "?";
}

std::string Error::display() const {
  if (kind_ == Kind::ZqlError) return text_;
  return fmt::format("{}({})", kind_name(kind_), text_utils::debug_quote(text_));
}

}  // namespace zelto::ql::errors
