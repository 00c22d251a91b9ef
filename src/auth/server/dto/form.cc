/*
 * Turns login requests into URL-encoded form text and back. Writing gathers name and value pairs
 * and leaves the escaping to form_encode. Reading splits the body with form_decode, which keeps
 * the order and the repeats of pairs, so that the two request readers can find duplicate fields
 * themselves. The first error ends a read, and its text is returned in place of a request.
 */
#include "auth/server/dto/form.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "text_utils/utf8.h"

namespace zelto::auth::server::dto {

std::string form_encode(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  const auto append = [&out](std::string_view s) {
    // Unsigned bytes keep c >> 4 a valid index into hex for bytes from 0x80 up: é, the bytes C3
    // A9, becomes %C3%A9.
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    append(pairs[i].first);
    out += '=';
    append(pairs[i].second);
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or one value. It must run after the split at & and =, or an escaped %26 or %3D
// would act as a separator.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // Reached with two hex digits after the percent sign; "%zz" or a "%4" at the end is copied
      // as it stands. "%4a" gives 4 * 16 + 10 = 74, which is J.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // The texts of a form are UTF-8: bytes that are not become U+FFFD, as every form reader does,
  // so that no malformed text reaches identity data, tokens or the backend.
  if (text_utils::is_utf8(out)) return out;
  return text_utils::utf8_lossy({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
}

}  // namespace

FormPairs form_decode(std::string_view body) {
  FormPairs pairs;
  std::size_t pos = 0;
  // pos may equal the size, which gives an empty last part and then moves pos past the end. An
  // empty body thus yields no pairs.
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view part = body.substr(pos, end - pos);
    if (!part.empty()) {
      // The first = splits the part, so "a=b=c" is a with the value "b=c".
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(percent_decode(part), std::string());
      } else {
        pairs.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
      }
    }
    pos = end + 1;
  }
  return pairs;
}

std::string to_form(const AuthenticateRequest& r) {
  // The pairs hold views and own no text, so site and version must live until form_encode returns.
  // That is why version is declared outside the if below.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.emplace_back("appId", r.app_id);
  for (const auto& p : credential_pairs(r.credentials)) pairs.push_back(p);
  pairs.emplace_back("provider", r.provider);
  const std::string site = std::to_string(r.site_id);
  pairs.emplace_back("siteId", site);
  pairs.emplace_back("chToken", r.challenge.ch_token);
  pairs.emplace_back("chSigB64", r.challenge.ch_sig_b64);
  pairs.emplace_back("peerKeyB64", r.challenge.peer_key_b64);
  std::string version;
  if (r.jwt_version) {
    version = std::to_string(*r.jwt_version);
    pairs.emplace_back("jwtVersion", version);
  }
  pairs.emplace_back("includeX509", r.include_x509 ? "true" : "false");
  return form_encode(pairs);
}

namespace {

std::string duplicate(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

// A decimal unsigned integer of at most `max`, with an optional "+" in front.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view s, std::uint64_t max) {
  // A bare + in a form has already become a space, so the sign gets here when sent as %2B. A bare
  // "+7" arrives as " 7" and fails on its first character.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  // from_chars stops at a non-digit without an error, so "7x" would read as 7 without this check.
  // After it, overflow is the one failure left to from_chars, and v > max catches a value such as
  // 256 for jwtVersion.
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v > max) return std::unexpected(std::string("number too large to fit in target type"));
  return v;
}

// Whether each of the keys occurs exactly once among the set-aside pairs, and their values.
std::optional<std::vector<std::string>> take_all(const FormPairs& rest, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> values;
  for (std::string_view key : keys) {
    std::optional<std::string> found;
    for (const auto& [k, v] : rest) {
      if (k != key) continue;
      // A repeated key counts as no match, not as an error, so username=u&username=v beside a
      // token falls through to the token.
      if (found) return std::nullopt;
      found = v;
    }
    if (!found) return std::nullopt;
    values.push_back(std::move(*found));
  }
  return values;
}

}  // namespace

