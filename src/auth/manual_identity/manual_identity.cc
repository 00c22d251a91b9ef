#include "auth/manual_identity/manual_identity.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "auth/keys/byte_array.h"
#include "auth/text/pem.h"
#include "shutdown/shutdown.h"
#include "text_utils/debug_text.h"

namespace zelto::auth::manual_identity {

// ---------------------------------------------------------------------------------------
// Field forms.

void cbor_encode(cbor::Writer& w, const ByteArray& v) { keys::write_byte_array(w, v.bytes); }

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ByteArray& out) {
  if (head.type != cbor::Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a sequence"));
  return keys::read_byte_array(r, head, out.bytes);
}

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<UtcDateTime> UtcDateTime::parse_rfc3339(std::string_view s, bool leap_second) {
  using namespace std::chrono;
  // date-time = full-date "T" full-time; "t" and a space stand for "T", "z" for "Z".
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > (leap_second ? 60 : 59)) return std::nullopt;
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::uint32_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += static_cast<std::uint32_t>(s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::int64_t days_since = sys_days(ymd).time_since_epoch().count();
  return UtcDateTime{days_since * 86400 + h * 3600 + mi * 60 + sec - offset, nanos};
}

std::string UtcDateTime::rfc3339() const {
  using namespace std::chrono;
  const std::int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const std::int64_t rest = seconds - day * 86400;
  const year_month_day ymd{sys_days(days(day))};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                                rest / 60 % 60, rest % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

void cbor_encode(cbor::Writer& w, const UtcDateTime& v) { w.text(v.rfc3339()); }

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, UtcDateTime& out) {
  std::string text;
  if (auto d = cbor::decode(r, head, text); !d) return d;
  auto t = UtcDateTime::parse_rfc3339(text);
  if (!t) return std::unexpected(cbor::invalid_value("string \"" + text + "\"", "an RFC 3339 date-time"));
  out = *t;
  return {};
}

namespace {
constexpr std::string_view kJwtVariants[] = {"OnlineAuth", "Static"};
}

void cbor_encode(cbor::Writer& w, const JwtAuthV1& v) {
  w.map(1);
  w.text(kJwtVariants[v.value.index()]);
  std::visit([&](const auto& x) { cbor::encode(w, x); }, v.value);
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, JwtAuthV1& out) {
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum JwtAuthV1"));
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type == cbor::Type::End) return std::unexpected(cbor::invalid_length(0, "map with a single key"));
  std::size_t index = 2;
  if (key->type == cbor::Type::Text) {
    const std::string name = key->text();
    for (std::size_t i = 0; i < 2; ++i) {
      if (name == kJwtVariants[i]) index = i;
    }
    if (index == 2) return std::unexpected(cbor::unknown_variant(name, kJwtVariants));
  } else if (key->type == cbor::Type::Unsigned) {
    // The record is read from buffered content, where a variant may be named by its index.
    if (key->arg >= 2) {
      return std::unexpected(
          cbor::invalid_value("integer `" + std::to_string(key->arg) + "`", "variant index 0 <= i < 2"));
    }
    index = static_cast<std::size_t>(key->arg);
  } else {
    return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  }
  if (index == 0) {
    JwtAuthV1::OnlineAuth v;
    if (auto d = cbor::decode(r, v); !d) return d;
    out.value = std::move(v);
  } else {
    JwtAuthV1::Static v;
    if (auto d = cbor::decode(r, v); !d) return d;
    out.value = std::move(v);
  }
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if (end->type != cbor::Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  return {};
}

// ---------------------------------------------------------------------------------------
// The text form.

namespace {

constexpr std::string_view kLabel = "ZELTO IDENTITY";

ManualIdentityError fail(std::string message) { return ManualIdentityError{std::move(message)}; }

// The stored format: "version" read at once, every other entry set aside in order and read as
// the version's record afterwards.
std::expected<ManualIdentity, ManualIdentityError> read_stored_format(std::span<const std::uint8_t> input) {
  cbor::Reader r(input);
  auto head = r.next();
  if (!head) return std::unexpected(fail(head.error().message));
  if (head->type != cbor::Type::Map) {
    return std::unexpected(fail(cbor::invalid_type(cbor::describe(*head), "struct ManualIdentityStoredFormat").message));
  }
  std::optional<std::uint16_t> version;
  std::vector<std::uint8_t> rest;
  std::uint64_t rest_count = 0;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(fail(key.error().message));
    if (key->type == cbor::Type::End) break;
    if (key->type == cbor::Type::Text && key->text() == "version") {
      if (version) return std::unexpected(fail(cbor::duplicate_field("version").message));
      std::uint16_t v = 0;
      if (auto d = cbor::decode(r, v); !d) return std::unexpected(fail(d.error().message));
      version = v;
      continue;
    }
    cbor::Raw raw_key;
    if (auto d = cbor::decode(r, *key, raw_key); !d) return std::unexpected(fail(d.error().message));
    auto raw_value = r.read_raw();
    if (!raw_value) return std::unexpected(fail(raw_value.error().message));
    rest.insert(rest.end(), raw_key.bytes.begin(), raw_key.bytes.end());
    rest.insert(rest.end(), raw_value->begin(), raw_value->end());
    ++rest_count;
  }
  if (auto f = r.finish(); !f) return std::unexpected(fail(f.error().message));
  if (!version) return std::unexpected(fail(cbor::missing_field("version").message));

  std::vector<std::uint8_t> record;
  cbor::append_head(record, cbor::Major::Map, rest_count);
  record.insert(record.end(), rest.begin(), rest.end());
  auto v1 = cbor::from_bytes<ManualIdentityV1>(record);
  if (*version != 1) return std::unexpected(fail("Unrecognized version tag"));
  if (!v1) return std::unexpected(fail("Data stored does not match version tag"));
  return ManualIdentity{std::move(*v1)};
}

}  // namespace

