#include "auth/keys/ecdsa_p256.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_support/hex.h"

namespace zelto::auth::keys::ecdsa_p256_test {
namespace {

using test_support::hex;
using test_support::unhex;

constexpr std::string_view kOrderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

std::array<std::uint8_t, 32> arr32(std::string_view h) {
  auto v = unhex(h);
  std::array<std::uint8_t, 32> a{};
  EXPECT_EQ(v.size(), 32u) << h;
  std::copy_n(v.begin(), std::min<std::size_t>(32, v.size()), a.begin());
  return a;
}

ecdsa_p256::Digest sha256_of(std::string_view text) {
  std::span<const std::uint8_t> parts[1] = {{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}};
  return ecdsa_p256::sha256(parts);
}

// ---- libgcrypt as the outside signer -------------------------------------------------------------

void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    ASSERT_TRUE(gcry_check_version(GCRYPT_VERSION));
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(Sexp&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

Sexp digest_sexp(const ecdsa_p256::Digest& digest) {
  Sexp data;
  EXPECT_EQ(gcry_sexp_build(&data.s, nullptr, "(data (flags rfc6979) (hash sha256 %b))",
                            static_cast<int>(digest.size()), digest.data()),
            0);
  return data;
}

// libgcrypt's deterministic signature of the digest under the scalar d, as r || s; empty on failure.
std::vector<std::uint8_t> gcrypt_sign(const ecdsa_p256::Scalar& d, const ecdsa_p256::Uncompressed& q,
                                      const ecdsa_p256::Digest& digest) {
  init_gcrypt();
  Sexp key;
  if (gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve \"NIST P-256\") (q %b) (d %b)))",
                      static_cast<int>(q.size()), q.data(), static_cast<int>(d.size()), d.data()) != 0)
    return {};
  Sexp data = digest_sexp(digest);
  Sexp sig;
  if (gcry_pk_sign(&sig.s, data.s, key.s) != 0) return {};
  std::vector<std::uint8_t> out(64, 0);
  const char* names[2] = {"r", "s"};
  for (int i = 0; i < 2; ++i) {
    Sexp tok;
    tok.s = gcry_sexp_find_token(sig.s, names[i], 1);
    if (!tok.s) return {};
    gcry_mpi_t m = gcry_sexp_nth_mpi(tok.s, 1, GCRYMPI_FMT_USG);
    std::uint8_t buf[32];
    std::size_t n = 0;
    bool ok = m && gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, m) == 0;
    gcry_mpi_release(m);
    if (!ok) return {};
    std::copy_n(buf, n, out.begin() + 32 * i + (32 - static_cast<std::ptrdiff_t>(n)));
  }
  return out;
}

// Whether libgcrypt accepts the signature for the digest under the public point q.
bool gcrypt_verify(const ecdsa_p256::Uncompressed& q, const ecdsa_p256::Digest& digest,
                   const ecdsa_p256::Signature& signature) {
  init_gcrypt();
  Sexp key, sig;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve \"NIST P-256\") (q %b)))",
                      static_cast<int>(q.size()), q.data()) != 0 ||
      gcry_sexp_build(&sig.s, nullptr, "(sig-val (ecdsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return false;
  Sexp data = digest_sexp(digest);
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

// ---- The table -----------------------------------------------------------------------------------

// Scalars chosen for their shape: the smallest ones, the largest, and ones with leading zero bytes
// (the nonce generator takes the scalar as exactly 32 bytes, zeros included).
const char* const kShapedKeys[] = {
    "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
    "0000000000000000000000000000000000000000000000000000000000000001",
    "0000000000000000000000000000000000000000000000000000000000000003",
    "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550",
    "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC63254F",
    "00A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F",
    "000000005C215767B1D6934E50C3DB36E89B127B8A622B120F6721C9AFA9D845",
    "00000000000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
};

// Digests chosen for their shape; those at or above n are reduced before they seed the nonce
// generator, but enter s unreduced.
std::vector<ecdsa_p256::Digest> shaped_digests() {
  return {
      sha256_of("sample"),
      arr32(std::string(64, '0')),
      arr32(std::string(62, '0') + "01"),
      arr32("00000000" + hex(sha256_of("leading zeros")).substr(8)),
      arr32("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"),  // n - 1
      arr32(kOrderHex),                                                           // n
      arr32("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552"),  // n + 1
      arr32("FFFFFFFF00000001000000000000000000000000000000000000000000000000"),
      arr32(std::string(64, 'F')),
  };
}

void expect_same_as_gcrypt(const ecdsa_p256::Scalar& d, const std::vector<ecdsa_p256::Digest>& digests) {
  ecdsa_p256::SigningKey key(d);
  auto verifying = ecdsa_p256::VerifyingKey::from_sec1(key.public_point());
  ASSERT_TRUE(verifying);
  for (const auto& digest : digests) {
    SCOPED_TRACE("digest " + hex(digest));
    auto ours = key.sign_digest(digest);
    EXPECT_EQ(hex(ours), hex(gcrypt_sign(d, key.public_point(), digest)));
    // libgcrypt signs from d alone; its accepting ours under our point shows the point is d·G.
    EXPECT_TRUE(gcrypt_verify(key.public_point(), digest, ours));
    EXPECT_TRUE((*verifying)->verify_digest(digest, ours));
  }
}

TEST(EcdsaP256, SignaturesMatchLibgcryptOnShapedKeysAndDigests) {
  auto digests = shaped_digests();
  for (const char* d_hex : kShapedKeys) {
    SCOPED_TRACE(std::string("key ") + d_hex);
    auto d = arr32(d_hex);
    ASSERT_TRUE(ecdsa_p256::in_scalar_range(d));
    auto with_own = digests;
    with_own.push_back(d);  // the digest equal to the scalar
    expect_same_as_gcrypt(d, with_own);
  }
}

// A sweep of hashed keys and messages; every fourth key gets a zero top byte.
TEST(EcdsaP256, SignaturesMatchLibgcryptOnASweep) {
  for (int i = 0; i < 48; ++i) {
    auto d = sha256_of("sweep key " + std::to_string(i));
    if (i % 4 == 0) d[0] = 0;
    if (!ecdsa_p256::in_scalar_range(d)) continue;
    SCOPED_TRACE("key " + hex(d));
    std::vector<ecdsa_p256::Digest> digests;
    for (int j = 0; j < 4; ++j) digests.push_back(sha256_of("sweep message " + std::to_string(i) + "/" + std::to_string(j)));
    expect_same_as_gcrypt(d, digests);
  }
}

}  // namespace
}  // namespace zelto::auth::keys::ecdsa_p256_test
