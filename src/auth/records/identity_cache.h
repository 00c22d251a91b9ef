// The records of the identity cache: the live identity of one credential kind (its configuration
// with the shared identity data), a cached credential stamped with the client that wrote it, and
// the site information (site id and peer key) that keeps a reopened instance the same peer.
//
// Every record is a CBOR map with text keys written in a fixed order with every field present
// (an absent value as null); readers take the keys in any order, skip unknown ones, refuse a
// repeated one and read a missing optional field as absent.
//
//   CachedIdentity<WebConfig> cached{IdentityType::OnlinePlayground, url, app_id, web_config};
//   std::vector<std::uint8_t> bytes = cbor::to_bytes(cached);
//   auto back = cbor::from_bytes<CachedIdentity<WebConfig>>(bytes);  // trailing bytes refused
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/identity_config.h"
#include "auth/identity_data/identity_data.h"
#include "auth/link/config.h"
#include "auth/manual_identity/manual_identity.h"
#include "auth/permissions/permission.h"
#include "auth/records/credentials.h"
#include "cbor/codec.h"
#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::auth::client {

using auth::InBandConfig;
using auth::WebConfig;
using auth::X509Config;
using link::ZsoqCertificateConfig;

// The name of the kind as text; read also from a map of one entry from the name to null. A name
// outside the eight is an error.
void write_identity_type(cbor::Writer& w, IdentityType t);
cbor::Result read_identity_type(cbor::Reader& r, const cbor::Item& head, IdentityType& out);

// The TLS public key of an X.509 configuration's user certificate as a public-key envelope
// (semantic tag PublicKey, type tag P256, the certificate's key bytes); `InvalidCertificate`
// when the certificate does not parse or carries no P-256 key.
std::expected<std::vector<std::uint8_t>, AuthClientError> x509_tls_public_key_tlv(const X509Config& config);

// The live identity of one credential kind.
template <class C>
struct Identity {
  C config;
  ::zelto::auth::identity_data::IdentityData identity_data{::zelto::auth::identity_data::IdentityDataFields{}};

  std::expected<std::vector<std::uint8_t>, AuthClientError> local_tls_public_key_tlv() const
    requires std::same_as<C, X509Config>
  {
    return x509_tls_public_key_tlv(config);
  }

  // Holds nothing that needs stopping.
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue{}; }

  friend bool operator==(const Identity&, const Identity&) = default;
};

namespace detail {
cbor::Result identity_array_length(std::optional<std::uint64_t> len, std::uint64_t seen);
// Reads the identity data field map of an `Identity`.
cbor::Result read_identity_data(cbor::Reader& r, ::zelto::auth::identity_data::IdentityData& out);
}  // namespace detail

// The map "config" then "identity_data" (the identity data's own field map, not its envelope).
// Read also with byte-string keys, or as the array [config, identity data].
template <class C>
void cbor_encode(cbor::Writer& w, const Identity<C>& v) {
  w.map(2);
  w.text("config");
  cbor::encode(w, v.config);
  w.text("identity_data");
  v.identity_data.fields().write_cbor(w);
}

template <class C>
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Identity<C>& out) {
  std::optional<C> config;
  std::optional<::zelto::auth::identity_data::IdentityData> data;
  if (head.type == cbor::Type::Array) {
    const std::optional<std::uint64_t> len = head.indefinite ? std::nullopt : std::optional(head.arg);
    std::uint64_t seen = 0;
    for (;;) {
      auto item = r.next();
      if (!item) return std::unexpected(std::move(item.error()));
      if (item->type == cbor::Type::End) break;
      if (seen == 0) {
        C c{};
        if (auto d = cbor::decode(r, *item, c); !d) return d;
        config = std::move(c);
      } else if (seen == 1) {
        ::zelto::auth::identity_data::IdentityDataFields f;
        if (auto d = cbor::decode(r, *item, f); !d) return d;
        data.emplace(std::move(f));
      } else {
        return detail::identity_array_length(len, seen + 1);
      }
      ++seen;
    }
    if (seen < 2) return detail::identity_array_length(len, seen);
  } else if (head.type == cbor::Type::Map) {
    for (;;) {
      auto key = r.next();
      if (!key) return std::unexpected(std::move(key.error()));
      if (key->type == cbor::Type::End) break;
      if (key->type != cbor::Type::Text && key->type != cbor::Type::Bytes) {
        if (auto s = r.skip_rest(*key); !s) return s;
        if (auto s = r.skip(); !s) return s;
        continue;
      }
      std::string name;
      if (key->type == cbor::Type::Text) {
        name = key->text();
      } else {
        std::vector<std::uint8_t> raw;
        key->append_to(raw);
        name.assign(raw.begin(), raw.end());
      }
      if (name == "config") {
        if (config) return std::unexpected(cbor::duplicate_field("config"));
        C c{};
        if (auto d = cbor::decode(r, c); !d) return d;
        config = std::move(c);
      } else if (name == "identity_data") {
        if (data) return std::unexpected(cbor::duplicate_field("identity_data"));
        if (auto d = detail::read_identity_data(r, data.emplace(::zelto::auth::identity_data::IdentityDataFields{}));
            !d) {
          return d;
        }
      } else {
        if (auto s = r.skip(); !s) return s;
      }
    }
    if (!config) return std::unexpected(cbor::missing_field("config"));
    if (!data) return std::unexpected(cbor::missing_field("identity_data"));
  } else {
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct Identity"));
  }
  out.config = std::move(*config);
  out.identity_data = std::move(*data);
  return {};
}

