/*
 * Carries logins between the server and a backend and supplies a simple built-in backend. Requests
 * are written as one CBOR map; answers are read by from_cbor, whose callback picks a decode helper
 * for each known key. The helpers share one reader and each takes exactly one value from it, so
 * the walk stays aligned with the input, and the first error ends it. The error tables turn
 * failure kinds into names, status numbers and login reasons. AllowEverybodyBackend grants
 * everything or refuses logins, depending on admits_.
 */
#include "auth/server/backend.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "auth/server/dto/timestamp.h"
#include "cbor/codec.h"
#include "logging/log.h"
#include "time/instant.h"

namespace zelto::auth::server {

// The credential pairs are written flat into the outer map, between "appId" and "provider", not as
// a nested map. The map is opened without a count and has to be closed by end().
std::vector<std::uint8_t> BackendAuthenticateRequest::to_cbor() const {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  w.begin_map();
  w.text("appId");
  w.text(app_id);
  for (const auto& [key, value] : dto::credential_pairs(credentials)) {
    w.text(key);
    w.text(value);
  }
  w.text("provider");
  w.text(provider);
  w.text("siteId");
  w.u64(site_id);
  w.end();
  return out;
}

namespace {

using Expected = std::expected<bool, cbor::Error>;

// A CBOR item as a JSON value: integers stay integers, byte strings become arrays of byte values,
// map keys must be texts.
cbor::Result json_from_cbor(cbor::Reader& r, const cbor::Item& head, boost::json::value& out) {
  // head has already been taken from r. Scalars need no further reads, while arrays and maps read
  // on through their End item, so after success r stands just past the whole value. out is
  // assigned only once the value is complete; an error leaves it as it was.
  switch (head.type) {
    case cbor::Type::Unsigned: out = head.arg; return {};
    case cbor::Type::Negative: {
      // CBOR negatives reach down to -2^64, but a JSON integer here stops at -2^63, so anything
      // lower is refused rather than rounded.
      auto v = head.as_i64();
      if (!v) return std::unexpected(cbor::invalid_value(cbor::describe(head), "an integer that fits i64"));
      out = *v;
      return {};
    }
    case cbor::Type::Bytes: {
      boost::json::array a;
      // The bytes 01 ff become [1, 255].
      for (std::uint8_t b : head.bytes()) a.emplace_back(static_cast<std::uint64_t>(b));
      out = std::move(a);
      return {};
    }
    case cbor::Type::Text: out = boost::json::string(head.text()); return {};
    case cbor::Type::Bool: out = head.boolean(); return {};
    case cbor::Type::Null:
    case cbor::Type::Undefined: out = nullptr; return {};
    case cbor::Type::Float: out = head.f; return {};
    case cbor::Type::Array: {
      boost::json::array a;
      for (;;) {
        auto item = r.next();
        if (!item) return std::unexpected(std::move(item.error()));
        // This End closes the array, so it has to be caught before the recursion, which would
        // refuse it as a value.
        if (item->type == cbor::Type::End) break;
        boost::json::value v;
        if (auto d = json_from_cbor(r, *item, v); !d) return d;
        a.push_back(std::move(v));
      }
      out = std::move(a);
      return {};
    }
    case cbor::Type::Map: {
      boost::json::object o;
      for (;;) {
        auto key = r.next();
        if (!key) return std::unexpected(std::move(key.error()));
        if (key->type == cbor::Type::End) break;
        // Checked before the value is read, so the error names the key.
        if (key->type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "a string key"));
        auto value = r.next();
        if (!value) return std::unexpected(std::move(value.error()));
        boost::json::value v;
        if (auto d = json_from_cbor(r, *value, v); !d) return d;
        // A repeated key overwrites the earlier value: {"a": 1, "a": 2} gives {"a": 2}. The outer
        // map in from_cbor is stricter and refuses repeats of its known keys.
        o[key->text()] = std::move(v);
      }
      out = std::move(o);
      return {};
    }
    // End lands here too, so a map that closes right after a key is an error and not a missing
    // value.
    default: return std::unexpected(cbor::invalid_type(cbor::describe(head), "a JSON value"));
  }
}

// Takes the next item from the reader and decodes it as T. Free-form JSON goes through
// json_from_cbor above, and other types through their Codec.
template <class T>
cbor::Result decode_next(cbor::Reader& r, T& out) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  // A key without a value would otherwise hand the map's closing item to a decoder as if it were
  // data.
  if (head->type == cbor::Type::End) return std::unexpected(cbor::invalid_type("end of map", "a value"));
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return json_from_cbor(r, *head, out);
  } else {
    return cbor::Codec<T>::decode(r, *head, out);
  }
}

