#include "zql/dto/prepare.h"

#include <atomic>


namespace zelto::zql::dto {
namespace {
std::atomic<StatementParser> g_parser{nullptr};
}  // namespace

void set_statement_parser(StatementParser parser) noexcept { g_parser.store(parser, std::memory_order_release); }

std::expected<resolver::Statement, errors::PrepareError> parse_statement(std::string_view text,
                                                                         const Parameters& arguments,
                                                                         std::uint64_t flags) {
  // Loaded once, so the pointer tested is the one called even if another thread resets it in
  // between.
  StatementParser parser = g_parser.load(std::memory_order_acquire);
  if (parser == nullptr) return resolver::Statement::parse(text, arguments, flags);
  return parser(text, arguments, flags);
}

}  // namespace zelto::zql::dto
