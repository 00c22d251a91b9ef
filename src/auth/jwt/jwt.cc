#include "auth/jwt/jwt.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <set>

#include "base/base64url.h"
#include "logging/panic.h"
#include "time/instant.h"

namespace zelto::auth::jwt {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------
// Audiences and errors.

std::string_view audience_name(Audience a) noexcept {
  switch (a) {
    case Audience::Sync: return "sync";
    case Audience::Http: return "http";
    case Audience::Challenge: return "challenge";
  }
  return "sync";
}

std::optional<Audience> audience_from_name(std::string_view name) noexcept {
  for (Audience a : {Audience::Sync, Audience::Http, Audience::Challenge}) {
    if (audience_name(a) == name) return a;
  }
  return std::nullopt;
}

namespace {

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string_view kind_name(JwtError::Kind k) {
  switch (k) {
    case JwtError::Kind::InvalidToken: return "InvalidToken";
    case JwtError::Kind::InvalidAlgorithm: return "InvalidAlgorithm";
    case JwtError::Kind::InvalidSignature: return "InvalidSignature";
    case JwtError::Kind::ExpiredSignature: return "ExpiredSignature";
    case JwtError::Kind::InvalidAudience: return "InvalidAudience";
    case JwtError::Kind::MissingRequiredClaim: return "MissingRequiredClaim";
    case JwtError::Kind::Json: return "Json";
    case JwtError::Kind::InvalidKey: return "InvalidKey";
  }
  return "InvalidToken";
}

JwtError error(JwtError::Kind kind, std::string detail = {}) { return JwtError{kind, std::move(detail)}; }

}  // namespace

std::string JwtError::debug() const {
  if (detail.empty()) return std::string(kind_name(kind));
  return fmt::format("{}({})", kind_name(kind), quoted_text(detail));
}

namespace {

// The errors as a bracketed list, each in its debug form.
std::string debug_list(const std::vector<JwtError>& errors) {
  std::string list = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) list += ", ";
    list += errors[i].debug();
  }
  return list + "]";
}

}  // namespace

std::string VerificationError::debug() const { return "AllDecodingKeysRejected(" + debug_list(errors) + ")"; }

std::string VerificationError::message() const {
  return "All decoding keys rejected the offered JWT: " + debug_list(errors);
}

// ---------------------------------------------------------------------------------------
// Keys.

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
};

bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

std::unique_ptr<BIO, BioFree> text_bio(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

struct EncodingKey::Impl {
  Pkey key;
};
struct DecodingKey::Impl {
  Pkey key;
};

std::expected<EncodingKey, JwtError> EncodingKey::from_ec_pem(std::string_view pem) {
  auto bio = text_bio(pem);
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || !is_p256(key.get())) return std::unexpected(error(JwtError::Kind::InvalidKey));
  return EncodingKey(std::make_shared<const Impl>(Impl{std::move(key)}));
}

std::expected<EncodingKey, JwtError> EncodingKey::from_pkcs8_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
  if (!info || p != der.data() + der.size()) return std::unexpected(error(JwtError::Kind::InvalidKey));
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key || !is_p256(key.get())) return std::unexpected(error(JwtError::Kind::InvalidKey));
  return EncodingKey(std::make_shared<const Impl>(Impl{std::move(key)}));
}

std::optional<std::vector<std::uint8_t>> EncodingKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1) return std::nullopt;
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) return std::nullopt;
  std::vector<std::uint8_t> der(len);
  if (EVP_DigestSign(ctx.get(), der.data(), &len, message.data(), message.size()) != 1) return std::nullopt;
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return std::nullopt;
  std::vector<std::uint8_t> out(64);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::uint8_t> EncodingKey::pkcs8_der() const {
  unsigned char* out = nullptr;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(impl_->key.get()),
                                                                                 &PKCS8_PRIV_KEY_INFO_free);
  const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) : -1;
  if (n <= 0) zelto::panic("a loaded P-256 key has a PKCS#8 form");
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return der;
}

std::expected<DecodingKey, JwtError> DecodingKey::from_ec_pem(std::string_view pem) {
  auto bio = text_bio(pem);
  Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || !is_p256(key.get())) return std::unexpected(error(JwtError::Kind::InvalidKey));
  return DecodingKey(std::make_shared<const Impl>(Impl{std::move(key)}));
}

