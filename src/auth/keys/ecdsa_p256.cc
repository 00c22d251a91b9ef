#include "auth/keys/ecdsa_p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "logging/panic.h"

namespace zelto::auth::keys::ecdsa_p256 {

namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

[[noreturn]] void failed(const char* what) {
  zelto::panic(std::string("signature operation failed: ") + what);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
// For numbers derived from a secret: the limbs are wiped before they go back to the allocator.
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using SecretBn = std::unique_ptr<BIGNUM, BnClearFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// A secret number for the group arithmetic: marked so that OpenSSL takes its constant-time paths.
SecretBn secret_bn(const std::uint8_t* bytes) {
  SecretBn out(BN_bin2bn(bytes, 32, nullptr));
  if (!out) failed("out of memory");
  BN_set_flags(out.get(), BN_FLG_CONSTTIME);
  return out;
}

// Whether the 32 big-endian bytes are a non-zero number below n, without branching on their value:
// the nonce goes through here, and timing that told how many of its top bytes match n's would leak
// its top bits.
bool secret_in_scalar_range(const std::uint8_t* k) noexcept {
  unsigned borrow = 0;
  unsigned any = 0;
  for (int i = 31; i >= 0; --i) {
    unsigned diff = static_cast<unsigned>(k[i]) - kOrder[static_cast<std::size_t>(i)] - borrow;
    borrow = (diff >> 8) & 1;
    any |= k[i];
  }
  // borrow is 1 exactly when k < n; any is at most 255, so 0 - any has its top bit set unless k is 0.
  unsigned nonzero = (0u - any) >> 31;
  return (borrow & nonzero) != 0;
}

// HMAC-SHA-256 with one key over several byte strings, on a context that keeps the digest between
// keys.
class HmacSha256 {
 public:
  HmacSha256() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) failed("HMAC unavailable");
    ctx_.reset(EVP_MAC_CTX_new(mac));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_MAC_CTX_set_params(ctx_.get(), params) != 1) failed("HMAC setup");
  }

  void mac(const std::array<std::uint8_t, 32>& key, std::initializer_list<std::span<const std::uint8_t>> parts,
           std::array<std::uint8_t, 32>& out) {
    if (EVP_MAC_init(ctx_.get(), key.data(), key.size(), nullptr) != 1) failed("HMAC init");
    for (auto p : parts)
      if (EVP_MAC_update(ctx_.get(), p.data(), p.size()) != 1) failed("HMAC update");
    std::size_t len = 0;
    // Written in place when out is the key or a part: the context holds its own copy of the key
    // and has absorbed the parts by now.
    std::uint8_t result[32];
    if (EVP_MAC_final(ctx_.get(), result, &len, sizeof result) != 1 || len != 32) failed("HMAC final");
    std::memcpy(out.data(), result, 32);
    OPENSSL_cleanse(result, sizeof result);
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
};

// The deterministic nonce generator of RFC 6979 (section 3.2) for P-256 and SHA-256, where the
// digest, the scalar and a candidate are all 32 bytes, so bits2int is the identity and bits2octets
// only reduces the digest below n. Each next() gives the following candidate in range; a candidate
// that yields r = 0 or s = 0 is passed over by asking for the next one.
class NonceGenerator {
 public:
  NonceGenerator(const Scalar& d, const Digest& digest) {
    std::uint8_t h[32];
    std::memcpy(h, digest.data(), 32);
    if (!std::lexicographical_compare(h, h + 32, kOrder.begin(), kOrder.end())) {
      unsigned borrow = 0;
      for (int i = 31; i >= 0; --i) {
        unsigned diff = static_cast<unsigned>(h[i]) - kOrder[static_cast<std::size_t>(i)] - borrow;
        h[i] = static_cast<std::uint8_t>(diff);
        borrow = (diff >> 8) & 1;
      }
    }
    const std::uint8_t zero = 0x00, one = 0x01;
    v_.fill(0x01);
    k_.fill(0x00);
    hmac_.mac(k_, {v_, {&zero, 1}, d, h}, k_);
    hmac_.mac(k_, {v_}, v_);
    hmac_.mac(k_, {v_, {&one, 1}, d, h}, k_);
    hmac_.mac(k_, {v_}, v_);
    OPENSSL_cleanse(h, sizeof h);
  }
  NonceGenerator(const NonceGenerator&) = delete;
  NonceGenerator& operator=(const NonceGenerator&) = delete;
  ~NonceGenerator() {
    OPENSSL_cleanse(k_.data(), k_.size());
    OPENSSL_cleanse(v_.data(), v_.size());
  }