// Any JSON value is decoded first and its shape checked afterwards, so null, a list or a number is
// refused here. Entries are put into out beside those it already holds.
cbor::Result decode_json_map(cbor::Reader& r, keys::MetadataMap& out) {
  boost::json::value v;
  if (auto d = decode_next(r, v); !d) return d;
  if (!v.is_object()) return std::unexpected(cbor::invalid_type("a value", "a map"));
  for (auto& [k, x] : v.as_object()) out[std::string(k)] = std::move(x);
  return {};
}

// The timestamp travels as text. If it doesn't parse, the error quotes it and out keeps its old
// value.
cbor::Result decode_timestamp(cbor::Reader& r, dto::Timestamp& out) {
  std::string text;
  if (auto d = decode_next(r, text); !d) return d;
  auto t = dto::parse_timestamp(text);
  if (!t) return std::unexpected(cbor::invalid_value("string \"" + text + "\"", "an RFC 3339 timestamp"));
  out = *t;
  return {};
}

// Goes through plain texts first, so a list with a non-text element fails before out gets
// anything. The results are appended, not swapped in.
cbor::Result decode_audiences(cbor::Reader& r, std::vector<dto::Audience>& out) {
  std::vector<std::string> texts;
  if (auto d = decode_next(r, texts); !d) return d;
  for (auto& t : texts) out.push_back(dto::Audience::from_text(t));
  return {};
}

// The wire form holds the permission and its version number together; they are handed out
// separately because AuthenticateSuccess keeps them in two fields. Both outputs stay untouched on
// error.
cbor::Result decode_permission(cbor::Reader& r, auth::Permission& out, std::optional<std::uint8_t>& ql_version) {
  auth::dto::v1::Permission p;
  if (auto d = decode_next(r, p); !d) return d;
  out = std::move(p.permission);
  ql_version = p.ql_version;
  return {};
}

}  // namespace

