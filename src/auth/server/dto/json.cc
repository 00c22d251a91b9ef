#include "auth/server/dto/json.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "auth/server/dto/json_tree.h"
#include "auth/server/dto/timestamp.h"

namespace zelto::auth::server::dto {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Writing.

json::value sorted_json(const json::value& v) {
  if (v.is_array()) {
    json::array a;
    for (const auto& e : v.as_array()) a.push_back(sorted_json(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string_view, const json::value*>> members;
  for (const auto& m : v.as_object()) members.emplace_back(std::string_view(m.key().data(), m.key().size()), &m.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object o;
  for (const auto& [k, x] : members) o[k] = sorted_json(*x);
  return o;
}

namespace {

json::value timestamp_value(Timestamp t) { return json::string(format_timestamp(t)); }

template <class T, class F>
json::value optional_value(const std::optional<T>& v, F&& f) {
  if (!v) return nullptr;
  return f(*v);
}

json::value string_array(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(json::string(s));
  return a;
}

}  // namespace

json::value to_json_value(const InBand& r) {
  json::object o;
  o["certificate"] = r.certificate;
  o["expiry"] = timestamp_value(r.expiry);
  o["caKeys"] = string_array(r.ca_keys);
  return o;
}

json::value to_json_value(const IssueCertificateResponseSuccess& r) {
  json::object o;
  o["identityData"] = r.identity_data;
  o["key"] = r.key;
  o["userCertificate"] = r.user_certificate;
  o["subauthorityCertificate"] = optional_value(r.subauthority_certificate, [](const std::string& s) { return json::value(json::string(s)); });
  o["trustCertificates"] = string_array(r.trust_certificates);
  o["expiry"] = timestamp_value(r.expiry);
  if (r.zsoq_config) o["zsoqConfig"] = r.zsoq_config->to_json();
  return o;
}

json::value to_json_value(const IssueCertificateError& e) {
  if (e.kind() == IssueCertificateError::Kind::InvalidToken) {
    json::object o;
    o["InvalidToken"] = e.text();
    return o;
  }
  std::string d = e.debug();
  return json::string(d);
}

json::value to_json_value(const AuthenticateResponseFailure& r) {
  json::object o;
  o["result"] = "failure";
  o["reason"] = json::string(name(r.reason));
  o["description"] = r.description;
  if (r.additional_debug_description) o["additionalDebugDescription"] = *r.additional_debug_description;
  if (r.client_info) o["clientInfo"] = sorted_json(*r.client_info);
  return o;
}

std::string to_json(const ChallengeResponse& r) {
  json::object o;
  o["token"] = r.token;
  return json::serialize(o);
}

std::string to_json(const AuthenticateResponse& r) {
  if (const auto* f = std::get_if<AuthenticateResponseFailure>(&r)) return json::serialize(to_json_value(*f));
  const auto& s = std::get<AuthenticateResponseSuccess>(r);
  json::object o;
  o["result"] = "success";
  o["userId"] = optional_value(s.user_id, [](const std::string& x) { return json::value(json::string(x)); });
  o["identityB64"] = s.identity_b64;
  o["accessToken"] = s.access_token;
  o["accessExpiry"] = timestamp_value(s.access_expiry);
  if (s.in_band) o["inBand"] = to_json_value(*s.in_band);
  o["refreshToken"] = optional_value(s.refresh_token, [](const std::string& x) { return json::value(json::string(x)); });
  o["refreshExpiry"] = optional_value(s.refresh_expiry, timestamp_value);
  json::array audiences;
  for (const auto& a : s.audiences) audiences.push_back(a.to_json());
  o["audiences"] = std::move(audiences);
  o["clientInfo"] = optional_value(s.client_info, [](const json::value& v) { return sorted_json(v); });
  if (s.x509) o["x509"] = to_json_value(*s.x509);
  return json::serialize(o);
}

std::string to_json(const HttpAuthenticateResponseSuccess& r) {
  json::object o;
  o["httpToken"] = r.http_token;
  o["tokenExpiry"] = timestamp_value(r.token_expiry);
  return json::serialize(o);
}

std::string to_json(const IssueCertificateResponse& r) {
  json::object o;
  if (const auto* s = std::get_if<IssueCertificateResponseSuccess>(&r)) {
    o["success"] = to_json_value(*s);
  } else {
    const auto& f = std::get<IssueCertificateResponseFailure>(r);
    json::object inner;
    inner["reason"] = to_json_value(f.reason);
    inner["description"] = f.description;
    o["failure"] = std::move(inner);
  }
  return json::serialize(o);
}

// ---------------------------------------------------------------------------------------------
// Reading.

namespace {

using Done = std::expected<void, std::string>;

std::string invalid_type(const JsonNode& n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", n.describe(), expected);
}

struct Field {
  std::string_view name;
  bool required;
  std::function<Done(const JsonNode&)> read;
};

// A record as an object of its members or an array of their values in field order.
Done read_record(const JsonNode& n, std::string_view record, std::vector<Field> fields) {
  std::vector<const JsonNode*> values(fields.size(), nullptr);
  if (n.type == JsonNode::Type::Object) {
    for (const auto& [key, value] : n.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (values[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
        values[i] = &value;
      }
    }
  } else if (n.type == JsonNode::Type::Array) {
    if (n.items.size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(),
                                         record, fields.size()));
    }
    for (std::size_t i = 0; i < n.items.size(); ++i) values[i] = &n.items[i];
    for (std::size_t i = n.items.size(); i < fields.size(); ++i) {
      if (fields[i].required) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(),
                                           record, fields.size()));
      }
    }
  } else {
    return std::unexpected(invalid_type(n, "struct " + std::string(record)));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!values[i] || (values[i]->is_null() && !fields[i].required)) {
      if (fields[i].required && !values[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
      continue;
    }
    if (auto r = fields[i].read(*values[i]); !r) return r;
  }
  return {};
}

Done read_string(const JsonNode& n, std::string& out) {
  if (n.type != JsonNode::Type::String) return std::unexpected(invalid_type(n, "a string"));
  out = n.string;
  return {};
}

Done read_optional_string(const JsonNode& n, std::optional<std::string>& out) {
  std::string s;
  if (auto r = read_string(n, s); !r) return r;
  out = std::move(s);
  return {};
}

Done read_strings(const JsonNode& n, std::vector<std::string>& out) {
  if (n.type != JsonNode::Type::Array) return std::unexpected(invalid_type(n, "a sequence"));
  for (const auto& e : n.items) {
    std::string s;
    if (auto r = read_string(e, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

Done read_timestamp(const JsonNode& n, Timestamp& out) {
  if (n.type != JsonNode::Type::String) return std::unexpected(invalid_type(n, "an RFC 3339 formatted date and time string"));
  auto t = parse_timestamp(n.string);
  if (!t) return std::unexpected(fmt::format("invalid value: {}, expected an RFC 3339 formatted date and time string", n.describe()));
  out = *t;
  return {};
}

Done read_audience_node(const JsonNode& n, Audience& out) {
  if (n.type != JsonNode::Type::String) return std::unexpected(invalid_type(n, "an audience string"));
  out = Audience::from_text(n.string);
  return {};
}

// A choice whose variant carries nothing: its name, or a one-member object holding null.
std::expected<std::string, std::string> unit_variant_name(const JsonNode& n, std::string_view choice) {
  if (n.type == JsonNode::Type::String) return n.string;
  if (n.type == JsonNode::Type::Object && n.members.size() == 1 && n.members[0].second.is_null()) {
    return n.members[0].first;
  }
  return std::unexpected(invalid_type(n, "enum " + std::string(choice)));
}

Done read_authenticate_error_node(const JsonNode& n, AuthenticateError& out) {
  auto variant = unit_variant_name(n, "AuthenticateError");
  if (!variant) return std::unexpected(variant.error());
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(AuthenticateError::Timeout); ++i) {
    const auto e = static_cast<AuthenticateError>(i);
    if (name(e) == *variant) {
      out = e;
      return {};
    }
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `InvalidCredentials`, `MalformedRequest`, `InvalidApp`, `InvalidToken`, "
      "`InvalidChallengeToken`, `InvalidPeerKey`, `InvalidChallengeSignature`, `Internal`, `UnknownRole`, "
      "`InvalidRoleDefinition`, `Timeout`",
      *variant));
}

Done read_issue_certificate_error_node(const JsonNode& n, IssueCertificateError& out) {
  static constexpr std::string_view expected =
      "expected one of `InvalidToken`, `CertificateUpgradesUnavailable`, `InsufficientPermission`, `Internal`";
  if (n.type == JsonNode::Type::Object && n.members.size() == 1 && n.members[0].first == "InvalidToken") {
    std::string text;
    if (auto r = read_string(n.members[0].second, text); !r) return r;
    out = IssueCertificateError::invalid_token(std::move(text));
    return {};
  }
  auto variant = unit_variant_name(n, "IssueCertificateError");
  if (!variant) return std::unexpected(variant.error());
  if (*variant == "InvalidToken") return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
  if (*variant == "CertificateUpgradesUnavailable") {
    out = IssueCertificateError::certificate_upgrades_unavailable();
  } else if (*variant == "InsufficientPermission") {
    out = IssueCertificateError::insufficient_permission();
  } else if (*variant == "Internal") {
    out = IssueCertificateError::internal();
  } else {
    return std::unexpected(fmt::format("unknown variant `{}`, {}", *variant, expected));
  }
  return {};
}

Done read_zsoq(const JsonNode& n, std::optional<link::ZsoqCertificateConfig>& out) {
  if (n.type == JsonNode::Type::Object) {
    for (std::size_t i = 0; i < n.members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (n.members[i].first == n.members[j].first) {
          return std::unexpected(fmt::format("duplicate field `{}`", n.members[i].first));
        }
      }
    }
  }
  auto config = link::ZsoqCertificateConfig::from_json(n.to_value());
  if (!config) return std::unexpected(config.error());
  out = std::move(*config);
  return {};
}

Done read_client_info(const JsonNode& n, std::optional<json::value>& out) {
  out = n.to_value();
  return {};
}

Done read_in_band(const JsonNode& n, InBand& out) {
  return read_record(n, "InBand",
                     {{"certificate", true, [&](const JsonNode& v) { return read_string(v, out.certificate); }},
                      {"expiry", true, [&](const JsonNode& v) { return read_timestamp(v, out.expiry); }},
                      {"caKeys", true, [&](const JsonNode& v) { return read_strings(v, out.ca_keys); }}});
}

Done read_certificate_success(const JsonNode& n, IssueCertificateResponseSuccess& out) {
  return read_record(
      n, "IssueCertificateResponseSuccess",
      {{"identityData", true, [&](const JsonNode& v) { return read_string(v, out.identity_data); }},
       {"key", true, [&](const JsonNode& v) { return read_string(v, out.key); }},
       {"userCertificate", true, [&](const JsonNode& v) { return read_string(v, out.user_certificate); }},
       {"subauthorityCertificate", false,
        [&](const JsonNode& v) { return read_optional_string(v, out.subauthority_certificate); }},
       {"trustCertificates", true, [&](const JsonNode& v) { return read_strings(v, out.trust_certificates); }},
       {"expiry", true, [&](const JsonNode& v) { return read_timestamp(v, out.expiry); }},
       {"zsoqConfig", false, [&](const JsonNode& v) { return read_zsoq(v, out.zsoq_config); }}});
}

Done read_certificate_failure(const JsonNode& n, IssueCertificateResponseFailure& out) {
  return read_record(n, "IssueCertificateResponseFailure",
                     {{"reason", true, [&](const JsonNode& v) { return read_issue_certificate_error_node(v, out.reason); }},
                      {"description", true, [&](const JsonNode& v) { return read_string(v, out.description); }}});
}

std::vector<Field> success_fields(AuthenticateResponseSuccess& out) {
  return {
      {"userId", false, [&](const JsonNode& v) { return read_optional_string(v, out.user_id); }},
      {"identityB64", true, [&](const JsonNode& v) { return read_string(v, out.identity_b64); }},
      {"accessToken", true, [&](const JsonNode& v) { return read_string(v, out.access_token); }},
      {"accessExpiry", true, [&](const JsonNode& v) { return read_timestamp(v, out.access_expiry); }},
      {"inBand", false,
       [&](const JsonNode& v) {
         InBand b;
         if (auto r = read_in_band(v, b); !r) return r;
         out.in_band = std::move(b);
         return Done{};
       }},
      {"refreshToken", false, [&](const JsonNode& v) { return read_optional_string(v, out.refresh_token); }},
      {"refreshExpiry", false,
       [&](const JsonNode& v) {
         Timestamp t;
         if (auto r = read_timestamp(v, t); !r) return r;
         out.refresh_expiry = t;
         return Done{};
       }},
      {"audiences", true,
       [&](const JsonNode& v) -> Done {
         if (v.type != JsonNode::Type::Array) return std::unexpected(invalid_type(v, "a sequence"));
         for (const auto& e : v.items) {
           Audience a = Audience::sync();
           if (auto r = read_audience_node(e, a); !r) return r;
           out.audiences.push_back(std::move(a));
         }
         return {};
       }},
      {"clientInfo", false, [&](const JsonNode& v) { return read_client_info(v, out.client_info); }},
      {"x509", false,
       [&](const JsonNode& v) {
         IssueCertificateResponseSuccess s;
         if (auto r = read_certificate_success(v, s); !r) return r;
         out.x509 = std::move(s);
         return Done{};
       }},
  };
}

std::vector<Field> failure_fields(AuthenticateResponseFailure& out) {
  return {
      {"reason", true, [&](const JsonNode& v) { return read_authenticate_error_node(v, out.reason); }},
      {"description", true, [&](const JsonNode& v) { return read_string(v, out.description); }},
      {"additionalDebugDescription", false,
       [&](const JsonNode& v) { return read_optional_string(v, out.additional_debug_description); }},
      {"clientInfo", false, [&](const JsonNode& v) { return read_client_info(v, out.client_info); }},
  };
}

template <class T, class F>
std::expected<T, std::string> read_document(std::string_view text, F&& read) {
  auto tree = parse_json_tree(text);
  if (!tree) return std::unexpected(tree.error());
  T out{};
  if (auto r = read(*tree, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

std::expected<ChallengeResponse, std::string> read_challenge_response(std::string_view text) {
  return read_document<ChallengeResponse>(text, [](const JsonNode& n, ChallengeResponse& out) {
    return read_record(n, "ChallengeResponse", {{"token", true, [&](const JsonNode& v) { return read_string(v, out.token); }}});
  });
}

std::expected<HttpAuthenticateResponseSuccess, std::string> read_http_authenticate_response(std::string_view text) {
  return read_document<HttpAuthenticateResponseSuccess>(text, [](const JsonNode& n, HttpAuthenticateResponseSuccess& out) {
    return read_record(n, "HttpAuthenticateResponseSuccess",
                       {{"httpToken", true, [&](const JsonNode& v) { return read_string(v, out.http_token); }},
                        {"tokenExpiry", true, [&](const JsonNode& v) { return read_timestamp(v, out.token_expiry); }}});
  });
}

std::expected<AuthenticateResponse, std::string> read_authenticate_response(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return std::unexpected(tree.error());
  const JsonNode& n = *tree;
  // The tag: the "result" member wherever it stands, or the first element of the array form.
  const JsonNode* tag = nullptr;
  JsonNode rest;
  if (n.type == JsonNode::Type::Object) {
    rest.type = JsonNode::Type::Object;
    for (const auto& m : n.members) {
      if (m.first == "result") {
        if (tag) return std::unexpected(std::string("duplicate field `result`"));
        tag = &m.second;
      } else {
        rest.members.push_back(m);
      }
    }
    if (!tag) return std::unexpected(std::string("missing field `result`"));
  } else if (n.type == JsonNode::Type::Array) {
    if (n.items.empty()) return std::unexpected(std::string("invalid length 0, expected adjacently tagged enum AuthenticateResponse"));
    tag = &n.items[0];
    rest.type = JsonNode::Type::Array;
    rest.items.assign(n.items.begin() + 1, n.items.end());
  } else {
    return std::unexpected(invalid_type(n, "internally tagged enum AuthenticateResponse"));
  }
  if (tag->type != JsonNode::Type::String) return std::unexpected(invalid_type(*tag, "variant identifier"));
  if (tag->string == "success") {
    AuthenticateResponseSuccess s;
    if (auto r = read_record(rest, "AuthenticateResponseSuccess", success_fields(s)); !r) return std::unexpected(r.error());
    return AuthenticateResponse(std::move(s));
  }
  if (tag->string == "failure") {
    AuthenticateResponseFailure f;
    if (auto r = read_record(rest, "AuthenticateResponseFailure", failure_fields(f)); !r) return std::unexpected(r.error());
    return AuthenticateResponse(std::move(f));
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected `success` or `failure`", tag->string));
}

std::expected<IssueCertificateResponse, std::string> read_issue_certificate_response(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return std::unexpected(tree.error());
  const JsonNode& n = *tree;
  if (n.type != JsonNode::Type::Object) return std::unexpected(invalid_type(n, "enum IssueCertificateResponse"));
  if (n.members.size() != 1) {
    return std::unexpected(n.members.empty() ? std::string("invalid value: empty map, expected map with a single key")
                                             : std::string("invalid value: map with more than one key, expected map with a single key"));
  }
  const auto& [variant, value] = n.members[0];
  if (variant == "success") {
    IssueCertificateResponseSuccess s;
    if (auto r = read_certificate_success(value, s); !r) return std::unexpected(r.error());
    return IssueCertificateResponse(std::move(s));
  }
  if (variant == "failure") {
    IssueCertificateResponseFailure f;
    if (auto r = read_certificate_failure(value, f); !r) return std::unexpected(r.error());
    return IssueCertificateResponse(std::move(f));
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected `success` or `failure`", variant));
}

std::expected<Audience, std::string> read_audience(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return std::unexpected(tree.error());
  Audience out = Audience::sync();
  if (auto r = read_audience_node(*tree, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<AuthenticateError, std::string> read_authenticate_error(std::string_view text) {
  return read_document<AuthenticateError>(text, [](const JsonNode& n, AuthenticateError& out) {
    return read_authenticate_error_node(n, out);
  });
}

std::expected<IssueCertificateError, std::string> read_issue_certificate_error(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return std::unexpected(tree.error());
  IssueCertificateError out = IssueCertificateError::internal();
  if (auto r = read_issue_certificate_error_node(*tree, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace zelto::auth::server::dto
