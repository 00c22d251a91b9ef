/*
 * Builds and checks the configurations behind the client's identity kinds and makes the error
 * values that report their failures. A create function takes raw input and returns either a
 * finished configuration or an AuthClientError, so a configuration made this way has already
 * passed its checks. Private keys go through holds_p256_key before a ValidatedPrivateKey is made
 * from them, and their bytes are wiped when the key is refused or replaced. The two online kinds
 * share one check of app id and URL. Finished configurations travel in the IdentityConfig variant,
 * which display turns into diagnostic text and shutdown closes down.
 */
#include "auth/identity_config.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>

#include "configuration/lowercase.h"
#include "configuration/validation.h"
#include "logging/panic.h"
#include "shutdown/shutdown.h"
#include "text_utils/debug_text.h"
#include "time/instant.h"

namespace zelto::auth {

namespace client {

// identity_type_from_name compares with these texts, so changing one also changes what that
// function accepts. The switch has no default label, which lets the compiler warn about an
// enumerator left out; a value without a case gives "Unknown".
std::string_view name(IdentityType t) noexcept {
  switch (t) {
    case IdentityType::OnlineWithAuthentication: return "OnlineWithAuthentication";
    case IdentityType::OnlinePlayground: return "OnlinePlayground";
    case IdentityType::OfflinePlayground: return "OfflinePlayground";
    case IdentityType::SharedKey: return "SharedKey";
    case IdentityType::Manual: return "Manual";
    case IdentityType::ManualV1: return "ManualV1";
    case IdentityType::ServerOnly: return "ServerOnly";
    case IdentityType::UnitTest: return "UnitTest";
  }
  return "Unknown";
}

// Tries the values from zero up to UnitTest and compares the name of each exactly, so "manual" in
// lower case gives no result. A kind numbered above UnitTest would not be found: the loop's end
// has to move with the enum.
std::optional<IdentityType> identity_type_from_name(std::string_view text) noexcept {
  for (std::uint8_t v = 0; v <= static_cast<std::uint8_t>(IdentityType::UnitTest); ++v) {
    if (name(static_cast<IdentityType>(v)) == text) return static_cast<IdentityType>(v);
  }
  return std::nullopt;
}

}  // namespace client

// Each of these factories fills the fields that belong to its kind, and message() and debug() pick
// their fields by kind. A new kind that carries data therefore needs a factory and a case in both.
AuthClientError AuthClientError::x509_auth_v1_decode(manual_identity::X509AuthV1DecodeError error) {
  AuthClientError e(Kind::X509AuthV1Decode);
  e.x509_ = std::move(error);
  return e;
}

AuthClientError AuthClientError::ombra(std::string message) {
  AuthClientError e(Kind::Ombra);
  e.wrapped_ = std::move(message);
  return e;
}

// Both texts are taken here because the result keeps strings and not the keys::Error itself:
// message() shows the plain one, debug() the diagnostic one.
AuthClientError AuthClientError::peer_key(const keys::Error& error) {
  AuthClientError e(Kind::PeerKey);
  e.wrapped_ = error.message();
  e.wrapped_debug_ = error.debug();
  return e;
}

// message() gives a fixed sentence for this kind, so the detail of the parse error shows only in
// debug().
AuthClientError AuthClientError::tlv(const tlv::Error& error) {
  AuthClientError e(Kind::Tlv);
  e.wrapped_ = error.message();
  e.wrapped_debug_ = error.debug();
  return e;
}

AuthClientError AuthClientError::certificate_config(std::string message, std::string debug) {
  AuthClientError e(Kind::CertificateConfig);
  e.wrapped_ = std::move(message);
  e.wrapped_debug_ = std::move(debug);
  return e;
}

AuthClientError AuthClientError::vesk(std::string message) {
  AuthClientError e(Kind::Vesk);
  e.wrapped_ = std::move(message);
  return e;
}

AuthClientError AuthClientError::fetla(std::string message) {
  AuthClientError e(Kind::Fetla);
  e.wrapped_ = std::move(message);
  return e;
}

AuthClientError AuthClientError::tls(std::string message) {
  AuthClientError e(Kind::Tls);
  e.wrapped_ = std::move(message);
  return e;
}

// Both arguments have the same type, so the compiler does not catch a swap. The older session
// comes first: 3 and 5 are reported as "old: 3 new: 5".
AuthClientError AuthClientError::outdated_request(std::uint64_t old_session, std::uint64_t new_session) {
  AuthClientError e(Kind::OutdatedRequest);
  e.old_session_ = old_session;
  e.new_session_ = new_session;
  return e;
}

// The two optional parts keep absent apart from empty, and the texts show the difference.
AuthClientError AuthClientError::authentication_failed(std::string description, std::optional<std::string> debug_info,
                                                       std::optional<std::string> client_info) {
  AuthClientError e(Kind::AuthenticationFailed);
  e.wrapped_ = std::move(description);
  e.debug_info_ = std::move(debug_info);
  e.client_info_ = std::move(client_info);
  return e;
}

namespace {

// The diagnostic form of an optional part of a failure answer: None, or the value wrapped.
std::string optional_debug(const std::optional<std::string>& text, bool quoted) {
  // An absent part and an empty one stay distinguishable. With quoted set the value goes through
  // debug_quote; otherwise it is put in as it stands, so abc gives Some(abc).
  if (!text) return "None";
  return "Some(" + (quoted ? text_utils::debug_quote(*text) : *text) + ")";
}

}  // namespace

// The text for people; debug() gives the structural form of the same error. The return after the
// switch is reached only by a kind without a case.
std::string AuthClientError::message() const {
  switch (kind_) {
    case Kind::InvalidUrl: return "Url was not well-formed for making API requests";
    case Kind::AppIdNotUuid: return "Provided App ID was not a valid UUID";
    case Kind::InvalidManualIdentity: return "Invalid manual identity";
    // An error built from the kind alone has no x509_, so the detail is then left empty instead of
    // reading an empty optional.
    case Kind::X509AuthV1Decode: return "Invalid manual X.509 identity: " + (x509_ ? x509_->message() : std::string());
    case Kind::InvalidPrivateKey: return "Invalid Private Key";
    case Kind::Ombra: return wrapped_;
    case Kind::LoginUnavailable: return "Attempted login with AuthClient not configured for remote login";
    case Kind::InvalidCertificate: return "Invalid X.509 certificate";
    case Kind::NoX509Identity: return "No X.509 identity";
    case Kind::PeerKey: return "Peer key error: " + wrapped_;
    case Kind::UnableToResetPeerKey:
      return "Peer Key cannot be reset for a Manual or Unit Test identity because it is specified directly";
    case Kind::Tlv: return "Parsing TLV failed";
    case Kind::ValueNotFound: return "Config value missing";
    case Kind::CertificateConfig: return "Certificate config error: " + wrapped_;
    case Kind::InvalidInBand: return "Invalid in-band specification";
    case Kind::InBandCertificateFailedVerification: return "In-band certificate failed to pass verification";
    case Kind::NoCaKeyForInBandCert: return "Provided in-band certificate isn't signed by any trusted public key";
    case Kind::ConnectFailed: return "Could not connect to authentication server";
    case Kind::UnexpectedResponse: return "Could not handle response from authentication server";
    case Kind::UnavailableOnWasm: return "AuthClient mode unavailable on WASM";
    case Kind::AuthenticationFailed:
      return "Failed to authenticate: " + wrapped_ + "; debug: " + optional_debug(debug_info_, true) +
             "; client info: " + optional_debug(client_info_, false);
    case Kind::IssueCertificateFailed: return "Failed to obtain X.509 certificate from remote server";
    case Kind::Vesk: return "Error serialising or deserialising identity information: " + wrapped_;
    case Kind::Fetla: return "Error in fetla: " + wrapped_;
    case Kind::ApiEndpointNotFound: return "API endpoint not found";
    case Kind::OutdatedRequest:
      return "Request ignored as it related to an earlier login session, old: " + std::to_string(old_session_) +
             " new: " + std::to_string(new_session_);
    case Kind::Tls: return "Tls error: " + wrapped_;
  }
  return "Invalid Private Key";
}

// Kinds that were given a ready diagnostic text print wrapped_debug_ as it stands, while those
// with only a message quote wrapped_. Which of the two a case uses has to match what its factory
// filled, or the parentheses come out empty.
std::string AuthClientError::debug() const {
  switch (kind_) {
    case Kind::InvalidUrl: return "InvalidUrl";
    case Kind::AppIdNotUuid: return "AppIdNotUuid";
    case Kind::InvalidManualIdentity: return "InvalidManualIdentity";
    case Kind::X509AuthV1Decode: return "X509AuthV1Decode(" + (x509_ ? x509_->debug() : std::string()) + ")";
    case Kind::InvalidPrivateKey: return "InvalidPrivateKey";
    case Kind::Ombra: return "Ombra(" + text_utils::debug_quote(wrapped_) + ")";
    case Kind::LoginUnavailable: return "LoginUnavailable";
    case Kind::InvalidCertificate: return "InvalidCertificate";
    case Kind::NoX509Identity: return "NoX509Identity";
    case Kind::PeerKey: return "PeerKey(" + wrapped_debug_ + ")";
    case Kind::UnableToResetPeerKey: return "UnableToResetPeerKey";
    case Kind::Tlv: return "Tlv(" + wrapped_debug_ + ")";
    case Kind::ValueNotFound: return "ValueNotFound";
    case Kind::CertificateConfig: return "CertificateConfig(" + wrapped_debug_ + ")";
    case Kind::InvalidInBand: return "InvalidInBand";
    case Kind::InBandCertificateFailedVerification: return "InBandCertificateFailedVerification";
    case Kind::NoCaKeyForInBandCert: return "NoCaKeyForInBandCert";
    case Kind::ConnectFailed: return "ConnectFailed";
    case Kind::UnexpectedResponse: return "UnexpectedResponse";
    case Kind::UnavailableOnWasm: return "UnavailableOnWasm";
    case Kind::AuthenticationFailed:
      return "AuthenticationFailed { description: " + text_utils::debug_quote(wrapped_) +
             ", debug_info: " + optional_debug(debug_info_, true) + ", client_info: " + optional_debug(client_info_, false) +
             " }";
    case Kind::IssueCertificateFailed: return "IssueCertificateFailed";
    case Kind::Vesk: return "Vesk(" + text_utils::debug_quote(wrapped_) + ")";
    case Kind::Fetla: return "Fetla(" + text_utils::debug_quote(wrapped_) + ")";
    case Kind::ApiEndpointNotFound: return "ApiEndpointNotFound";
    case Kind::OutdatedRequest:
      return "OutdatedRequest(" + std::to_string(old_session_) + ", " + std::to_string(new_session_) + ")";
    case Kind::Tls: return "Tls(" + text_utils::debug_quote(wrapped_) + ")";
  }
  return "InvalidPrivateKey";
}

namespace identity_config {

namespace {

// This and the three deleters after it let unique_ptr own the OpenSSL objects, so that every early
// return below frees them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};

// The order matters: clear() sets the size to zero but leaves the bytes in the buffer, so they
// have to be overwritten first. OPENSSL_cleanse is used because a compiler may drop a plain memset
// on memory that is not read again.
void wipe_vector(std::vector<std::uint8_t>& v) noexcept {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// A PKCS#8 structure whose key is an EC key on P-256 with a usable private scalar.
bool holds_p256_key(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it has read, so p at the end of the input proves that the structure
  // fills it. A valid key followed by even one extra byte is refused.
  if (!info || p != der.data() + der.size()) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKCS82PKEY(info.get()));
  // The type is settled before the group is asked for, since an RSA key, for example, has no group
  // name.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  // len receives the length without the terminating zero, so the view compares the whole name. A
  // failed query counts as a key on another curve.
  if (EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len) != 1) return false;
  if (std::string_view(group, len) != SN_X9_62_prime256v1) return false;
  // Checks the scalar's range and that it gives the public point.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Only 1 means success. The function can also return zero or a negative value, so testing for
  // non-zero would let refused keys through.
  return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

}  // namespace

// Takes the bytes over: a refused key is wiped here, an accepted one is moved into the result
// without another copy. Callers should move their vector in, or a copy that nobody wipes stays
// with them.
std::expected<ValidatedPrivateKey, AuthClientError> ValidatedPrivateKey::try_from(std::vector<std::uint8_t> der) {
  if (!holds_p256_key(der)) {
    wipe_vector(der);
    return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidPrivateKey));
  }
  return ValidatedPrivateKey(std::move(der));
}