// A cached credential with the client that wrote it: its identity type, the text of its
// authentication server's URL and its app id. The loader accepts the file only when these match
// the running client.
template <class C>
struct CachedIdentity {
  std::optional<IdentityType> identity_type;
  std::optional<std::string> auth_url;
  std::optional<std::string> app_id;
  std::optional<C> config;

  friend bool operator==(const CachedIdentity&, const CachedIdentity&) = default;
};

namespace detail {
// "config", and the older names of the same field.
bool is_config_key(std::string_view key) noexcept;
cbor::Result read_optional_identity_type(cbor::Reader& r, std::optional<IdentityType>& out);
template <class OnKey>
cbor::Result read_text_keys(cbor::Reader& r, const cbor::Item& head, std::string_view record, OnKey&& on_key) {
  return ::zelto::auth::detail::read_text_keyed_map(r, head, record, std::forward<OnKey>(on_key));
}
}  // namespace detail

// The map "identity_type", "auth_url", "app_id", "config" in this order; "web", "x509" and
// "in_band" are read as "config".
template <class C>
void cbor_encode(cbor::Writer& w, const CachedIdentity<C>& v) {
  w.map(4);
  w.text("identity_type");
  if (v.identity_type) {
    write_identity_type(w, *v.identity_type);
  } else {
    w.null();
  }
  w.text("auth_url");
  cbor::encode(w, v.auth_url);
  w.text("app_id");
  cbor::encode(w, v.app_id);
  w.text("config");
  cbor::encode(w, v.config);
}

template <class C>
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, CachedIdentity<C>& out) {
  CachedIdentity<C> c;
  bool type = false, url = false, app = false, config = false;
  auto once = [](bool& seen, std::string_view name) -> cbor::Result {
    if (seen) return std::unexpected(cbor::duplicate_field(name));
    seen = true;
    return {};
  };
  auto walked = detail::read_text_keys(r, head, "CachedIdentity", [&](std::string_view k) -> std::expected<bool, cbor::Error> {
    cbor::Result d;
    if (k == "identity_type") {
      if (d = once(type, k); d) d = detail::read_optional_identity_type(r, c.identity_type);
    } else if (k == "auth_url") {
      if (d = once(url, k); d) d = cbor::decode(r, c.auth_url);
    } else if (k == "app_id") {
      if (d = once(app, k); d) d = cbor::decode(r, c.app_id);
    } else if (detail::is_config_key(k)) {
      if (d = once(config, "config"); d) d = cbor::decode(r, c.config);
    } else {
      return false;
    }
    if (!d) return std::unexpected(std::move(d.error()));
    return true;
  });
  if (!walked) return walked;
  out = std::move(c);
  return {};
}

// The site information of "site.cbor": the site id and the peer key's private-key envelope. The
// writer always fills both; files that lack one read as absent. The key bytes are wiped when the
// record lets them go.
struct CachedSiteInfo {
  std::optional<std::uint64_t> random_site_id_u64;
  std::optional<std::vector<std::uint8_t>> peer_privkey;

  CachedSiteInfo() = default;
  CachedSiteInfo(std::optional<std::uint64_t> site_id, std::optional<std::vector<std::uint8_t>> key)
      : random_site_id_u64(site_id), peer_privkey(std::move(key)) {}
  CachedSiteInfo(const CachedSiteInfo&) = default;
  CachedSiteInfo(CachedSiteInfo&&) noexcept = default;
  CachedSiteInfo& operator=(const CachedSiteInfo& other);
  CachedSiteInfo& operator=(CachedSiteInfo&& other) noexcept;
  ~CachedSiteInfo();

  friend bool operator==(const CachedSiteInfo&, const CachedSiteInfo&) = default;
};

// The map "random_site_id_u64", "peer_privkey" (an array of byte values) in this order.
void cbor_encode(cbor::Writer& w, const CachedSiteInfo& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, CachedSiteInfo& out);

}  // namespace zelto::auth::client