  // The next candidate nonce, into out. A block out of range comes with probability about 2^-32, so
  // a run of them means the HMAC is broken.
  void next(Scalar& out) {
    const std::uint8_t zero = 0x00;
    for (int tries = 0;; ++tries) {
      if (tries == 64) failed("no nonce in range");
      if (started_) {
        hmac_.mac(k_, {v_, {&zero, 1}}, k_);
        hmac_.mac(k_, {v_}, v_);
      }
      started_ = true;
      hmac_.mac(k_, {v_}, v_);
      if (secret_in_scalar_range(v_.data())) break;
    }
    std::memcpy(out.data(), v_.data(), 32);
  }

 private:
  HmacSha256 hmac_;
  std::array<std::uint8_t, 32> k_{}, v_{};
  bool started_ = false;
};

}  // namespace

bool in_scalar_range(std::span<const std::uint8_t, 32> n) noexcept {
  bool zero = std::all_of(n.begin(), n.end(), [](std::uint8_t b) { return b == 0; });
  return !zero && std::lexicographical_compare(n.begin(), n.end(), kOrder.begin(), kOrder.end());
}

Digest sha256(std::span<const std::span<const std::uint8_t>> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) zelto::panic("signature operation failed: SHA-256 init");
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) zelto::panic("signature operation failed: SHA-256 update");
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size())
    zelto::panic("signature operation failed: SHA-256 final");
  EVP_MD_CTX_free(ctx);
  return out;
}

// ---- Signing -----------------------------------------------------------------------------------

// OpenSSL 3 offers a caller-chosen nonce only through the low-level EC_KEY and ECDSA_do_sign_ex
// interfaces, which it marks deprecated; the EVP signing interface always draws a random nonce.
// The warnings are silenced for this block alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct SigningKey::EcKey {
  EC_KEY* key = nullptr;
  std::unique_ptr<BIGNUM, BnFree> order_minus_2;  // the exponent that inverts modulo n
  ~EcKey() { EC_KEY_free(key); }  // wipes the private scalar
};

SigningKey::SigningKey(const Scalar& d) : d_(d), key_(std::make_unique<EcKey>()) {
  if (!in_scalar_range(d_)) zelto::panic("signing key built from a scalar out of range");
  key_->key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (!key_->key) failed("P-256 key");
  const EC_GROUP* group = EC_KEY_get0_group(key_->key);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  SecretBn dbn = secret_bn(d_.data());
  Point q(EC_POINT_new(group));
  if (!ctx || !q || EC_POINT_mul(group, q.get(), dbn.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, q_.data(), q_.size(), ctx.get()) != q_.size())
    failed("public point");
  // The key copies the scalar and keeps it in constant-time form.
  if (EC_KEY_set_private_key(key_->key, dbn.get()) != 1 || EC_KEY_set_public_key(key_->key, q.get()) != 1)
    failed("P-256 key");
  key_->order_minus_2.reset(BN_dup(EC_GROUP_get0_order(group)));
  if (!key_->order_minus_2 || BN_sub_word(key_->order_minus_2.get(), 2) != 1) failed("group order");
}

SigningKey::~SigningKey() { OPENSSL_cleanse(d_.data(), d_.size()); }

