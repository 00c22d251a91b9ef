// The link configuration an identity presents on QUIC links: its certificate chain (the link
// certificate first), the link trust anchors and its permission certificates.
//
// CBOR and JSON forms: a map with the keys "user_certificate_chain", "trust_anchors_pem" and
// "permission_certificates" in this order, each certificate written as an array of byte values
// (not a byte string). Readers require all three keys, refuse a repeated one, skip others, and
// also take an array of the three values in field order.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/error.h"

namespace zelto::cbor {
class Reader;
class Writer;
}  // namespace zelto::cbor

namespace zelto::auth::link {

struct ZsoqCertificateConfig {
  std::vector<std::vector<std::uint8_t>> user_certificate_chain;
  std::vector<std::string> trust_anchors_pem;
  std::vector<std::vector<std::uint8_t>> permission_certificates;

  void write_cbor(cbor::Writer& w) const;
  std::vector<std::uint8_t> to_cbor() const;
  static std::expected<ZsoqCertificateConfig, cbor::Error> read_cbor(cbor::Reader& r);
  static std::expected<ZsoqCertificateConfig, cbor::Error> from_cbor(std::span<const std::uint8_t> bytes);

  boost::json::value to_json() const;
  // The reader's errors in the same words as the CBOR reader's ("missing field `...`", ...).
  static std::expected<ZsoqCertificateConfig, std::string> from_json(const boost::json::value& v);

  friend bool operator==(const ZsoqCertificateConfig&, const ZsoqCertificateConfig&) = default;
};

}  // namespace zelto::auth::link