DecodingKey DecodingKey::from_encoding_key(const EncodingKey& key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key.impl()->key.get(), &der);
  if (n <= 0) zelto::panic("a loaded P-256 key has a public key");
  const unsigned char* p = der;
  Pkey pub(d2i_PUBKEY(nullptr, &p, n));
  OPENSSL_free(der);
  if (!pub) zelto::panic("a loaded P-256 key has a public key");
  return DecodingKey(std::make_shared<const Impl>(Impl{std::move(pub)}));
}

bool DecodingKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  if (signature.size() != 64) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(n), message.data(), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

std::vector<std::uint8_t> DecodingKey::public_point() const {
  std::vector<std::uint8_t> out(65);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(impl_->key.get(), "encoded-pub-key", out.data(), out.size(), &len) != 1) {
    zelto::panic("a loaded P-256 key has an encoded point");
  }
  out.resize(len);
  return out;
}

// ---------------------------------------------------------------------------------------
// Signing.

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::int64_t whole_seconds(UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

json::array audience_array(const std::vector<Audience>& aud) {
  json::array a;
  for (Audience x : aud) a.emplace_back(json::string(audience_name(x)));
  return a;
}

std::expected<std::string, FailedToCreateJwt> encode_and_sign(const EncodingKey& key, const json::object& claims) {
  static const std::string header = base::base64url_encode(as_bytes(R"({"typ":"JWT","alg":"ES256"})"));
  std::string signing_input = header + "." + base::base64url_encode(as_bytes(json::serialize(claims)));
  auto sig = key.sign(as_bytes(signing_input));
  if (!sig) return std::unexpected(FailedToCreateJwt{});
  return signing_input + "." + base::base64url_encode(*sig);
}

}  // namespace

std::expected<std::string, FailedToCreateJwt> sign_new_identity_token(
    const EncodingKey& key, std::string_view issuer, std::optional<std::string> app_id,
    std::optional<std::string> identity, std::optional<std::string> identity_hash, std::vector<Audience> audiences,
    UtcTime issued_at, UtcTime expiry, std::optional<std::vector<std::string>> roles) {
  const std::int64_t iat = whole_seconds(issued_at);
  json::object c;
  c["zelto_ver"] = "1";
  c["iss"] = issuer;
  c["aud"] = audience_array(audiences);
  c["iat"] = iat;
  c["nbf"] = iat - 60;
  c["exp"] = whole_seconds(expiry);
  if (app_id) c["app_id"] = *app_id;
  if (identity) c["zelto_identity"] = *identity;
  if (identity_hash) c["zelto_id_hash"] = *identity_hash;
  if (roles) {
    json::array r;
    for (const auto& role : *roles) r.emplace_back(json::string(role));
    c["roles"] = std::move(r);
  } else {
    c["roles"] = nullptr;
  }
  return encode_and_sign(key, c);
}

std::expected<std::string, FailedToCreateJwt> sign_new_challenge_token(const EncodingKey& key,
                                                                       std::string_view issuer, std::string nonce,
                                                                       UtcTime not_before, UtcTime expiry) {
  json::object c;
  c["zelto_ver"] = "1";
  c["iss"] = issuer;
  c["aud"] = audience_array({Audience::Challenge});
  c["nbf"] = whole_seconds(not_before);
  c["exp"] = whole_seconds(expiry);
  c["n_b64"] = nonce;
  return encode_and_sign(key, c);
}

// ---------------------------------------------------------------------------------------
// Verifying.

namespace {

// Parses a JSON document and refuses a key that occurs twice in the top-level object (the value
// tree would keep only the last one).
class TopLevelKeys {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::optional<std::string> duplicate;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return ++depth_, true; }
  bool on_array_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_object_begin(json::error_code&) { return ++depth_, true; }
  bool on_object_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    if (!seen_.insert(key_).second && !duplicate) duplicate = key_;
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  int depth_ = 0;
  std::string key_;
  std::set<std::string> seen_;
};

std::expected<json::object, JwtError> parse_object(std::string_view text) {
  json::basic_parser<TopLevelKeys> dup_check(json::parse_options{});
  json::error_code ec;
  dup_check.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(error(JwtError::Kind::Json, ec.message()));
  if (dup_check.handler().duplicate) {
    return std::unexpected(error(JwtError::Kind::Json, "duplicate field `" + *dup_check.handler().duplicate + "`"));
  }
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return std::unexpected(error(JwtError::Kind::Json, ec.message()));
  if (!v.is_object()) return std::unexpected(error(JwtError::Kind::Json, "invalid type: expected a map"));
  return std::move(v.as_object());
}