Signature SigningKey::sign_digest(const Digest& digest) const {
  // The nonce k comes from the generator; OpenSSL gets k^-1 mod n and r = x(k·G) mod n and
  // completes s = k^-1 (h + r·d) mod n itself.
  const EC_GROUP* group = EC_KEY_get0_group(key_->key);
  const BIGNUM* order = EC_GROUP_get0_order(group);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Point kg(EC_POINT_new(group));
  SecretBn x(BN_new()), r(BN_new()), kinv(BN_new());
  if (!ctx || !kg || !x || !r || !kinv) failed("out of memory");
  NonceGenerator nonces(d_, digest);
  Scalar k_bytes{};
  Signature out{};
  // Each round takes the next candidate; a second round comes only with probability about 2^-256.
  for (int round = 0;; ++round) {
    if (round == 64) failed("no usable nonce");
    nonces.next(k_bytes);
    SecretBn k = secret_bn(k_bytes.data());
    OPENSSL_cleanse(k_bytes.data(), k_bytes.size());
    if (EC_POINT_mul(group, kg.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, kg.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), order, ctx.get()) != 1)
      failed("nonce point");
    if (BN_is_zero(r.get())) continue;
    // k^(n-2) = k^-1 modulo the prime n, by a constant-time exponentiation.
    if (BN_mod_exp_mont_consttime(kinv.get(), k.get(), key_->order_minus_2.get(), order, ctx.get(),
                                  EC_GROUP_get_mont_data(group)) != 1)
      failed("nonce inverse");
    ECDSA_SIG* sig = ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), kinv.get(), r.get(), key_->key);
    if (!sig) {
      // OpenSSL refuses s = 0 with the nonce given; the next candidate is the answer then.
      if (ERR_GET_REASON(ERR_peek_last_error()) == EC_R_NEED_NEW_SETUP_VALUES) {
        ERR_clear_error();
        continue;
      }
      failed("sign");
    }
    const BIGNUM* sr = nullptr;
    const BIGNUM* ss = nullptr;
    ECDSA_SIG_get0(sig, &sr, &ss);
    bool written = BN_bn2binpad(sr, out.data(), 32) == 32 && BN_bn2binpad(ss, out.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!written) failed("signature encoding");
    break;
  }
  return out;
}

#pragma GCC diagnostic pop

// ---- Verifying ---------------------------------------------------------------------------------

struct VerifyingKey::Pkey {
  std::unique_ptr<EVP_PKEY, PkeyFree> k;
};

VerifyingKey::~VerifyingKey() = default;

std::optional<std::shared_ptr<const VerifyingKey>> VerifyingKey::from_sec1(std::span<const std::uint8_t> point) {
  bool compressed = point.size() == 33 && (point[0] == 0x02 || point[0] == 0x03);
  bool uncompressed = point.size() == 65 && point[0] == 0x04;
  if (!compressed && !uncompressed) return std::nullopt;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) zelto::panic("out of memory building a P-256 key");
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // Importing a point checks that it lies on the curve.
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  BIGNUM* x_raw = nullptr;
  BIGNUM* y_raw = nullptr;
  bool got = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x_raw) == 1 &&
             EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y_raw) == 1;
  std::unique_ptr<BIGNUM, BnFree> x(x_raw), y(y_raw);
  if (!got) return std::nullopt;
  std::shared_ptr<VerifyingKey> key(new VerifyingKey());
  key->q_[0] = 0x04;
  if (BN_bn2binpad(x.get(), key->q_.data() + 1, 32) != 32 || BN_bn2binpad(y.get(), key->q_.data() + 33, 32) != 32)
    return std::nullopt;
  key->pkey_ = std::make_unique<Pkey>();
  key->pkey_->k = std::move(pkey);
  return std::shared_ptr<const VerifyingKey>(std::move(key));
}

Compressed VerifyingKey::compressed() const noexcept {
  Compressed out{};
  out[0] = (q_[64] & 1) ? 0x03 : 0x02;
  std::memcpy(out.data() + 1, q_.data() + 1, 32);
  return out;
}

bool VerifyingKey::verify_digest(const Digest& digest, const Signature& signature) const {
  // OpenSSL takes the signature in DER: SEQUENCE { INTEGER r, INTEGER s }.
  std::uint8_t der[72];
  std::size_t pos = 2;
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t* v = signature.data() + 32 * i;
    std::size_t skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    std::size_t len = 32 - skip;
    bool pad = (v[skip] & 0x80) != 0;
    der[pos++] = 0x02;
    der[pos++] = static_cast<std::uint8_t>(len + (pad ? 1 : 0));
    if (pad) der[pos++] = 0x00;
    std::memcpy(der + pos, v + skip, len);
    pos += len;
  }
  der[0] = 0x30;
  der[1] = static_cast<std::uint8_t>(pos - 2);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_->k.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) zelto::panic("signature operation failed: verify init");
  return EVP_PKEY_verify(ctx.get(), der, pos, digest.data(), digest.size()) == 1;
}

}  // namespace zelto::auth::keys::ecdsa_p256