// Accepts DER bytes carried in a string as well as PEM text. DER is tried first, on a copy; when
// that fails the copy is wiped before PEM is tried, because PEM text is the same secret in another
// form.
std::expected<ValidatedPrivateKey, AuthClientError> ValidatedPrivateKey::try_from_text(std::string_view text) {
  std::vector<std::uint8_t> raw(text.begin(), text.end());
  if (holds_p256_key(raw)) return ValidatedPrivateKey(std::move(raw));
  wipe_vector(raw);
  // The BIO reads the text in place and does not copy it, so the view has to stay valid until the
  // PEM block has been read.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidPrivateKey));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr));
  if (!info) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidPrivateKey));
  // A null pointer makes i2d allocate the buffer itself and return its length, which leaves this
  // function to free it. The buffer holds the private key in clear, so it is zeroed as it is
  // freed, once der has its copy. Reading the PEM has not checked the curve or the scalar; the
  // closing try_from does that.
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (n <= 0) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidPrivateKey));
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return try_from(std::move(der));
}

// The old key is wiped before the assignment, which could otherwise release or shorten the buffer
// with its bytes still inside. Without the self check, the wipe would destroy the very key that is
// to be copied.
ValidatedPrivateKey& ValidatedPrivateKey::operator=(const ValidatedPrivateKey& o) {
  if (this != &o) {
    wipe();
    der_ = o.der_;
  }
  return *this;
}

