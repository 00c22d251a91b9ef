// Peer-key signing and verifying beside plain OpenSSL ECDSA P-256 (EVP, random nonces, DER
// signatures) over the same purpose-prefixed messages, each pair measured in the same iteration.
// The counters give both rates and ours / OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "auth/keys/peer_key.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelto::auth::keys::LocalPeerKey;
using zelto::auth::keys::SignaturePurpose;

// Each clock reading brackets a whole batch, which spreads its cost over 200 operations; report()
// multiplies by the same constant.
constexpr int kBatch = 200;

// Builds distinct messages with an 8-byte prefix that is zero but for the purpose in its last
// byte. OpenSSL gets the whole buffer, while our side gets the purpose as an argument and the
// bytes from offset 8. Message 0 is 8 + 24 = 32 bytes, message 199 is 34.
std::vector<std::vector<std::uint8_t>> messages() {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < kBatch; ++i) {
    std::string text = "{\"device\":\"bench\",\"n\":" + std::to_string(i) + "}";
    std::vector<std::uint8_t> m(8, 0);
    m[7] = static_cast<std::uint8_t>(SignaturePurpose::PeerInfo);
    m.insert(m.end(), text.begin(), text.end());
    out.push_back(std::move(m));
  }
  return out;
}

// The same scalar as an OpenSSL key.
EVP_PKEY* openssl_key(const LocalPeerKey& key) {
  auto priv = key.private_key();
  auto pub = key.pub_key().to_compressed_bytes();
  // These parameters hold pointers, not copies, so pub, and dbuf below, must outlive the
  // EVP_PKEY_fromdata call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string("pub", pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  // The private scalar goes in as a BIGNUM parameter.
  BIGNUM* d = BN_bin2bn(priv.data() + 5, 32, nullptr);
  std::vector<unsigned char> dbuf(32);
  // BN_bin2bn reads big-endian bytes but a BN parameter wants native order, hence the round trip.
  // Padding to 32 keeps the length fixed when the scalar has leading zeros.
  BN_bn2nativepad(d, dbuf.data(), 32);
  BN_free(d);
  // A new array is needed because the end marker in params would hide anything placed after it.
  OSSL_PARAM with_priv[] = {params[0], params[1],
                            OSSL_PARAM_construct_BN("priv", dbuf.data(), dbuf.size()), OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, with_priv);
  EVP_PKEY_CTX_free(ctx);
  // The caller owns the key and releases it with EVP_PKEY_free.
  return pkey;
}

std::vector<unsigned char> openssl_sign(EVP_PKEY* pkey, const std::vector<std::uint8_t>& m) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
  std::size_t len = 0;
  // With a null buffer this only reports the largest signature size. The second call takes len as
  // the capacity and sets it to the real DER length, which varies, so the vector is trimmed
  // afterwards.
  EVP_DigestSign(md, nullptr, &len, m.data(), m.size());
  std::vector<unsigned char> sig(len);
  EVP_DigestSign(md, sig.data(), &len, m.data(), m.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return sig;
}

bool openssl_verify(EVP_PKEY* pkey, const std::vector<unsigned char>& sig, const std::vector<std::uint8_t>& m) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey);
  // Only 1 means a valid signature; 0 (mismatch) and negative values (other errors) both become
  // false.
  bool ok = EVP_DigestVerify(md, sig.data(), sig.size(), m.data(), m.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// Takes total seconds per side. With 10 iterations n is 2000; 0.1 s for ours and 0.2 s for OpenSSL
// give 20000 and 10000 per second and a ratio of 2, so above 1 means ours is faster.
void report(benchmark::State& state, double ours, double theirs) {
  double n = static_cast<double>(kBatch) * static_cast<double>(state.iterations());
  state.counters["ours_per_s"] = n / ours;
  state.counters["openssl_per_s"] = n / theirs;
  state.counters["ratio"] = theirs / ours;
}

void BM_Sign_vs_OpenSSL(benchmark::State& state) {
  auto key = LocalPeerKey::random();
  EVP_PKEY* pkey = openssl_key(key);
  auto msgs = messages();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& m : msgs) {
      auto sig = key.sign(SignaturePurpose::PeerInfo, std::span(m).subspan(8));
      benchmark::DoNotOptimize(sig);
    }
    // One reading ends our half and starts OpenSSL's, so the two run back to back in each
    // iteration.
    auto t1 = Clock::now();
    for (const auto& m : msgs) {
      auto sig = openssl_sign(pkey, m);
      benchmark::DoNotOptimize(sig);
    }
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, ours, theirs);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_Sign_vs_OpenSSL)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Verify_vs_OpenSSL(benchmark::State& state) {
  auto key = LocalPeerKey::random();
  EVP_PKEY* pkey = openssl_key(key);
  auto msgs = messages();
  // Signatures are made before the timed loop, so only verifying is measured, and each side checks
  // its own.
  std::vector<zelto::auth::keys::Signature> ours_sigs;
  std::vector<std::vector<unsigned char>> their_sigs;
  for (const auto& m : msgs) {
    ours_sigs.push_back(key.sign(SignaturePurpose::PeerInfo, std::span(m).subspan(8)));
    their_sigs.push_back(openssl_sign(pkey, m));
  }
  auto remote = key.pub_key();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      // A rejected signature turns the run into an error.
      if (!remote.verify(SignaturePurpose::PeerInfo, ours_sigs[i], std::span(msgs[i]).subspan(8)))
        state.SkipWithError("our signature did not verify");
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!openssl_verify(pkey, their_sigs[i], msgs[i])) state.SkipWithError("OpenSSL signature did not verify");
    }
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, ours, theirs);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_Verify_vs_OpenSSL)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
