// The form-encoded requests of the login routes (application/x-www-form-urlencoded). The login
// request's credentials and signed challenge are flattened beside its other keys; a reader tells
// the credentials' variant by which keys are present.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/server/dto/records.h"

namespace zelto::auth::server::dto {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The URL Standard's serializer: ASCII letters, digits and "*-._" stay, a space is "+", every
// other byte "%XX" in upper-case hexadecimal.
std::string form_encode(std::span<const std::pair<std::string_view, std::string_view>> pairs);
// Pairs in order: percent escapes decoded ("%" without two hexadecimal digits stays as it is),
// "+" read as a space, bytes that are not UTF-8 replaced by U+FFFD, a pair without "=" has an
// empty value, empty pairs skipped.
FormPairs form_decode(std::string_view body);

std::string to_form(const AuthenticateRequest& r);
std::expected<AuthenticateRequest, std::string> read_authenticate_request(std::string_view body);
std::expected<HttpAuthenticateRequest, std::string> read_http_authenticate_request(std::string_view body);

}  // namespace zelto::auth::server::dto