// Wipes first for the same reason as the copy; the other object's buffer then changes hands, so
// the key bytes are not duplicated.
ValidatedPrivateKey& ValidatedPrivateKey::operator=(ValidatedPrivateKey&& o) noexcept {
  if (this != &o) {
    wipe();
    der_ = std::move(o.der_);
  }
  return *this;
}

void ValidatedPrivateKey::wipe() noexcept { wipe_vector(der_); }

// The key was checked before this object was made from it, so a refusal here means a broken
// invariant. It panics, and callers have no error to handle.
jwt::EncodingKey ValidatedPrivateKey::to_signing_key() const {
  auto key = jwt::EncodingKey::from_pkcs8_der(der_);
  if (!key) zelto::panic("infallible conversion to signing key");
  return std::move(*key);
}

// The app id is stored in lower case, so "App1" and "app1" name the same app; unlike the online
// kinds, it need not be a UUID. The key is handed on by move, so a refused one is wiped by
// try_from.
std::expected<SharedKeyIdentityConfig, AuthClientError> SharedKeyIdentityConfig::create(
    std::string app_id, std::vector<std::uint8_t> private_key, std::optional<std::uint64_t> site_id) {
  auto key = ValidatedPrivateKey::try_from(std::move(private_key));
  if (!key) return std::unexpected(key.error());
  return SharedKeyIdentityConfig{configuration::unicode_lowercase(app_id), std::move(*key), site_id};
}