// Decodes a backend's answer to a login. The result is returned only after the whole map has been
// walked and the required keys found, so a caller never sees a half-filled one; errors come back
// as plain message text.
std::expected<AuthenticateSuccess, std::string> AuthenticateSuccess::from_cbor(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(head.error().message);
  AuthenticateSuccess s;
  std::set<std::string, std::less<>> seen;
  // Flags are needed because an empty value and a missing one look the same in s: "roles": [] is
  // accepted, while no "roles" key is an error.
  bool have_permission = false, have_user_info = false, have_access = false, have_audiences = false, have_roles = false;
  // The callback answers true when it has consumed the key's value, false when it has read nothing
  // and leaves the value to the walker, and an error to stop.
  auto walked = auth::detail::read_text_keyed_map(r, *head, "AuthenticateSuccess", [&](std::string_view key) -> Expected {
    static constexpr std::string_view known[] = {"roles", "permission", "user_id", "user_info",
                                                 "identity_service_metadata", "access_expires", "offer_refresh_until",
                                                 "audiences", "client_info", "subauthority_permissions"};
    // Comes before the duplicate check, so an unknown key that appears twice is not reported as a
    // duplicate here.
    if (std::find(std::begin(known), std::end(known), key) == std::end(known)) return false;
    if (!seen.emplace(key).second) return std::unexpected(cbor::duplicate_field(key));
    cbor::Result d;
    if (key == "roles") {
      have_roles = true;
      d = decode_next(r, s.roles);
    } else if (key == "permission") {
      have_permission = true;
      d = decode_permission(r, s.permission, s.permission_ql_version);
    } else if (key == "user_id") {
      d = decode_next(r, s.user_id);
    } else if (key == "user_info") {
      have_user_info = true;
      d = decode_next(r, s.user_info);
    } else if (key == "identity_service_metadata") {
      keys::MetadataMap m;
      d = decode_json_map(r, m);
      // A key with an empty map sets the field to an empty map; a missing key leaves it unset.
      s.identity_service_metadata = std::move(m);
    } else if (key == "access_expires") {
      have_access = true;
      d = decode_timestamp(r, s.access_expires);
    } else if (key == "offer_refresh_until") {
      dto::Timestamp t;
      d = decode_timestamp(r, t);
      s.offer_refresh_until = t;
    } else if (key == "audiences") {
      have_audiences = true;
      d = decode_audiences(r, s.audiences);
    } else if (key == "client_info") {
      boost::json::value v;
      d = decode_next(r, v);
      // An explicit null counts as absent: client_info stays unset in both cases.
      if (!v.is_null()) s.client_info = std::move(v);
    } else {
      // The last branch stands for "subauthority_permissions", the one known name not tested
      // above. A name added to the known list without a branch of its own would end up here and be
      // decoded as a permission.
      auth::Permission p;
      d = decode_permission(r, p, s.subauthority_ql_version);
      s.subauthority_permissions = std::move(p);
    }
    // One check serves all branches; it must stay ahead of the return, or a failed value would
    // count as consumed.
    if (!d) return std::unexpected(std::move(d.error()));
    return true;
  });
  if (!walked) return std::unexpected(walked.error().message);
  if (auto f = r.finish(); !f) return std::unexpected(f.error().message);
  // Required keys in table order.
  const std::pair<bool, std::string_view> required[] = {{have_roles, "roles"},
                                                        {have_permission, "permission"},
                                                        {have_user_info, "user_info"},
                                                        {have_access, "access_expires"},
                                                        {have_audiences, "audiences"}};
  // The first gap in table order is the one reported: an answer lacking both "audiences" and
  // "roles" names "roles". Keys outside this table, such as "user_id", may be missing.
  for (const auto& [present, name] : required) {
    if (!present) return std::unexpected(cbor::missing_field(name).message);
  }
  return s;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The return after it covers a value outside the enumeration.
std::string_view name(BackendErrorKind k) noexcept {
  switch (k) {
    case BackendErrorKind::InvalidCredentials: return "InvalidCredentials";
    case BackendErrorKind::MalformedRequest: return "MalformedRequest";
    case BackendErrorKind::InvalidApp: return "InvalidApp";
    case BackendErrorKind::InvalidToken: return "InvalidToken";
    case BackendErrorKind::InvalidSecret: return "InvalidSecret";
    case BackendErrorKind::Internal: return "Internal";
    case BackendErrorKind::Upstream: return "Upstream";
    case BackendErrorKind::Timeout: return "Timeout";
    case BackendErrorKind::UnknownRole: return "UnknownRole";
    case BackendErrorKind::InvalidRoleDefinition: return "InvalidRoleDefinition";
  }
  return "Internal";
}

// Refused credentials, tokens and secrets give 401, requests the backend can't accept as put give
// 400, and failures on the serving side give 500.
unsigned status(BackendErrorKind k) noexcept {
  switch (k) {
    case BackendErrorKind::InvalidCredentials:
    case BackendErrorKind::InvalidToken:
    case BackendErrorKind::InvalidSecret: return 401;
    case BackendErrorKind::MalformedRequest:
    case BackendErrorKind::InvalidApp:
    case BackendErrorKind::UnknownRole: return 400;
    case BackendErrorKind::Internal:
    case BackendErrorKind::Upstream:
    case BackendErrorKind::Timeout:
    case BackendErrorKind::InvalidRoleDefinition: return 500;
  }
  return 500;
}

// Not one to one: InvalidSecret and Upstream are folded into Internal, so a client learns no more
// than that. This table is separate from status(), which gives 401 for InvalidSecret, so a new
// kind needs an entry in both.
dto::AuthenticateError login_failure_reason(BackendErrorKind k) noexcept {
  using E = dto::AuthenticateError;
  switch (k) {
    case BackendErrorKind::InvalidCredentials: return E::InvalidCredentials;
    case BackendErrorKind::MalformedRequest: return E::MalformedRequest;
    case BackendErrorKind::InvalidApp: return E::InvalidApp;
    case BackendErrorKind::InvalidToken: return E::InvalidToken;
    case BackendErrorKind::InvalidSecret:
    case BackendErrorKind::Internal:
    case BackendErrorKind::Upstream: return E::Internal;
    case BackendErrorKind::Timeout: return E::Timeout;
    case BackendErrorKind::UnknownRole: return E::UnknownRole;
    case BackendErrorKind::InvalidRoleDefinition: return E::InvalidRoleDefinition;
  }
  return E::Internal;
}

// Timeout with the description "slow" gives "Auth Backend failed because Timeout slow"; without a
// description the text ends after the kind and a space.
std::string BackendError::message() const {
  return fmt::format("Auth Backend failed because {} {}", name(error_kind), error_description.value_or(""));
}

// Absent parts are written as None and present ones inside Some(...). Doubled braces are how fmt
// writes a literal one, so a bare timeout reads BackendError { error_kind: Timeout,
// error_description: None, client_info: None }.
std::string BackendError::debug() const {
  std::string description = "None";
  if (error_description) description = "Some(\"" + *error_description + "\")";
  std::string info = client_info ? "Some(" + boost::json::serialize(*client_info) + ")" : "None";
  return fmt::format("BackendError {{ error_kind: {}, error_description: {}, client_info: {} }}", name(error_kind),
                     description, info);
}

std::string_view name(RefreshError e) noexcept {
  switch (e) {
    case RefreshError::Rejected: return "Rejected";
    case RefreshError::InvalidToken: return "InvalidToken";
    case RefreshError::MalformedRequest: return "MalformedRequest";
    case RefreshError::Internal: return "Internal";
    case RefreshError::Timeout: return "Timeout";
  }
  return "Internal";
}

// Both ways of turning down the token itself give 401; a timeout counts as a failure on the
// serving side, as it does for BackendErrorKind.
unsigned status(RefreshError e) noexcept {
  switch (e) {
    case RefreshError::Rejected:
    case RefreshError::InvalidToken: return 401;
    case RefreshError::MalformedRequest: return 400;
    case RefreshError::Internal:
    case RefreshError::Timeout: return 500;
  }
  return 500;
}

auth::Permission allow_everything_permission() {
  auth::Permission p;
  p.ql_version = types::QlKind::Zql;
  p.read.everything = true;
  p.write.everything = true;
  return p;
}

// Returns null for any identity other than the offline playground, so the caller has to test the
// result. The warning is logged only when an admitting backend is really made.
std::shared_ptr<const AllowEverybodyBackend> AllowEverybodyBackend::admitting_everybody(
    identity_source::IdentityType kind) {
  if (kind != identity_source::IdentityType::OfflinePlayground) return nullptr;
  ZLOG_WARN("zelto::auth::server",
            "The local authentication server admits every login: it serves the offline-playground identity only");
  return std::shared_ptr<const AllowEverybodyBackend>(new AllowEverybodyBackend(Admitting{}));
}

namespace {

// Shared by authenticate and query_permissions_for_roles, so both refuse with the same kind and
// text.
BackendError admits_nobody() {
  return BackendError{BackendErrorKind::InvalidCredentials,
                      "this authentication server issues its own instance's credentials only", std::nullopt};
}

}  // namespace

// The parameters are unnamed because nothing in them matters: admits_ alone decides, whatever the
// credentials or peer key.
runtime::Task<std::expected<AuthenticateSuccess, BackendError>> AllowEverybodyBackend::authenticate(
    BackendAuthenticateRequest, std::optional<base::PeerPubkey>) const {
  if (!admits_) co_return std::unexpected(admits_nobody());
  AuthenticateSuccess s;
  s.permission = allow_everything_permission();
  // An empty id is still a set one, unlike the unset user_id of an answer that leaves the key out.
  s.user_id = std::string();
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(time::datetime());
  // 31,536,000 s are 365 days of 86,400 s, counted from the moment of the login.
  s.access_expires = now + std::chrono::seconds(31'536'000);
  s.audiences = {dto::Audience::sync(), dto::Audience::http()};
  co_return s;
}

// Matches authenticate, which leaves offer_refresh_until unset: no refresh is offered, and one
// that is tried is rejected, which status() maps to 401.
runtime::Task<std::expected<AuthenticateSuccess, RefreshError>> AllowEverybodyBackend::validate_refresh(
    RefreshRequest) const {
  co_return std::unexpected(RefreshError::Rejected);
}

// The answer does not depend on admits_.
runtime::Task<std::expected<bool, BackendError>> AllowEverybodyBackend::is_auth_enforced() const { co_return false; }

runtime::Task<bool> AllowEverybodyBackend::are_light_jwts_allowed() const { co_return false; }

// The app and the role names are not looked at, so an unknown role is no error here; with admits_
// set, any list, even an empty one, gets full access.
runtime::Task<std::expected<auth::Permission, BackendError>> AllowEverybodyBackend::query_permissions_for_roles(
    std::string, std::vector<std::string>) const {
  if (!admits_) co_return std::unexpected(admits_nobody());
  co_return allow_everything_permission();
}

// The record is dropped and success reported, so a caller that waits for the login to be stored
// can go on.
runtime::Task<std::expected<void, BackendError>> AllowEverybodyBackend::persist_user_login_record(
    UserLoginRecord) const {
  co_return std::expected<void, BackendError>{};
}

}  // namespace zelto::auth::server
