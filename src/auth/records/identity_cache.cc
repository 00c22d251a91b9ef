#include "auth/records/identity_cache.h"

#include <array>

#include "auth/keys/byte_array.h"
#include "auth/x509/x509.h"

namespace zelto::auth::client {

namespace {

constexpr std::array<std::string_view, 8> kIdentityTypeNames = {
    "OnlineWithAuthentication", "OnlinePlayground", "OfflinePlayground", "SharedKey",
    "Manual",                   "ManualV1",         "ServerOnly",        "UnitTest"};

cbor::Result identity_type_named(std::string_view text, IdentityType& out) {
  auto t = identity_type_from_name(text);
  if (!t) return std::unexpected(cbor::unknown_variant(text, kIdentityTypeNames));
  out = *t;
  return {};
}

void wipe(std::optional<std::vector<std::uint8_t>>& bytes) noexcept {
  if (bytes && !bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
}

}  // namespace

void write_identity_type(cbor::Writer& w, IdentityType t) { w.text(name(t)); }

cbor::Result read_identity_type(cbor::Reader& r, const cbor::Item& head, IdentityType& out) {
  if (head.type == cbor::Type::Text) return identity_type_named(head.text(), out);
  if (head.type == cbor::Type::Map && (head.indefinite || head.arg == 1)) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type != cbor::Type::Text) {
      return std::unexpected(cbor::invalid_type(cbor::describe(*key), "enum IdentityType"));
    }
    IdentityType t{};
    if (auto named = identity_type_named(key->text(), t); !named) return named;
    auto unit = r.next();
    if (!unit) return std::unexpected(std::move(unit.error()));
    if (unit->type != cbor::Type::Null) {
      return std::unexpected(cbor::invalid_type(cbor::describe(*unit), "unit variant"));
    }
    auto end = r.next();
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->type != cbor::Type::End) {
      return std::unexpected(cbor::invalid_value("a map of more than one entry", "enum IdentityType"));
    }
    out = t;
    return {};
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum IdentityType"));
}

std::expected<std::vector<std::uint8_t>, AuthClientError> x509_tls_public_key_tlv(const X509Config& config) {
  auto parsed = x509::parse_pem(config.user_certificate_pem);
  if (!parsed) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidCertificate));
  auto tlv = parsed->public_key.as_zelto_public_key_tlv();
  if (!tlv) return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidCertificate));
  return std::move(*tlv);
}

namespace detail {

cbor::Result identity_array_length(std::optional<std::uint64_t> len, std::uint64_t seen) {
  if (seen < 2) return std::unexpected(cbor::invalid_length(len.value_or(seen), "struct Identity with 2 elements"));
  return std::unexpected(cbor::invalid_length(len.value_or(seen), "fewer elements in array"));
}

cbor::Result read_identity_data(cbor::Reader& r, identity_data::IdentityData& out) {
  identity_data::IdentityDataFields fields;
  if (auto d = cbor::decode(r, fields); !d) return d;
  out = identity_data::IdentityData(std::move(fields));
  return {};
}

bool is_config_key(std::string_view key) noexcept {
  return key == "config" || key == "web" || key == "x509" || key == "in_band";
}

cbor::Result read_optional_identity_type(cbor::Reader& r, std::optional<IdentityType>& out) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  if (head->type == cbor::Type::Null || head->type == cbor::Type::Undefined) {
    out.reset();
    return {};
  }
  IdentityType t{};
  if (auto d = read_identity_type(r, *head, t); !d) return d;
  out = t;
  return {};
}

}  // namespace detail

CachedSiteInfo& CachedSiteInfo::operator=(const CachedSiteInfo& other) {
  if (this != &other) {
    wipe(peer_privkey);
    random_site_id_u64 = other.random_site_id_u64;
    peer_privkey = other.peer_privkey;
  }
  return *this;
}

CachedSiteInfo& CachedSiteInfo::operator=(CachedSiteInfo&& other) noexcept {
  if (this != &other) {
    wipe(peer_privkey);
    random_site_id_u64 = other.random_site_id_u64;
    peer_privkey = std::move(other.peer_privkey);
    other.peer_privkey.reset();
  }
  return *this;
}

CachedSiteInfo::~CachedSiteInfo() { wipe(peer_privkey); }

void cbor_encode(cbor::Writer& w, const CachedSiteInfo& v) {
  w.map(2);
  w.text("random_site_id_u64");
  cbor::encode(w, v.random_site_id_u64);
  w.text("peer_privkey");
  if (v.peer_privkey) {
    keys::write_byte_array(w, *v.peer_privkey);
  } else {
    w.null();
  }
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, CachedSiteInfo& out) {
  CachedSiteInfo c;
  bool site = false, key = false;
  auto walked = ::zelto::auth::detail::read_text_keyed_map(
      r, head, "CachedSiteInfo", [&](std::string_view k) -> std::expected<bool, cbor::Error> {
        if (k == "random_site_id_u64") {
          if (site) return std::unexpected(cbor::duplicate_field(k));
          site = true;
          if (auto d = cbor::decode(r, c.random_site_id_u64); !d) return std::unexpected(std::move(d.error()));
          return true;
        }
        if (k == "peer_privkey") {
          if (key) return std::unexpected(cbor::duplicate_field(k));
          key = true;
          std::optional<keys::ByteArray> bytes;
          if (auto d = cbor::decode(r, bytes); !d) return std::unexpected(std::move(d.error()));
          if (bytes) {
            c.peer_privkey = std::move(bytes->bytes);
            OPENSSL_cleanse(bytes->bytes.data(), bytes->bytes.size());
          }
          return true;
        }
        return false;
      });
  if (!walked) return walked;
  out = std::move(c);
  return {};
}

}  // namespace zelto::auth::client
