#include "ql_compat/compat.h"

#include <fmt/format.h>

#include "ql/jmespath_ext.h"
#include "ql/parser.h"

namespace zelto::ql_compat {

using ql::errors::Error;

namespace {

// Standard base64 (with '+' and '/'), padding optional.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') v = static_cast<std::uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z') v = static_cast<std::uint32_t>(c - 'a' + 26);
    else if (c >= '0' && c <= '9') v = static_cast<std::uint32_t>(c - '0' + 52);
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::expected<std::string, Error> string_literal_argument(const ql::Ast* arg, std::string_view which) {
  if (arg == nullptr || arg->kind != ql::AstKind::Literal)
    return std::unexpected(Error::corrupt_zql_error(std::string(which) + " argument to function 'zql' is not a literal."));
  const std::string* s = arg->value.if_string();
  if (s == nullptr)
    return std::unexpected(Error::corrupt_zql_error(std::string(which) + " argument to function 'zql' is not a string."));
  return *s;
}

}  // namespace

std::expected<ZqlArguments, Error> deserialize_parameters(std::string_view text) {
  if (text.empty()) return ZqlArguments{};
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(Error::zql_error("Failed to deserialize query arguments: invalid base64"));
  auto value = types::Value::from_cbor_bytes(*bytes);
  if (!value) return std::unexpected(Error::zql_error("Failed to deserialize query arguments: invalid CBOR"));
  const auto* object = value->if_object();
  if (object == nullptr)
    return std::unexpected(Error::zql_error("Failed to deserialize query arguments: not a map of named arguments"));
  ZqlArguments out;
  for (const auto& [k, v] : *object) out.emplace(k, v);
  return out;
}

std::expected<ZqlStatementText, Error> deserialize_zql_stmt_from_ast(std::span<const std::unique_ptr<ql::Ast>> arguments,
                                                                      std::size_t count) {
  if (count != 1 && count != 2)
    return std::unexpected(Error::corrupt_zql_error(fmt::format("Incorrect number of arguments to 'zql': {}", count)));
  auto statement = string_literal_argument(arguments.size() > 0 ? arguments[0].get() : nullptr, "first");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::string args_text;
  if (count == 2) {
    auto a = string_literal_argument(arguments.size() > 1 ? arguments[1].get() : nullptr, "second");
    if (!a) return std::unexpected(std::move(a.error()));
    args_text = std::move(*a);
  }
  auto args = deserialize_parameters(args_text);
  if (!args) return std::unexpected(std::move(args.error()));
  return ZqlStatementText{std::move(*statement), std::move(*args)};
}

std::expected<ZqlStatementText, Error> QueryRef::try_convert_to_zql() const {
  if (!order_by.empty() || limit.has_value() || offset != 0)
    return std::unexpected(Error::corrupt_zql_error("Order by, limit and offset are expected to be empty for ZQL"));
  auto parsed = ql::parse_with_fresh_depth(text, ql::jmespath_ext::Runtime::get());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const ql::Ast& tree = *parsed->ast;
  if (tree.kind != ql::AstKind::Function)
    return std::unexpected(Error::corrupt_zql_error("Incorrectly formatted legacy expression: " + std::string(text)));
  if (tree.name != "zql")
    return std::unexpected(
        Error::corrupt_zql_error("Unexpected legacy expression without zql function call: " + std::string(text)));
  return deserialize_zql_stmt_from_ast(tree.args, tree.args.size());
}

}  // namespace zelto::ql_compat
