// The legacy form of a SELECT inside the older predicate language: the call
// zql('<statement>', '<arguments>'), where the arguments are the standard padded base64 of the
// CBOR map of the named arguments (empty when there are none).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zql/dto/parameters.h"
#include "zql/errors.h"

namespace zelto::zql::dto::v0 {

// The statement text goes inside a single-quoted literal of the older language, so both the
// quote and the backslash (its escape character) are escaped.
std::string serialize_select_into_jmespath(std::string_view text, const Parameters& parameters);

std::expected<ParametersDto, errors::PrepareError> deserialize_parameters(std::string_view text);

// Standard alphabet ("+", "/"), "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Padded input only; the error text names the fault.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace zelto::zql::dto::v0