std::expected<ManualIdentity, ManualIdentityError> ManualIdentity::from_pem_string(std::string_view text) {
  auto block = text::pem_decode_first(text);
  if (!block) return std::unexpected(fail(block.error().message()));
  auto wipe = [&] { OPENSSL_cleanse(block->contents.data(), block->contents.size()); };
  if (block->label != kLabel) {
    wipe();
    return std::unexpected(fail("Wrong tag"));
  }
  auto out = read_stored_format(block->contents);
  wipe();
  return out;
}

std::vector<std::uint8_t> ManualIdentity::to_cbor() const {
  // The record's map with "version" put in front of its entries.
  std::vector<std::uint8_t> body = cbor::to_bytes(v1);
  cbor::Reader r(body);
  auto head = r.next();
  std::vector<std::uint8_t> out;
  cbor::append_head(out, cbor::Major::Map, head->arg + 1);
  cbor::Writer w(out);
  w.text("version");
  w.u64(1);
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(r.position()), body.end());
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

std::string ManualIdentity::to_pem_string() const {
  auto bytes = to_cbor();
  std::string out = text::pem_encode(kLabel, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

std::expected<identity_data::IdentityData, tlv::Error> ManualIdentityV1::identity_data_record() const {
  return identity_data::IdentityData::deserialize(identity_data.bytes);
}

// Every record shuts its fields down in declaration order; none of them holds anything to stop.
runtime::Task<shutdown::Residue> X509AuthV1::shutdown() const {
  return shutdown::shutdown_fields(private_key, my_certificate, ca_certificates, sub_authority_certificate, metadata);
}
runtime::Task<shutdown::Residue> InBandAuthV1::shutdown() const {
  return shutdown::shutdown_fields(inband_certificate, inband_ca_pubkey_keys, sub_authority_certificate, metadata);
}
// The identity data record is a plain value without a shutdown of its own.
runtime::Task<shutdown::Residue> ZsoqAuthV1::shutdown() const { return shutdown::shutdown_fields(config); }
runtime::Task<shutdown::Residue> JwtAuthV1::OnlineAuth::shutdown() const {
  return shutdown::shutdown_fields(url, provider, token_credential);
}
runtime::Task<shutdown::Residue> JwtAuthV1::Static::shutdown() const { return shutdown::shutdown_fields(jwt); }
runtime::Task<shutdown::Residue> JwtAuthV1::shutdown() const { return shutdown::shutdown_of(value); }
runtime::Task<shutdown::Residue> ManualIdentityV1::shutdown() const {
  return shutdown::shutdown_fields(app_id, private_key, expiry, identity_data, inband_auth, x509_auth, zsoq_auth,
                                   jwt_auth);
}
runtime::Task<shutdown::Residue> ManualIdentity::shutdown() const { return shutdown::shutdown_fields(v1); }

// ---------------------------------------------------------------------------------------
// X.509 decoding errors.

std::string X509AuthV1DecodeError::message() const {
  switch (kind_) {
    case Kind::NoUserCertificate: return "X.509 identity does not contain a user certificate";
    case Kind::InvalidUserCertificate: return "invalid X.509 user certificate PEM: " + inner_;
    case Kind::NoCaCertificates: return "X.509 identity does not contain any trust certificates";
    case Kind::NoCaCertificate:
      return "X.509 trust certificate PEM at index " + std::to_string(index_) + " contains no certificates";
    case Kind::InvalidCaCertificate:
      return "invalid X.509 trust certificate PEM at index " + std::to_string(index_) + ": " + inner_;
    case Kind::InvalidCaCertificateDer:
      return "invalid X.509 trust certificate DER at PEM index " + std::to_string(index_) + ", certificate index " +
             std::to_string(second_) + ": " + inner_;
    case Kind::NoSubauthorityCertificate: return "X.509 identity does not contain a subauthority certificate";
    case Kind::InvalidSubauthorityCertificate: return "invalid X.509 subauthority certificate PEM: " + inner_;
  }
  return {};
}

std::optional<std::string> X509AuthV1DecodeError::source() const {
  switch (kind_) {
    case Kind::InvalidUserCertificate:
    case Kind::InvalidCaCertificate:
    case Kind::InvalidSubauthorityCertificate: return inner_;
    default: return std::nullopt;
  }
}

std::string X509AuthV1DecodeError::debug() const {
  const auto q = [](const std::string& s) { return text_utils::debug_quote(s); };
  switch (kind_) {
    case Kind::NoUserCertificate: return "NoUserCertificate";
    case Kind::InvalidUserCertificate: return "InvalidUserCertificate(" + q(inner_) + ")";
    case Kind::NoCaCertificates: return "NoCaCertificates";
    case Kind::NoCaCertificate: return "NoCaCertificate(" + std::to_string(index_) + ")";
    case Kind::InvalidCaCertificate:
      return "InvalidCaCertificate { index: " + std::to_string(index_) + ", source: " + q(inner_) + " }";
    case Kind::InvalidCaCertificateDer:
      return "InvalidCaCertificateDer { pem_index: " + std::to_string(index_) +
             ", certificate_index: " + std::to_string(second_) + ", error: " + q(inner_) + " }";
    case Kind::NoSubauthorityCertificate: return "NoSubauthorityCertificate";
    case Kind::InvalidSubauthorityCertificate: return "InvalidSubauthorityCertificate(" + q(inner_) + ")";
  }
  return {};
}

}  // namespace zelto::auth::manual_identity

zelto::cbor::Result zelto::cbor::Codec<zelto::auth::link::ZsoqCertificateConfig>::decode(
    Reader& r, const Item& head, zelto::auth::link::ZsoqCertificateConfig& out) {
  // The link reader reads a whole item from its start; hand it the item this head opened.
  Raw raw;
  if (auto d = Codec<Raw>::decode(r, head, raw); !d) return d;
  auto config = zelto::auth::link::ZsoqCertificateConfig::from_cbor(raw.bytes);
  if (!config) return std::unexpected(std::move(config.error()));
  out = std::move(*config);
  return {};
}
