#include "transport_tcp/tls_parameters.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

namespace zelto::transport_tcp::tls {

namespace {

struct Section {
  std::string name;
  std::vector<std::uint8_t> data;
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The sections of `pem` in order; a section whose body does not decode is nothing in its place.
// The reader consumes what it looked at, so the walk ends with the text.
std::vector<std::optional<Section>> sections(std::string_view pem) {
  std::vector<std::optional<Section>> out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (std::size_t guard = 0; guard <= pem.size(); ++guard) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      Section s{name, std::vector<std::uint8_t>(data, data + len)};
      OPENSSL_cleanse(data, static_cast<std::size_t>(len));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      out.emplace_back(std::move(s));
      continue;
    }
    const unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
    out.emplace_back(std::nullopt);
    if (BIO_eof(bio.get())) break;
  }
  return out;
}

std::expected<std::string, TlsParametersError> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(TlsParametersError::io(std::error_code(errno ? errno : ENOENT, std::generic_category())));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(TlsParametersError::io(std::make_error_code(std::errc::io_error)));
  return text;
}

// A named section that did not decode: the reader's own failure, whatever the section was.
bool undecodable_certificate(std::string_view pem) {
  // PEM_read_bio reports a bad body without its name; look for a certificate header before it.
  return pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos;
}

}  // namespace

TlsPrivateKey::~TlsPrivateKey() {
  if (!der.empty()) OPENSSL_cleanse(der.data(), der.size());
}

std::expected<std::vector<std::vector<std::uint8_t>>, TlsParametersError> parse_certificate_chain(std::string_view pem) {
  std::vector<std::vector<std::uint8_t>> chain;
  // Walk section by section so that a broken body is tied to the section it belongs to.
  std::size_t pos = 0;
  while (pos < pem.size()) {
    const std::size_t begin = pem.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    const std::size_t end_marker = pem.find("-----END ", begin);
    if (end_marker == std::string_view::npos) {
      if (undecodable_certificate(pem.substr(begin))) return std::unexpected(TlsParametersError::certificate());
      break;
    }
    std::size_t end = pem.find('\n', end_marker);
    end = end == std::string_view::npos ? pem.size() : end + 1;
    const std::string_view one = pem.substr(begin, end - begin);
    const bool is_certificate = one.starts_with("-----BEGIN CERTIFICATE-----");
    auto parsed = sections(one);
    if (is_certificate) {
      if (parsed.size() != 1 || !parsed[0] || parsed[0]->name != "CERTIFICATE") {
        return std::unexpected(TlsParametersError::certificate());
      }
      chain.push_back(std::move(parsed[0]->data));
    }
    pos = end;
  }
  return chain;
}

std::expected<TlsPrivateKey, TlsParametersError> parse_private_key(std::string_view pem) {
  auto all = sections(pem);
  for (auto& s : all) {
    if (s && s->name == "PRIVATE KEY") return TlsPrivateKey(PrivateKeyForm::Pkcs8, std::move(s->data));
  }
  for (auto& s : all) {
    if (s && s->name == "RSA PRIVATE KEY") return TlsPrivateKey(PrivateKeyForm::Pkcs1Rsa, std::move(s->data));
  }
  return std::unexpected(TlsParametersError::private_key());
}

std::expected<TlsIdentity, TlsParametersError> TlsParameters::parse_files() const {
  auto certs_text = read_whole(certificate_path);
  if (!certs_text) return std::unexpected(certs_text.error());
  auto chain = parse_certificate_chain(*certs_text);
  if (!chain) return std::unexpected(chain.error());
  auto key_text = read_whole(private_key_path);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = parse_private_key(*key_text);
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!key) return std::unexpected(key.error());
  return TlsIdentity{std::move(*key), std::move(*chain)};
}

}  // namespace zelto::transport_tcp::tls