std::expected<std::string, JwtError> decode_segment(std::string_view segment) {
  auto bytes = base::base64url_decode(segment);
  if (!bytes) return std::unexpected(error(JwtError::Kind::InvalidToken, bytes.error().message()));
  return std::string(bytes->begin(), bytes->end());
}

// Reading the claims record.
class ClaimsReader {
 public:
  explicit ClaimsReader(const json::object& o) : o_(o) {}

  std::expected<void, JwtError> text(std::string_view key, std::string& out) {
    const json::value* v = o_.if_contains(json::string_view(key.data(), key.size()));
    if (!v) return missing(key);
    if (!v->is_string()) return invalid(key, "a string");
    out.assign(v->as_string().data(), v->as_string().size());
    return {};
  }
  std::expected<void, JwtError> optional_text(std::string_view key, std::optional<std::string>& out) {
    const json::value* v = o_.if_contains(json::string_view(key.data(), key.size()));
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return invalid(key, "a string");
    out.emplace(v->as_string().data(), v->as_string().size());
    return {};
  }
  std::expected<void, JwtError> integer(std::string_view key, std::int64_t& out) {
    const json::value* v = o_.if_contains(json::string_view(key.data(), key.size()));
    if (!v) return missing(key);
    if (v->is_int64()) {
      out = v->as_int64();
    } else if (v->is_uint64() && v->as_uint64() <= std::uint64_t(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->as_uint64());
    } else {
      return invalid(key, "i64");
    }
    return {};
  }
  std::expected<void, JwtError> audiences(std::vector<Audience>& out) {
    const json::value* v = o_.if_contains("aud");
    if (!v) return missing("aud");
    if (!v->is_array()) return invalid("aud", "a sequence");
    for (const auto& e : v->as_array()) {
      std::optional<Audience> a;
      if (e.is_string()) a = audience_from_name(std::string_view(e.as_string().data(), e.as_string().size()));
      if (!a) return invalid("aud", "one of `sync`, `http`, `challenge`");
      out.push_back(*a);
    }
    return {};
  }
  std::expected<void, JwtError> roles(std::optional<std::vector<std::string>>& out) {
    const json::value* v = o_.if_contains("roles");
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return invalid("roles", "a sequence");
    std::vector<std::string> r;
    for (const auto& e : v->as_array()) {
      if (!e.is_string()) return invalid("roles", "a string");
      r.emplace_back(e.as_string().data(), e.as_string().size());
    }
    out = std::move(r);
    return {};
  }

 private:
  static std::unexpected<JwtError> missing(std::string_view key) {
    return std::unexpected(error(JwtError::Kind::Json, "missing field `" + std::string(key) + "`"));
  }
  static std::unexpected<JwtError> invalid(std::string_view key, std::string_view expected) {
    return std::unexpected(
        error(JwtError::Kind::Json, "invalid type for field `" + std::string(key) + "`, expected " + std::string(expected)));
  }
  const json::object& o_;
};

#define ZELTO_JWT_TRY(expr) \
  if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_.error()))

std::expected<SyncTokenClaims, JwtError> read_claims(const json::object& o, SyncTokenClaims*) {
  ClaimsReader r(o);
  SyncTokenClaims c;
  ZELTO_JWT_TRY(r.text("zelto_ver", c.zelto_ver));
  ZELTO_JWT_TRY(r.text("iss", c.iss));
  ZELTO_JWT_TRY(r.audiences(c.aud));
  ZELTO_JWT_TRY(r.integer("iat", c.iat));
  ZELTO_JWT_TRY(r.integer("nbf", c.nbf));
  ZELTO_JWT_TRY(r.integer("exp", c.exp));
  ZELTO_JWT_TRY(r.optional_text("app_id", c.app_id));
  ZELTO_JWT_TRY(r.optional_text("zelto_identity", c.zelto_identity));
  ZELTO_JWT_TRY(r.optional_text("zelto_id_hash", c.zelto_id_hash));
  ZELTO_JWT_TRY(r.roles(c.roles));
  return c;
}

std::expected<ChallengeTokenClaims, JwtError> read_claims(const json::object& o, ChallengeTokenClaims*) {
  ClaimsReader r(o);
  ChallengeTokenClaims c;
  ZELTO_JWT_TRY(r.text("zelto_ver", c.zelto_ver));
  ZELTO_JWT_TRY(r.text("iss", c.iss));
  ZELTO_JWT_TRY(r.audiences(c.aud));
  ZELTO_JWT_TRY(r.integer("nbf", c.nbf));
  ZELTO_JWT_TRY(r.integer("exp", c.exp));
  ZELTO_JWT_TRY(r.text("n_b64", c.n_b64));
  return c;
}