std::expected<AuthenticateRequest, std::string> read_authenticate_request(std::string_view body) {
  std::optional<std::string> app_id, provider;
  std::optional<std::uint64_t> site_id;
  std::optional<std::uint8_t> jwt_version;
  std::optional<bool> include_x509;
  FormPairs rest;
  // Duplicates and bad values end the read here in body order, before missing fields are looked
  // for.
  for (auto& [key, value] : form_decode(body)) {
    if (key == "appId" || key == "provider") {
      auto& slot = key == "appId" ? app_id : provider;
      if (slot) return std::unexpected(duplicate(key));
      slot = std::move(value);
    } else if (key == "siteId") {
      if (site_id) return std::unexpected(duplicate(key));
      auto v = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
      if (!v) return std::unexpected(v.error());
      site_id = *v;
    } else if (key == "jwtVersion") {
      if (jwt_version) return std::unexpected(duplicate(key));
      auto v = parse_unsigned(value, 255);
      if (!v) return std::unexpected(v.error());
      jwt_version = static_cast<std::uint8_t>(*v);
    } else if (key == "includeX509") {
      if (include_x509) return std::unexpected(duplicate(key));
      if (value == "true") {
        include_x509 = true;
      } else if (value == "false") {
        include_x509 = false;
      } else {
        return std::unexpected(std::string("provided string was not `true` or `false`"));
      }
    } else {
      // Credential and challenge fields wait here together with unknown ones, which nothing below
      // picks up.
      rest.emplace_back(std::move(key), std::move(value));
    }
  }
  if (!app_id) return std::unexpected(missing("appId"));
  if (!provider) return std::unexpected(missing("provider"));
  if (!site_id) return std::unexpected(missing("siteId"));

  AuthenticateRequest r;
  r.app_id = std::move(*app_id);
  r.provider = std::move(*provider);
  r.site_id = *site_id;
  r.jwt_version = jwt_version;
  r.include_x509 = include_x509.value_or(false);
  // The first complete set wins. take_all copies the values, so a failed try leaves rest whole for
  // the next one and for the challenge loop.
  if (auto basic = take_all(rest, {"username", "password"})) {
    r.credentials = BasicCredentials{std::move((*basic)[0]), std::move((*basic)[1])};
  } else if (auto token = take_all(rest, {"token"})) {
    r.credentials = ThirdPartyTokenCredentials{std::move((*token)[0])};
  } else if (auto shared = take_all(rest, {"sharedToken"})) {
    r.credentials = AnonymousCredentials{std::move((*shared)[0])};
  } else {
    return std::unexpected(std::string("data did not match any variant of untagged enum Credentials"));
  }
  std::array<std::optional<std::string>, 3> challenge;
  static constexpr std::array<std::string_view, 3> names = {"chToken", "chSigB64", "peerKeyB64"};
  // This runs after the credentials are matched, so a repeated chToken goes unreported when no
  // credentials fit.
  for (auto& [key, value] : rest) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (key != names[i]) continue;
      if (challenge[i]) return std::unexpected(duplicate(key));
      challenge[i] = value;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!challenge[i]) return std::unexpected(missing(names[i]));
  }
  r.challenge = CompletedChallenge{std::move(*challenge[0]), std::move(*challenge[1]), std::move(*challenge[2])};
  return r;
}

std::expected<HttpAuthenticateRequest, std::string> read_http_authenticate_request(std::string_view body) {
  // values and names share their index, and that order, appId, token, provider, is also the one in
  // which the result is filled and missing fields are reported.
  std::array<std::optional<std::string>, 3> values;
  static constexpr std::array<std::string_view, 3> names = {"appId", "token", "provider"};
  for (auto& [key, value] : form_decode(body)) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (key != names[i]) continue;
      if (values[i]) return std::unexpected(duplicate(key));
      values[i] = std::move(value);
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!values[i]) return std::unexpected(missing(names[i]));
  }
  return HttpAuthenticateRequest{std::move(*values[0]), std::move(*values[1]), std::move(*values[2])};
}

}  // namespace zelto::auth::server::dto
