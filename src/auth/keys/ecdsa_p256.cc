/*
 * Signs digests through libgcrypt and verifies them through OpenSSL, with fixed-size big-endian
 * arrays as the only form the two sides share. A signing key checks its scalar, derives the public
 * point and builds its libgcrypt expression once, in the constructor; each signature then reads
 * that expression. A verifying key is made only by parsing a SEC1 point, which is kept both as an
 * OpenSSL key and as uncompressed bytes. Bad input points and signatures that do not match are
 * ordinary results, while library failures during signing or hashing panic.
 */
#include "auth/keys/ecdsa_p256.h"

#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "logging/panic.h"

namespace zelto::auth::keys::ecdsa_p256 {

namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Has to run before any other libgcrypt call. The version check also sets up the library's
// internals, and secure memory must be configured before initialisation is declared finished.
void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Another user of libgcrypt in the process may have initialised it already.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    if (!gcry_check_version(GCRYPT_VERSION)) zelto::panic("libgcrypt is older than the headers it was built with");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

[[noreturn]] void gcrypt_failed(const char* what, gcry_error_t err) {
  zelto::panic(std::string("signature operation failed: ") + what + ": " + gcry_strerror(err));
}

struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiFree>;
struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using SexpPtr = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// An unsigned MPI as exactly 32 big-endian bytes.
void mpi_to_32(gcry_mpi_t m, std::uint8_t* out) {
  // The unsigned format drops leading zero bytes, so the value is right-aligned: a 31-byte number
  // gets one zero byte in front. A number longer than 32 bytes makes the print fail and ends in
  // the panic.
  std::uint8_t buf[32];
  std::size_t n = 0;
  if (auto e = gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, m)) gcrypt_failed("mpi_print", e);
  std::memset(out, 0, 32 - n);
  std::memcpy(out + 32 - n, buf, n);
}

// Computes q = d·G and writes it as 0x04, then x at offset 1 and y at offset 33. Expects libgcrypt
// to be initialised and d to be in range; for 1 to n-1 the product is never the point at infinity.
Uncompressed derive_public(const Scalar& d) {
  gcry_ctx_t ctx = nullptr;
  if (auto e = gcry_mpi_ec_new(&ctx, nullptr, "NIST P-256")) gcrypt_failed("mpi_ec_new", e);
  gcry_mpi_t dm_raw = nullptr;
  if (auto e = gcry_mpi_scan(&dm_raw, GCRYMPI_FMT_USG, d.data(), d.size(), nullptr)) gcrypt_failed("mpi_scan", e);
  Mpi dm(dm_raw);
  // The final 1 asks for a copy of the generator, which is why g is released separately from ctx
  // below.
  gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1);
  gcry_mpi_point_t q = gcry_mpi_point_new(0);
  gcry_mpi_ec_mul(q, dm.get(), g, ctx);
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), q, ctx) != 0) zelto::panic("signature operation failed: public point at infinity");
  Uncompressed out{};
  out[0] = 0x04;
  mpi_to_32(x.get(), out.data() + 1);
  mpi_to_32(y.get(), out.data() + 33);
  gcry_mpi_point_release(q);
  gcry_mpi_point_release(g);
  gcry_ctx_release(ctx);
  return out;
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

}  // namespace

bool in_scalar_range(std::span<const std::uint8_t, 32> n) noexcept {
  bool zero = std::all_of(n.begin(), n.end(), [](std::uint8_t b) { return b == 0; });
  // For big-endian arrays of equal length, byte order is numeric order. The comparison is strict:
  // n-1, ending in 0x50, passes and n itself, ending in 0x51, does not.
  return !zero && std::lexicographical_compare(n.begin(), n.end(), kOrder.begin(), kOrder.end());
}

// The parts are hashed back to back without lengths or separators, so "ab","c" and "a","bc" give
// the same digest.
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

struct SigningKey::Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

