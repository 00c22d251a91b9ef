/*
 * Runs SHA-256 through OpenSSL, builds digest envelopes, and checks data in memory against an
 * expected one. The primary type tag of the expected envelope selects the hash; the data and then
 * its length are absorbed, and the result is compared with the stored bytes. A tag that names no
 * hash is an error, whereas a differing digest is an ordinary result.
 */
#include "tlv/packagers/hashes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "logging/panic.h"

namespace zelto::tlv::packagers::hashes {
namespace {

// OpenSSL fails a digest operation only when memory runs out, which ends the
// process everywhere else too.
void check(int ok) {
  if (ok != 1) zelto::panic("SHA-256: an OpenSSL digest operation failed");
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. It owns the raw context, and freeing a
// null one does nothing.
struct Sha256::Ctx {
  EVP_MD_CTX* ctx = nullptr;
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->ctx = EVP_MD_CTX_new();
  if (!ctx_->ctx) zelto::panic("SHA-256: OpenSSL could not allocate a digest context");
  check(EVP_DigestInit_ex(ctx_->ctx, EVP_sha256(), nullptr));
}

// Defaulted here because deleting through the unique_ptr needs the complete Ctx.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  // An empty span may have a null data pointer, so it never reaches OpenSSL.
  if (!data.empty()) check(EVP_DigestUpdate(ctx_->ctx, data.data(), data.size()));
}

// Spends the state: a finished context accepts no more data until it is initialised again.
std::array<std::uint8_t, Sha256::kDigestLen> Sha256::finalize_fixed() {
  std::array<std::uint8_t, kDigestLen> out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->ctx, out.data(), &len));
  if (len != kDigestLen) zelto::panic("SHA-256: OpenSSL returned a digest of the wrong length");
  return out;
}

void Sha256::finalize_into(std::vector<std::uint8_t>& out) {
  auto d = finalize_fixed();
  // Appends, leaving whatever out already holds in place.
  out.insert(out.end(), d.begin(), d.end());
}

TLV digest_envelope(TypeTag tag, std::span<const std::uint8_t> digest) {
  std::vector<std::uint8_t> v;
  // Room for the longest digest used here; a 16-byte one leaves half unused.
  v.reserve(32);
  v.insert(v.end(), digest.begin(), digest.end());
  return TLV(std::nullopt, {tag}, std::move(v));
}

namespace {

// Computes the content hash of data into a fixed array and hands it to `use`.
template <class F>
auto with_content_hash(TypeTag tag, std::span<const std::uint8_t> data, F&& use)
    -> std::expected<std::invoke_result_t<F, std::span<const std::uint8_t>>, HashFunctionError> {
  auto run = [&]<class H>(H h) {
    h.update(data);
    // Must match Hasher::finalize_with_length, or stored digests stop matching. A length of 300 is
    // absorbed as 2C 01 and six zero bytes.
    h.update(length_le(data.size()));
    auto d = h.finalize_fixed();
    // The span points at the local d, so use must copy whatever it keeps.
    return use(std::span<const std::uint8_t>(d));
  };
  switch (tag) {
    case TypeTag::Sha2256:
      return run(Sha256());
    case TypeTag::Blake3:
      return run(Blake3());
    case TypeTag::XXH3_128:
      return run(Xxh3_128());
    default:
      return std::unexpected(HashFunctionError::not_a_hash_function());
  }
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Checking sizes first keeps std::equal inside b, and makes a truncated expected digest a
  // mismatch rather than an error.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::expected<bool, HashFunctionError> hash_for_comparison(const TLV& expected, std::span<const std::uint8_t> data) {
  auto want = expected.value.bytes();
  return with_content_hash(expected.primary(), data, [&](std::span<const std::uint8_t> got) { return same(want, got); });
}

std::expected<std::optional<HashMismatch>, HashFunctionError> hash_for_comparison_reporting(
    const TLV& expected, std::span<const std::uint8_t> data) {
  auto want = expected.value.bytes();
  return with_content_hash(expected.primary(), data,
                           [&](std::span<const std::uint8_t> got) -> std::optional<HashMismatch> {
                             // An empty optional means the digests agree.
                             if (same(want, got)) return std::nullopt;
                             return HashMismatch{std::vector<std::uint8_t>(want.begin(), want.end()),
                                                 std::vector<std::uint8_t>(got.begin(), got.end())};
                           });
}

}  // namespace zelto::tlv::packagers::hashes
