#include "auth/records/credentials.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "auth/keys/byte_array.h"
#include "auth/permissions/permission.h"

namespace zelto::auth {

namespace {

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Reads one field's value with `read`, unless its key was seen already.
template <class Read>
std::expected<bool, cbor::Error> once(bool& seen, std::string_view name, Read&& read) {
  if (seen) return std::unexpected(cbor::duplicate_field(name));
  seen = true;
  if (auto d = read(); !d) return std::unexpected(std::move(d.error()));
  return true;
}

cbor::Result read_bytes(cbor::Reader& r, std::vector<std::uint8_t>& out) {
  keys::ByteArray b;
  if (auto d = cbor::decode(r, b); !d) return d;
  out = std::move(b.bytes);
  return {};
}

cbor::Result read_byte_list(cbor::Reader& r, std::vector<std::vector<std::uint8_t>>& out) {
  std::vector<keys::ByteArray> list;
  if (auto d = cbor::decode(r, list); !d) return d;
  out.clear();
  out.reserve(list.size());
  for (auto& b : list) out.push_back(std::move(b.bytes));
  return {};
}

// The first required field that was not seen, in declaration order.
template <std::size_t N>
cbor::Result all_present(const std::pair<bool, std::string_view> (&fields)[N]) {
  for (const auto& [seen, name] : fields) {
    if (!seen) return std::unexpected(cbor::missing_field(name));
  }
  return {};
}

void write_time(cbor::Writer& w, const manual_identity::UtcDateTime& t) { w.text(cache_timestamp(t)); }

std::expected<identity_data::IdentityData, AuthClientError> decode_identity_data(
    std::span<const std::uint8_t> encoded) {
  auto data = identity_data::IdentityData::deserialize(encoded);
  if (!data) return std::unexpected(AuthClientError::tlv(data.error()));
  return std::move(*data);
}

}  // namespace

std::string cache_timestamp(const manual_identity::UtcDateTime& t) {
  std::string whole = manual_identity::UtcDateTime{t.seconds, 0}.rfc3339();
  if (t.nanos == 0) return whole;
  whole.pop_back();  // the zone letter, put back after the fraction
  std::string fraction;
  if (t.nanos % 1'000'000 == 0) {
    fraction = fmt::format("{:03}", t.nanos / 1'000'000);
  } else if (t.nanos % 1'000 == 0) {
    fraction = fmt::format("{:06}", t.nanos / 1'000);
  } else {
    fraction = fmt::format("{:09}", t.nanos);
  }
  return whole + "." + fraction + "Z";
}

std::expected<identity_data::IdentityData, AuthClientError> WebConfig::identity_data() const {
  return decode_identity_data(identity_data_encoded);
}
std::expected<identity_data::IdentityData, AuthClientError> X509Config::identity_data() const {
  return decode_identity_data(identity_data_encoded);
}
std::expected<identity_data::IdentityData, AuthClientError> InBandConfig::identity_data() const {
  return decode_identity_data(identity_data_encoded);
}

void cbor_encode(cbor::Writer& w, const WebConfig& c) {
  w.map(7);
  w.text("identity_data_encoded");
  keys::write_byte_array(w, c.identity_data_encoded);
  w.text("user_id");
  cbor::encode(w, c.user_id);
  w.text("access_token");
  w.text(c.access_token);
  w.text("access_issued");
  write_time(w, c.access_issued);
  w.text("access_expires");
  write_time(w, c.access_expires);
  w.text("refresh_token");
  cbor::encode(w, c.refresh_token);
  w.text("refresh_expires");
  if (c.refresh_expires) {
    write_time(w, *c.refresh_expires);
  } else {
    w.null();
  }
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, WebConfig& out) {
  WebConfig c;
  bool identity = false, user = false, token = false, issued = false, expires = false, refresh = false,
       refresh_expires = false;
  auto walked = detail::read_text_keyed_map(r, head, "WebConfig", [&](std::string_view k) -> std::expected<bool, cbor::Error> {
    if (k == "identity_data_encoded") return once(identity, k, [&] { return read_bytes(r, c.identity_data_encoded); });
    if (k == "user_id") return once(user, k, [&] { return cbor::decode(r, c.user_id); });
    if (k == "access_token") return once(token, k, [&] { return cbor::decode(r, c.access_token); });
    if (k == "access_issued") return once(issued, k, [&] { return cbor::decode(r, c.access_issued); });
    if (k == "access_expires") return once(expires, k, [&] { return cbor::decode(r, c.access_expires); });
    if (k == "refresh_token") return once(refresh, k, [&] { return cbor::decode(r, c.refresh_token); });
    if (k == "refresh_expires") return once(refresh_expires, k, [&] { return cbor::decode(r, c.refresh_expires); });
    return false;
  });
  if (!walked) return walked;
  const std::pair<bool, std::string_view> required[] = {{identity, "identity_data_encoded"},
                                                        {token, "access_token"},
                                                        {issued, "access_issued"},
                                                        {expires, "access_expires"}};
  if (auto present = all_present(required); !present) return present;
  out = std::move(c);
  return {};
}

X509Config& X509Config::operator=(const X509Config& other) {
  if (this != &other) {
    wipe(key_der);
    identity_data_encoded = other.identity_data_encoded;
    key_der = other.key_der;
    user_certificate_pem = other.user_certificate_pem;
    subauthority_certificate_pem = other.subauthority_certificate_pem;
    trust_certificates_pem = other.trust_certificates_pem;
    access_issued = other.access_issued;
    access_expires = other.access_expires;
  }
  return *this;
}

X509Config& X509Config::operator=(X509Config&& other) noexcept {
  if (this != &other) {
    wipe(key_der);
    identity_data_encoded = std::move(other.identity_data_encoded);
    key_der = std::move(other.key_der);
    user_certificate_pem = std::move(other.user_certificate_pem);
    subauthority_certificate_pem = std::move(other.subauthority_certificate_pem);
    trust_certificates_pem = std::move(other.trust_certificates_pem);
    access_issued = other.access_issued;
    access_expires = other.access_expires;
  }
  return *this;
}

X509Config::~X509Config() { wipe(key_der); }

void cbor_encode(cbor::Writer& w, const X509Config& c) {
  w.map(7);
  w.text("identity_data_encoded");
  keys::write_byte_array(w, c.identity_data_encoded);
  w.text("key_der");
  keys::write_byte_array(w, c.key_der);
  w.text("user_certificate_pem");
  w.text(c.user_certificate_pem);
  w.text("subauthority_certificate_pem");
  cbor::encode(w, c.subauthority_certificate_pem);
  w.text("trust_certificates_pem");
  cbor::encode(w, c.trust_certificates_pem);
  w.text("access_issued");
  write_time(w, c.access_issued);
  w.text("access_expires");
  write_time(w, c.access_expires);
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, X509Config& out) {
  X509Config c;
  bool identity = false, key = false, user = false, subauthority = false, trust = false, issued = false,
       expires = false;
  auto walked = detail::read_text_keyed_map(r, head, "X509Config", [&](std::string_view k) -> std::expected<bool, cbor::Error> {
    if (k == "identity_data_encoded") return once(identity, k, [&] { return read_bytes(r, c.identity_data_encoded); });
    if (k == "key_der") return once(key, k, [&] { return read_bytes(r, c.key_der); });
    if (k == "user_certificate_pem") return once(user, k, [&] { return cbor::decode(r, c.user_certificate_pem); });
    if (k == "subauthority_certificate_pem") {
      return once(subauthority, k, [&] { return cbor::decode(r, c.subauthority_certificate_pem); });
    }
    if (k == "trust_certificates_pem") return once(trust, k, [&] { return cbor::decode(r, c.trust_certificates_pem); });
    if (k == "access_issued") return once(issued, k, [&] { return cbor::decode(r, c.access_issued); });
    if (k == "access_expires") return once(expires, k, [&] { return cbor::decode(r, c.access_expires); });
    return false;
  });
  if (!walked) return walked;
  const std::pair<bool, std::string_view> required[] = {
      {identity, "identity_data_encoded"}, {key, "key_der"}, {user, "user_certificate_pem"},
      {trust, "trust_certificates_pem"}, {issued, "access_issued"}, {expires, "access_expires"}};
  if (auto present = all_present(required); !present) return present;
  out = std::move(c);
  return {};
}

void cbor_encode(cbor::Writer& w, const InBandConfig& c) {
  w.map(3);
  w.text("identity_data_encoded");
  keys::write_byte_array(w, c.identity_data_encoded);
  w.text("certificate");
  cbor::encode(w, c.certificate);
  w.text("ca_keys");
  w.array(c.ca_keys.size());
  for (const auto& key : c.ca_keys) keys::write_byte_array(w, key);
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, InBandConfig& out) {
  InBandConfig c;
  bool identity = false, certificate = false, ca_keys = false;
  auto walked = detail::read_text_keyed_map(r, head, "InBandConfig", [&](std::string_view k) -> std::expected<bool, cbor::Error> {
    if (k == "identity_data_encoded") return once(identity, k, [&] { return read_bytes(r, c.identity_data_encoded); });
    if (k == "certificate") return once(certificate, k, [&] { return cbor::decode(r, c.certificate); });
    if (k == "ca_keys") return once(ca_keys, k, [&] { return read_byte_list(r, c.ca_keys); });
    return false;
  });
  if (!walked) return walked;
  const std::pair<bool, std::string_view> required[] = {
      {identity, "identity_data_encoded"}, {certificate, "certificate"}, {ca_keys, "ca_keys"}};
  if (auto present = all_present(required); !present) return present;
  out = std::move(c);
  return {};
}

}  // namespace zelto::auth
