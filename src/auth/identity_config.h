// Identity configurations: which identity an instance takes on when it opens.
//
// Only the kinds an instance can be opened with today are here: the offline playground, a key
// shared by every peer of an application, and the online kind with an authentication service
// (its configuration only; nothing talks to the service yet).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto::auth {

// The errors of building an identity configuration.
class AuthClientError {
 public:
  enum class Kind : std::uint8_t { AppIdNotUuid, InvalidUrl, InvalidPrivateKey };

  explicit AuthClientError(Kind kind) : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  // "Provided App ID was not a valid UUID", "Url was not well-formed for making API requests",
  // "Invalid Private Key".
  std::string message() const;
  friend bool operator==(const AuthClientError&, const AuthClientError&) = default;

 private:
  Kind kind_;
};

namespace identity_config {

// A DER-encoded PKCS#8 private key known to hold a P-256 key. The bytes are wiped when the key
// is released, and never printed.
class ValidatedPrivateKey {
 public:
  static std::expected<ValidatedPrivateKey, AuthClientError> try_from(std::vector<std::uint8_t> der);
  // A PEM "PRIVATE KEY" block (PKCS#8) is also taken; its DER content is what is kept.
  static std::expected<ValidatedPrivateKey, AuthClientError> try_from_text(std::string_view text);

  ValidatedPrivateKey(const ValidatedPrivateKey& o) : der_(o.der_) {}
  ValidatedPrivateKey(ValidatedPrivateKey&& o) noexcept : der_(std::move(o.der_)) {}
  ValidatedPrivateKey& operator=(const ValidatedPrivateKey& o);
  ValidatedPrivateKey& operator=(ValidatedPrivateKey&& o) noexcept;
  ~ValidatedPrivateKey() { wipe(); }

  std::vector<std::uint8_t> to_vec() const { return der_; }
  std::span<const std::uint8_t> bytes() const noexcept { return der_; }
  friend bool operator==(const ValidatedPrivateKey&, const ValidatedPrivateKey&) = default;

 private:
  explicit ValidatedPrivateKey(std::vector<std::uint8_t> der) : der_(std::move(der)) {}
  void wipe() noexcept;
  std::vector<std::uint8_t> der_;
};

struct OfflinePlaygroundIdentityConfig {
  std::optional<std::string> app_id;
  std::optional<std::uint64_t> site_id;
  friend bool operator==(const OfflinePlaygroundIdentityConfig&, const OfflinePlaygroundIdentityConfig&) = default;
};

struct SharedKeyIdentityConfig {
  // Lower-cased.
  std::string app_id;
  ValidatedPrivateKey private_key;
  std::optional<std::uint64_t> site_id;

  static std::expected<SharedKeyIdentityConfig, AuthClientError> create(std::string app_id,
                                                                         std::vector<std::uint8_t> private_key,
                                                                         std::optional<std::uint64_t> site_id);
  friend bool operator==(const SharedKeyIdentityConfig&, const SharedKeyIdentityConfig&) = default;
};

struct OnlineWithAuthenticationIdentityConfig {
  // The app id as given, lower-cased; it parses as a UUID.
  std::string app_id;
  // The base URL of the authentication service, as the URL check normalised it.
  std::string base_url;

  static std::expected<OnlineWithAuthenticationIdentityConfig, AuthClientError> create(std::string_view app_id,
                                                                                        std::string_view base_url);
  friend bool operator==(const OnlineWithAuthenticationIdentityConfig&,
                         const OnlineWithAuthenticationIdentityConfig&) = default;
};

using IdentityConfig =
    std::variant<OnlineWithAuthenticationIdentityConfig, OfflinePlaygroundIdentityConfig, SharedKeyIdentityConfig>;

// The diagnostic text logged for an identity; keys are never written.
std::string display(const IdentityConfig& config);

// Whether the text is a UUID in one of RFC 4122's text forms: hyphenated, 32 hexadecimal
// digits, braced, or with the "urn:uuid:" prefix.
bool is_uuid_text(std::string_view text);

}  // namespace identity_config
}  // namespace zelto::auth