// Takes 32 hex digits in a row or the dashed form of 36 characters, with digits in either case.
// The prefix is matched exactly, so an upper-case one is not removed and the text is refused.
bool is_uuid_text(std::string_view t) {
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  // 38 is the dashed form plus two braces. Bare digits in braces come to 34 characters, which
  // matches no accepted length.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  // The cast is needed because isxdigit is undefined for negative values, which bytes above 127
  // have where char is signed.
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (t.size() == 32) {
    for (char c : t) {
      if (!hex(c)) return false;
    }
    return true;
  }
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Dashes at these offsets give groups of 8, 4, 4, 4 and 12 digits. At every other offset a
    // dash is refused, since it is no hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !hex(t[i])) return false;
  }
  return true;
}

// Only the case is normalised. Braces or a prefix stay in the stored text, so two spellings of one
// UUID remain different ids.
std::expected<ValidatedOnlineAppId, AuthClientError> ValidatedOnlineAppId::try_from(std::string_view app_id) {
  if (!is_uuid_text(app_id)) return std::unexpected(AuthClientError(AuthClientError::Kind::AppIdNotUuid));
  return ValidatedOnlineAppId(configuration::unicode_lowercase(app_id));
}

std::string ValidatedOnlineAppId::debug() const { return "ValidatedOnlineAppId(" + text_utils::debug_quote(text_) + ")"; }

namespace {

// Both online kinds: the app id first, then the URL.
std::expected<std::pair<ValidatedOnlineAppId, std::string>, AuthClientError> online_app_and_url(
    std::string_view app_id, std::string_view base_url) {
  // The order decides which error the caller sees: when both inputs are wrong it is AppIdNotUuid,
  // and the URL is not looked at.
  auto app = ValidatedOnlineAppId::try_from(app_id);
  if (!app) return std::unexpected(app.error());
  auto url = configuration::absolute_url_text(base_url);
  if (!url) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidUrl));
  return std::pair{std::move(*app), std::move(*url)};
}

}  // namespace

