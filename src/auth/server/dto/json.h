// The JSON forms of the authentication responses. Writers give compact JSON with the members in
// their fixed order; readers ignore members they do not define, refuse a repeated member
// ("duplicate field `x`") and a missing required one ("missing field `x`"), read a missing and a
// null optional member alike, and also take a record given as an array of its member values in
// declaration order (a login response with its tag first).
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "auth/server/dto/records.h"

namespace zelto::auth::server::dto {

std::string to_json(const ChallengeResponse& r);
std::string to_json(const AuthenticateResponse& r);
std::string to_json(const HttpAuthenticateResponseSuccess& r);
std::string to_json(const IssueCertificateResponse& r);

boost::json::value to_json_value(const InBand& r);
boost::json::value to_json_value(const IssueCertificateResponseSuccess& r);
boost::json::value to_json_value(const AuthenticateResponseFailure& r);
boost::json::value to_json_value(const IssueCertificateError& e);

// The value with the members of every object in ascending order of name.
boost::json::value sorted_json(const boost::json::value& v);

std::expected<ChallengeResponse, std::string> read_challenge_response(std::string_view json);
std::expected<AuthenticateResponse, std::string> read_authenticate_response(std::string_view json);
std::expected<IssueCertificateResponse, std::string> read_issue_certificate_response(std::string_view json);
std::expected<HttpAuthenticateResponseSuccess, std::string> read_http_authenticate_response(std::string_view json);

// An audience from its JSON form: a string only.
std::expected<Audience, std::string> read_audience(std::string_view json);
std::expected<AuthenticateError, std::string> read_authenticate_error(std::string_view json);
std::expected<IssueCertificateError, std::string> read_issue_certificate_error(std::string_view json);

}  // namespace zelto::auth::server::dto
