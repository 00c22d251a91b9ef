#include "auth/link/parse.h"

#include <algorithm>

#include "auth/x509/issuing.h"
#include "auth/x509/x509_utils.h"
#include "logging/log.h"
#include "text_utils/utf8.h"

namespace zelto::auth::link {

namespace {

std::span<const std::uint8_t> value_of(const X509_EXTENSION* ext) {
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
  return {ASN1_STRING_get0_data(v), static_cast<std::size_t>(ASN1_STRING_length(v))};
}

const X509_EXTENSION* first_with(const X509* cert, std::initializer_list<std::uint64_t> arcs) {
  int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    const X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (oid_matches(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)), arcs)) return ext;
  }
  return nullptr;
}

}  // namespace

std::expected<ZsoqCertificate, std::string> ZsoqCertificate::parse(std::span<const std::uint8_t> der) {
  auto cert = ossl::from_der(der);
  if (!cert) return std::unexpected(ossl::take_errors("the input ended before the certificate did"));
  return ZsoqCertificate(std::shared_ptr<X509>(cert.release(), X509_free));
}

std::optional<base::PeerPubkey> ZsoqCertificate::public_key() const { return peer_pubkey(cert_.get()); }

bool ZsoqCertificate::is_valid_for_app_id(std::span<const std::uint8_t> app_id) const {
  bool answer = true;
  int count = X509_get_ext_count(cert_.get());
  for (int i = 0; i < count; ++i) {
    const X509_EXTENSION* ext = X509_get_ext(cert_.get(), i);
    if (!oid_matches(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)), {2, 33, 46281, 1})) continue;
    auto value = value_of(ext);
    if (!text_utils::is_utf8(value)) continue;
    if (std::ranges::equal(value, app_id)) return true;
    answer = false;
  }
  return answer;
}

std::optional<std::vector<std::uint8_t>> ZsoqCertificate::hash_salt() const {
  const X509_EXTENSION* ext = first_with(cert_.get(), {2, 33, 46281, 2});
  if (ext == nullptr) return std::nullopt;
  auto value = value_of(ext);
  return std::vector<std::uint8_t>(value.begin(), value.end());
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ZsoqCertificate::hashes() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  int count = X509_get_ext_count(cert_.get());
  for (int i = 0; i < count; ++i) {
    const X509_EXTENSION* ext = X509_get_ext(cert_.get(), i);
    const ASN1_OBJECT* oid = X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext));
    auto arcs = oid_arcs(oid);
    if (!arcs || arcs->size() < 3 || (*arcs)[0] != 2 || (*arcs)[1] != 33 || (*arcs)[2] != 46282) continue;
    auto value = value_of(ext);
    if (value.size() != 8) {
      char text[128] = {};
      OBJ_obj2txt(text, sizeof text, oid, 1);
      ZLOG_WARN("zelto::auth::link", "Invalid hash value in certificate", logging::field("oid", std::string(text)),
                logging::field("cert", issuing::base64_standard(ossl::to_der(cert_.get()))));
      continue;
    }
    if (arcs->size() < 4) continue;
    std::uint64_t v = 0;
    for (std::size_t b = 8; b-- > 0;) v = (v << 8) | value[b];
    out.emplace_back((*arcs)[3], v);
  }
  return out;
}

bool ZsoqCertificate::has_link_marker() const {
  const X509_EXTENSION* ext = first_with(cert_.get(), {2, 33, 46281, 0});
  if (ext == nullptr) return false;
  auto value = value_of(ext);
  return !value.empty() && std::ranges::all_of(value, [](std::uint8_t b) { return b == 0; });
}

}  // namespace zelto::auth::link