std::expected<OnlineWithAuthenticationIdentityConfig, AuthClientError> OnlineWithAuthenticationIdentityConfig::create(
    std::string_view app_id, std::string_view base_url) {
  auto checked = online_app_and_url(app_id, base_url);
  if (!checked) return std::unexpected(checked.error());
  return OnlineWithAuthenticationIdentityConfig{std::move(checked->first), std::move(checked->second)};
}

std::expected<OnlinePlaygroundIdentityConfig, AuthClientError> OnlinePlaygroundIdentityConfig::create(
    std::string_view app_id, std::string_view base_url, std::string provider, std::string token) {
  // Only the app id and the URL are checked; provider and token are stored as given.
  auto checked = online_app_and_url(app_id, base_url);
  if (!checked) return std::unexpected(checked.error());
  return OnlinePlaygroundIdentityConfig{std::move(checked->first), std::move(checked->second), std::move(provider),
                                        std::move(token)};
}

// The stored id stays as it was given and is lowercased at each call. Only an absent id gets the
// default; an empty string does not count as absent.
std::string OfflinePlaygroundIdentityConfig::resolved_app_id() const {
  return app_id ? configuration::unicode_lowercase(*app_id) : std::string(kDefaultOfflineAppId);
}

// The time is a parameter, so expiry can be tested against a chosen instant. Text that cannot be
// parsed gives an Ombra error with the parser's message, while a readable but expired identity
// gives InvalidManualIdentity. An expiry equal to now counts as expired.
std::expected<ManualIdentityConfig, AuthClientError> ManualIdentityConfig::create_at(std::string_view text,
                                                                                   manual_identity::UtcDateTime now) {
  auto identity = manual_identity::ManualIdentity::from_pem_string(text);
  if (!identity) return std::unexpected(AuthClientError::ombra(std::move(identity.error().message)));
  if (!(identity->v1.expiry > now)) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidManualIdentity));
  return ManualIdentityConfig{std::move(*identity)};
}

std::expected<ManualIdentityConfig, AuthClientError> ManualIdentityConfig::create(std::string_view text) {
  // The milliseconds are split into whole seconds and the rest in nanoseconds: 1,700,000,123 ms
  // becomes 1,700,000 s and 123,000,000 ns. The remainder is taken before the multiplication, as
  // both operators have the same precedence and group from the left.
  const std::uint64_t ms = time::wall_clock();
  return create_at(text, manual_identity::UtcDateTime{static_cast<std::int64_t>(ms / 1000),
                                                      static_cast<std::uint32_t>(ms % 1000 * 1'000'000)});
}

// Tells only whether the optional parts are there, not what they contain. The doubled braces are
// fmt's escape for a single one.
std::string ManualIdentityConfig::display() const {
  const auto& v = identity.v1;
  const auto part = [](bool present) { return present ? "\"included\"" : "\"not included\""; };
  return fmt::format("ManualIdentityV1 {{ app_id: {}, in_band: {}, x509: {}, jwt: {} }}",
                     text_utils::debug_quote(v.app_id), part(v.inband_auth.has_value()),
                     part(v.x509_auth.has_value()), part(v.jwt_auth.has_value()));
}

namespace {

template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& shown) {
  return v ? "Some(" + shown(*v) + ")" : std::string("None");
}

