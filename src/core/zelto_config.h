// The record a host opens an instance with: which database, how it connects, where it keeps its
// files, the storage passphrase and values for system parameters. It crosses the C interface as
// CBOR both ways and goes into diagnostic bundles as JSON.
//
// Secrets never leave in the clear: every encoding writes "[REDACTED]" for the passphrase, the
// private key and a system parameter whose name says it holds a secret, and every decoding
// refuses that placeholder where a secret belongs, so a configuration read back from the system
// must have its secrets supplied again before it can be used.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/identity_config.h"
#include "configuration/config_snapshot.h"
#include "backend_sqlite3/opening/encryption.h"
#include "cbor/error.h"
#include "cbor/writer.h"
#include "shutdown/shutdown.h"
#include "types/value/value.h"

namespace zelto::core {

inline constexpr std::string_view kRedacted = "[REDACTED]";

struct DatabaseId {
  std::string text;
  // "00000000-0000-0000-0000-000000000000"
  static DatabaseId quick_start_default();
  friend bool operator==(const DatabaseId&, const DatabaseId&) = default;
};

struct ZeltoConfigConnect {
  struct LumePeersOnly {
    std::optional<auth::identity_config::ValidatedPrivateKey> private_key;
    friend bool operator==(const LumePeersOnly&, const LumePeersOnly&) = default;
  };
  struct Server {
    // The URL as the URL check normalised it.
    std::string url;
    friend bool operator==(const Server&, const Server&) = default;
  };
  // Built only by the C interface's older constructor; it has no encoded form.
  struct SmuggledIdentityConfig {
    auth::identity_config::IdentityConfig identity;
    friend bool operator==(const SmuggledIdentityConfig&, const SmuggledIdentityConfig&) = default;
  };

  std::variant<LumePeersOnly, Server, SmuggledIdentityConfig> mode;

  // The identity configuration of the connection mode for this database.
  std::expected<auth::identity_config::IdentityConfig, auth::AuthClientError> try_into_identity(
      const DatabaseId& database_id) const;
  friend bool operator==(const ZeltoConfigConnect&, const ZeltoConfigConnect&) = default;
};

struct ZeltoConfigExperimental {
  // The storage's encryption passphrase; its bytes are wiped in every copy.
  std::optional<backend_sqlite3::Passphrase> passphrase;
  friend bool operator==(const ZeltoConfigExperimental& a, const ZeltoConfigExperimental& b) {
    if (a.passphrase.has_value() != b.passphrase.has_value()) return false;
    return !a.passphrase || a.passphrase->expose() == b.passphrase->expose();
  }
};

struct ZeltoConfig {
  DatabaseId database_id;
  ZeltoConfigConnect connect;
  std::optional<std::filesystem::path> persistence_directory;
  std::optional<std::filesystem::path> legacy_persistence_directory;
  ZeltoConfigExperimental experimental;
  // The lowest-priority layer of system parameters.
  types::ValueObject system_parameters;

  static ZeltoConfig quick_start_default();

  // The CBOR form (a definite map in member order, absent members left out).
  std::expected<void, cbor::Error> serialize(cbor::Writer& w) const;
  std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor() const;
  // Exactly one CBOR item; see the file comment for what is refused.
  static std::expected<ZeltoConfig, cbor::Error> from_cbor(std::span<const std::uint8_t> bytes);
  // The JSON form (object members sorted by name), for diagnostic bundles.
  std::expected<types::Value, cbor::Error> to_json() const;

  friend bool operator==(const ZeltoConfig&, const ZeltoConfig&) = default;
};

using configuration::is_secret_parameter_name;

// The message with which decoding refuses the placeholder.
std::string prevent_redacted_message();

}  // namespace zelto::core

// Nothing of the record has anything to stop.
template <>
struct zelto::shutdown::IsPlain<zelto::core::ZeltoConfig> : std::true_type {};
template <>
struct zelto::shutdown::IsPlain<zelto::core::DatabaseId> : std::true_type {};
template <>
struct zelto::shutdown::IsPlain<zelto::core::ZeltoConfigConnect> : std::true_type {};
template <>
struct zelto::shutdown::IsPlain<zelto::core::ZeltoConfigExperimental> : std::true_type {};