// The checks that do not depend on the claims type, in the order a key applies them.
std::expected<json::object, JwtError> validate(std::string_view token, std::span<const std::string> expected,
                                               const DecodingKey& key, std::int64_t now) {
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(error(JwtError::Kind::InvalidToken));
  }
  auto header_text = decode_segment(token.substr(0, dot1));
  if (!header_text) return std::unexpected(header_text.error());
  auto header = parse_object(*header_text);
  if (!header) return std::unexpected(error(JwtError::Kind::InvalidToken, header.error().detail));
  const json::value* alg = header->if_contains("alg");
  if (!alg || !alg->is_string()) return std::unexpected(error(JwtError::Kind::InvalidToken, "missing field `alg`"));
  if (alg->as_string() != "ES256") return std::unexpected(error(JwtError::Kind::InvalidAlgorithm));

  auto signature = base::base64url_decode(token.substr(dot2 + 1));
  if (!signature) return std::unexpected(error(JwtError::Kind::InvalidToken, signature.error().message()));
  if (!key.verify(as_bytes(token.substr(0, dot2)), *signature)) {
    return std::unexpected(error(JwtError::Kind::InvalidSignature));
  }

  auto payload = decode_segment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::unexpected(payload.error());
  auto claims = parse_object(*payload);
  if (!claims) return std::unexpected(claims.error());

  const json::value* exp = claims->if_contains("exp");
  if (!exp) return std::unexpected(error(JwtError::Kind::MissingRequiredClaim, "exp"));
  std::int64_t exp_s = 0;
  if (exp->is_int64()) {
    exp_s = exp->as_int64();
  } else if (exp->is_uint64()) {
    exp_s = INT64_MAX;
  } else {
    return std::unexpected(error(JwtError::Kind::Json, "invalid type for field `exp`, expected i64"));
  }
  // One second of leeway: a token that lapsed a second ago still passes.
  if (exp_s < now - 1) return std::unexpected(error(JwtError::Kind::ExpiredSignature));

  const json::value* aud = claims->if_contains("aud");
  if (!aud) return std::unexpected(error(JwtError::Kind::MissingRequiredClaim, "aud"));
  bool matched = false;
  const auto matches = [&](const json::value& v) {
    if (!v.is_string()) return false;
    const std::string_view s(v.as_string().data(), v.as_string().size());
    for (const auto& e : expected) {
      if (e == s) return true;
    }
    return false;
  };
  if (aud->is_array()) {
    for (const auto& v : aud->as_array()) matched = matched || matches(v);
  } else {
    matched = matches(*aud);
  }
  if (!matched) return std::unexpected(error(JwtError::Kind::InvalidAudience));
  return std::move(*claims);
}

template <class Claims>
std::expected<Claims, VerificationError> verify_with(std::string_view token, std::span<const std::string> expected,
                                                     std::span<const DecodingKey> keys, UtcTime now) {
  VerificationError failed;
  const std::int64_t now_s = whole_seconds(now);
  for (const auto& key : keys) {
    auto claims = validate(token, expected, key, now_s);
    if (!claims) {
      failed.errors.push_back(std::move(claims.error()));
      continue;
    }
    auto read = read_claims(*claims, static_cast<Claims*>(nullptr));
    if (!read) {
      failed.errors.push_back(std::move(read.error()));
      continue;
    }
    return std::move(*read);
  }
  return std::unexpected(std::move(failed));
}

UtcTime clock_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(time::datetime()); }

}  // namespace

std::expected<SyncTokenClaims, VerificationError> verify_sync_token(std::string_view token,
                                                                    std::span<const std::string> expected_audiences,
                                                                    std::span<const DecodingKey> keys, UtcTime now) {
  return verify_with<SyncTokenClaims>(token, expected_audiences, keys, now);
}
std::expected<SyncTokenClaims, VerificationError> verify_sync_token(std::string_view token,
                                                                    std::span<const std::string> expected_audiences,
                                                                    std::span<const DecodingKey> keys) {
  return verify_sync_token(token, expected_audiences, keys, clock_now());
}
std::expected<ChallengeTokenClaims, VerificationError> verify_challenge_token(
    std::string_view token, std::span<const std::string> expected_audiences, std::span<const DecodingKey> keys,
    UtcTime now) {
  return verify_with<ChallengeTokenClaims>(token, expected_audiences, keys, now);
}
std::expected<ChallengeTokenClaims, VerificationError> verify_challenge_token(
    std::string_view token, std::span<const std::string> expected_audiences, std::span<const DecodingKey> keys) {
  return verify_challenge_token(token, expected_audiences, keys, clock_now());
}

