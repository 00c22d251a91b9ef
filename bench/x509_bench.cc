// Issuing certificates beside the certificate library's bare signing of a minimal certificate
// with the same key kind, each pair measured in the same run: what the identity layout (serial
// from the key, alternative name, custom extensions, the issuer read from the CA certificate)
// costs on top of the ECDSA signature that dominates both.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "auth/link/issuing.h"
#include "auth/x509/issuing.h"

namespace {

using namespace zelto::auth;

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

struct Fixture {
  std::vector<std::uint8_t> subject_key = issuing::generate_key().value();
  KeyPair ca_key = KeyPair::from_pkcs8_der(issuing::generate_key().value()).value();
  std::string ca_pem = key_pem(ca_key.get());
  std::vector<std::uint8_t> ca_der = issuing::create_ca_cert(ca_pem, "*").value();
  std::vector<std::uint8_t> hash = std::vector<std::uint8_t>(34, 7);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_SignPeerCertificate(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto der = issuing::sign_peer_certificate(f.subject_key, "app.example", f.hash, std::nullopt, f.ca_der, f.ca_pem, false);
    benchmark::DoNotOptimize(der);
  }
}
BENCHMARK(BM_SignPeerCertificate);

void BM_BareX509Sign(benchmark::State& state) {
  const auto& f = fixture();
  auto subject = KeyPair::from_pkcs8_der(f.subject_key).value();
  for (auto _ : state) {
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    X509_set_pubkey(x, subject.get());
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_sign(x, f.ca_key.get(), EVP_sha256());
    unsigned char* buf = nullptr;
    int len = i2d_X509(x, &buf);
    benchmark::DoNotOptimize(len);
    OPENSSL_free(buf);
    X509_free(x);
  }
}
BENCHMARK(BM_BareX509Sign);

// The parts of issuing a peer certificate that are not signing: reading its two keys and the CA.
void BM_ReadCaKeyPem(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(KeyPair::from_pem(f.ca_pem));
}
BENCHMARK(BM_ReadCaKeyPem);

void BM_ReadSubjectKeyDer(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(KeyPair::from_pkcs8_der(f.subject_key));
}
BENCHMARK(BM_ReadSubjectKeyDer);

void BM_SignLinkCertificate(benchmark::State& state) {
  const auto& f = fixture();
  auto issuer = link::Issuer::create(f.ca_key, std::vector<std::uint8_t>{'a', 'p', 'p'}).value();
  auto peer = EncodedP256::from_point(*KeyPair::from_pkcs8_der(f.subject_key).value().p256_public_point()).value();
  const std::vector<std::uint8_t> app{'a', 'p', 'p'}, user{'u'}, payload(100, 1);
  for (auto _ : state) {
    auto der = issuer.sign_zsoq_certificate(app, user, payload, peer);
    benchmark::DoNotOptimize(der);
  }
}
BENCHMARK(BM_SignLinkCertificate);

}  // namespace

BENCHMARK_MAIN();