// Whole seconds as "10s", others with their fraction: "1.5s".
std::string debug_duration(std::chrono::nanoseconds d) {
  const auto n = d.count();
  std::string out = std::to_string(n / 1'000'000'000);
  if (const auto frac = n % 1'000'000'000; frac != 0) {
    // Padding to nine digits keeps the leading zeros: 50 ms is 050000000, trimmed to 05 and shown
    // as "0.05s", where the unpadded number would read 0.5. The fraction is not zero here, so the
    // trimming stops at a digit before the string runs empty.
    std::string f = fmt::format("{:09}", frac < 0 ? -frac : frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

std::string unit_test_display(const UnitTestIdentityConfig& c) {
  using text_utils::debug_quote;
  std::string permission;
  // Two digits per byte keep the byte borders readable: 5 is written as 05.
  for (std::uint8_t b : c.permission.cbor) permission += fmt::format("{:02x}", b);
  const auto info = [](const std::map<std::string, types::Value>& m) {
    std::string out = "{";
    for (const auto& [k, v] : m) {
      // A size above 1 means that an entry already follows the opening brace, so commas stand only
      // between entries. The map hands them out in key order, which makes the text the same for
      // equal contents.
      if (out.size() > 1) out += ", ";
      out += debug_quote(k) + ": " + v.debug_string();
    }
    return out + "}";
  };
  return fmt::format(
      "UnitTestIdentityConfig {{ app_id: {}, site_id: {}, permission: EncodedPermission({}), peer_key: {}, "
      "valid_for: {}, identity_service_info: {} }}",
      debug_optional(c.app_id, [](const std::string& s) { return debug_quote(s); }),
      debug_optional(c.site_id, [](std::uint64_t n) { return std::to_string(n); }), permission, c.peer_key.debug(),
      debug_optional(c.valid_for, debug_duration), debug_optional(c.identity_service_info, info));
}

}  // namespace

std::string display(const IdentityConfig& config) {
  using text_utils::debug_quote;
  // The last else takes whatever the branches before it leave, which is the unit test kind. An
  // alternative added to the variant without a branch would be passed to unit_test_display and,
  // unless it converts to that type, fail to compile.
  return std::visit(
      [&](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, OnlineWithAuthenticationIdentityConfig>) {
          return fmt::format("OnlineWithAuthentication {{ app_id: {}, base_url: {} }}", c.app_id.debug(),
                             debug_quote(c.base_url));
        } else if constexpr (std::is_same_v<T, OnlinePlaygroundIdentityConfig>) {
          // The token is left out here, as the private key is in the SharedKey branch. Keep
          // secrets out of this text when adding fields.
          return fmt::format("OnlinePlayground {{ app_id: {}, base_url: {}, provider: {} }}", c.app_id.debug(),
                             debug_quote(c.base_url), debug_quote(c.provider));
        } else if constexpr (std::is_same_v<T, OfflinePlaygroundIdentityConfig>) {
          return fmt::format("OfflinePlayground {{ app_id: {} }}",
                             c.app_id ? "Some(" + debug_quote(*c.app_id) + ")" : std::string("None"));
        } else if constexpr (std::is_same_v<T, SharedKeyIdentityConfig>) {
          return fmt::format("SharedKey {{ app_id: {} }}", debug_quote(c.app_id));
        } else if constexpr (std::is_same_v<T, ManualIdentityConfig>) {
          return c.display();
        } else if constexpr (std::is_same_v<T, ServerOnlyIdentityConfig>) {
          return "ServerOnlyIdentityConfig(" + c.issued.debug() + ")";
        } else {
          return unit_test_display(c);
        }
      },
      config);
}

// Every kind shuts its fields down in declaration order; only peer keys, identity data and the
// records of a manual identity have a shutdown of their own, and none of them holds anything to stop.
runtime::Task<shutdown::Residue> OnlineWithAuthenticationIdentityConfig::shutdown() const {
  // The name before :: is looked up only among namespaces and types, so shutdown:: still reaches
  // the namespace although this member function has the same name.
  return shutdown::shutdown_fields(app_id, base_url);
}
runtime::Task<shutdown::Residue> OnlinePlaygroundIdentityConfig::shutdown() const {
  return shutdown::shutdown_fields(app_id, base_url, provider, token);
}
runtime::Task<shutdown::Residue> OfflinePlaygroundIdentityConfig::shutdown() const {
  return shutdown::shutdown_fields(app_id, site_id);
}
runtime::Task<shutdown::Residue> SharedKeyIdentityConfig::shutdown() const {
  return shutdown::shutdown_fields(app_id, private_key, site_id);
}
runtime::Task<shutdown::Residue> ManualIdentityConfig::shutdown() const { return shutdown::shutdown_fields(identity); }
runtime::Task<shutdown::Residue> ServerOnlyIdentityConfig::shutdown() const {
  return shutdown::shutdown_fields(issued.identity_data);
}
// The permission and the service information are plain values without a shutdown of their own.
runtime::Task<shutdown::Residue> UnitTestIdentityConfig::shutdown() const {
  return shutdown::shutdown_fields(app_id, site_id, peer_key, valid_for);
}
runtime::Task<shutdown::Residue> shutdown(const IdentityConfig& config) { return shutdown::shutdown_of(config); }

}  // namespace identity_config
}  // namespace zelto::auth