// ---------------------------------------------------------------------------------------
// Development keys.

namespace {

// Standard base64 of the PEM texts, as carried in the build.
constexpr std::string_view kDevSigningKeyB64 =
    "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JR0hBZ0VBTUJNR0J5cUdTTTQ5QWdFR0NDcUdTTTQ5QXdFSEJHMHdhd0lCQVFRZ0doVnVkSGw0"
    "QjRxTlJORWwKeHZBaFptZzNXa1ZUZ0t5Z2FsNDAyYTNYdWZ5aFJBTkNBQVRPMUJyRm1jSUpabG1sZFJNc2xvRWtaZE94bVk3cwpBVmhJY1NydVRt"
    "RDNEbURBdE41UHg3ZmNHTkVkNjZxN2dzZXg5WHFRcExtTHJnTmdWNGZ3WXpnVAotLS0tLUVORCBQUklWQVRFIEtFWS0tLS0tCg==";
constexpr std::string_view kDevVerifyingKeyB64 =
    "LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0KTUZrd0V3WUhLb1pJemowQ0FRWUlLb1pJemowREFRY0RRZ0FFenRRYXhabkNDV1pacFhVVExKYUJK"
    "R1hUc1ptTwo3QUZZU0hFcTdrNWc5dzVnd0xUZVQ4ZTMzQmpSSGV1cXU0TEhzZlY2a0tTNWk2NERZRmVIOEdNNEV3PT0KLS0tLS1FTkQgUFVCTElD"
    "IEtFWS0tLS0tCg==";

std::string decode_builtin(std::string_view b64) {
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) zelto::panic("the built-in development keys are base64");
  std::size_t pad = 0;
  while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

template <class T>
T builtin_or_panic(std::expected<T, JwtError> r) {
  if (!r) zelto::panic("the built-in development keys load");
  return std::move(*r);
}

}  // namespace

const DevKeys& DevKeys::builtin() {
  static const DevKeys keys{decode_builtin(kDevSigningKeyB64), {decode_builtin(kDevVerifyingKeyB64)}};
  return keys;
}

std::string dev_signing_key(const DevKeys& keys) { return keys.signing_key_pem; }
std::vector<std::string> dev_verifying_keys(const DevKeys& keys) { return keys.verifying_keys_pem; }

std::expected<EncodingKey, JwtError> dev_jwt_signing_key(const DevKeys& keys) {
  return EncodingKey::from_ec_pem(keys.signing_key_pem);
}

std::expected<std::vector<DecodingKey>, JwtError> dev_jwt_verifying_keys(const DevKeys& keys) {
  std::vector<DecodingKey> out;
  for (const auto& pem : keys.verifying_keys_pem) {
    auto k = DecodingKey::from_ec_pem(pem);
    if (!k) return std::unexpected(k.error());
    out.push_back(std::move(*k));
  }
  return out;
}

std::expected<EncodingKey, JwtError> dev_in_band_signing_key(const DevKeys& keys) {
  // In-band signing wants the PKCS#8 form in particular, not any EC private key text.
  if (keys.signing_key_pem.find("-----BEGIN PRIVATE KEY-----") == std::string::npos) {
    return std::unexpected(error(JwtError::Kind::InvalidKey));
  }
  return EncodingKey::from_ec_pem(keys.signing_key_pem);
}

std::expected<std::vector<DecodingKey>, JwtError> dev_in_band_verifying_keys(const DevKeys& keys) {
  return dev_jwt_verifying_keys(keys);
}

EncodingKey dev_jwt_signing_key() { return builtin_or_panic(dev_jwt_signing_key(DevKeys::builtin())); }
std::vector<DecodingKey> dev_jwt_verifying_keys() { return builtin_or_panic(dev_jwt_verifying_keys(DevKeys::builtin())); }
EncodingKey dev_in_band_signing_key() { return builtin_or_panic(dev_in_band_signing_key(DevKeys::builtin())); }
std::vector<DecodingKey> dev_in_band_verifying_keys() {
  return builtin_or_panic(dev_in_band_verifying_keys(DevKeys::builtin()));
}

}  // namespace zelto::auth::jwt