// The order matters: the range check comes before the point derivation that relies on it,
// initialisation before the first libgcrypt call, and q_ before the expression that embeds it.
SigningKey::SigningKey(const Scalar& d) : d_(d), key_(std::make_unique<Sexp>()) {
  if (!in_scalar_range(d_)) zelto::panic("signing key built from a scalar out of range");
  init_gcrypt();
  q_ = derive_public(d_);
  // Built once: libgcrypt reads it on every signature without changing it.
  if (auto e = gcry_sexp_build(&key_->s, nullptr, "(private-key (ecc (curve \"NIST P-256\") (q %b) (d %b)))",
                               static_cast<int>(q_.size()), q_.data(), static_cast<int>(d_.size()), d_.data()))
    gcrypt_failed("key", e);
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to die.
SigningKey::~SigningKey() { OPENSSL_cleanse(d_.data(), d_.size()); }

Signature SigningKey::sign_digest(const Digest& digest) const {
  gcry_sexp_t data_raw = nullptr;
  // The digest goes in as a finished hash, so libgcrypt does not hash it again; the rfc6979 flag
  // selects the deterministic nonce.
  if (auto e = gcry_sexp_build(&data_raw, nullptr, "(data (flags rfc6979) (hash sha256 %b))",
                               static_cast<int>(digest.size()), digest.data()))
    gcrypt_failed("data", e);
  SexpPtr data(data_raw);
  gcry_sexp_t sig_raw = nullptr;
  if (auto e = gcry_pk_sign(&sig_raw, data.get(), key_->s)) gcrypt_failed("sign", e);
  SexpPtr sig(sig_raw);
  Signature out{};
  const char* names[2] = {"r", "s"};
  for (int i = 0; i < 2; ++i) {
    // The result nests lists of the form (r value) and (s value), so element 1 of each is the
    // number. r lands in bytes 0 to 31 and s in bytes 32 to 63, each zero-padded on the left.
    SexpPtr tok(gcry_sexp_find_token(sig.get(), names[i], 1));
    if (!tok) zelto::panic("signature operation failed: no r or s in the signature");
    Mpi m(gcry_sexp_nth_mpi(tok.get(), 1, GCRYMPI_FMT_USG));
    if (!m) zelto::panic("signature operation failed: r or s is not a number");
    mpi_to_32(m.get(), out.data() + 32 * i);
  }
  return out;
}

// ---- Verifying ---------------------------------------------------------------------------------

struct VerifyingKey::Pkey {
  std::unique_ptr<EVP_PKEY, PkeyFree> k;
};

// Defined here because destroying the unique_ptr needs the complete Pkey type, which the header
// only declares.
VerifyingKey::~VerifyingKey() = default;

std::optional<std::shared_ptr<const VerifyingKey>> VerifyingKey::from_sec1(std::span<const std::uint8_t> point) {
  // The length is tested first, so an empty span is never indexed. Checking the prefix here also
  // keeps out the other SEC1 forms, such as the single zero byte for infinity and the hybrid
  // prefixes 0x06 and 0x07.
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
  // Reading the affine coordinates back from the imported key gives q_ the same uncompressed form
  // whichever encoding came in.
  BIGNUM* x_raw = nullptr;
  BIGNUM* y_raw = nullptr;
  bool got = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x_raw) == 1 &&
             EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y_raw) == 1;
  // Ownership is taken before got is tested, so x is freed even when only y could not be read.
  std::unique_ptr<BIGNUM, BnFree> x(x_raw), y(y_raw);
  if (!got) return std::nullopt;
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<VerifyingKey> key(new VerifyingKey());
  key->q_[0] = 0x04;
  // The padded conversion keeps leading zeros, so each coordinate fills exactly 32 bytes.
  if (BN_bn2binpad(x.get(), key->q_.data() + 1, 32) != 32 || BN_bn2binpad(y.get(), key->q_.data() + 33, 32) != 32)
    return std::nullopt;
  key->pkey_ = std::make_unique<Pkey>();
  key->pkey_->k = std::move(pkey);
  return std::shared_ptr<const VerifyingKey>(std::move(key));
}

Compressed VerifyingKey::compressed() const noexcept {
  Compressed out{};
  // The prefix carries the parity of y, whose lowest bit sits in the last byte of q_: odd gives
  // 0x03, even 0x02.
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
    // DER wants the shortest form, so leading zeros are skipped, but stopping at 31 keeps one byte
    // even for a zero value.
    std::size_t skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    std::size_t len = 32 - skip;
    // DER integers are signed, so a set top bit needs a zero byte in front: a full 32-byte value
    // starting with 0x80 is written with length 33.
    bool pad = (v[skip] & 0x80) != 0;
    der[pos++] = 0x02;
    der[pos++] = static_cast<std::uint8_t>(len + (pad ? 1 : 0));
    if (pad) der[pos++] = 0x00;
    std::memcpy(der + pos, v + skip, len);
    pos += len;
  }
  der[0] = 0x30;
  // The content is at most 70 bytes, below 128, so a single length byte is enough.
  der[1] = static_cast<std::uint8_t>(pos - 2);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_->k.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) zelto::panic("signature operation failed: verify init");
  // A mismatch returns 0 and other failures may return a negative value; comparing with 1 turns
  // both into false.
  return EVP_PKEY_verify(ctx.get(), der, pos, digest.data(), digest.size()) == 1;
}

}  // namespace zelto::auth::keys::ecdsa_p256
