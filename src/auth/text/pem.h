// PEM blocks (RFC 7468): a "-----BEGIN <label>-----" line, the contents in standard padded base64
// on lines of 64 characters, and the matching "-----END <label>-----" line. Written with LF line
// ends; read with LF or CR LF. Text before, between and after blocks is ignored; inside a block
// only base64 lines are allowed, and the joined base64 must be canonical.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::auth::text {

inline constexpr std::string_view kCertificateLabel = "CERTIFICATE";

struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> contents;
  friend bool operator==(const PemBlock&, const PemBlock&) = default;
};

class PemError {
 public:
  enum class Kind : std::uint8_t { NoBlock, MissingEnd, LabelMismatch, InvalidBase64 };
  explicit PemError(Kind k, std::string detail = {}) : kind_(k), detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  // "no PEM block found", "PEM block has no end line", "PEM end label differs from the begin
  // label", "invalid base64 in PEM block: <why>".
  std::string message() const;
  friend bool operator==(const PemError&, const PemError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

std::string pem_encode(std::string_view label, std::span<const std::uint8_t> contents);
// The first block of the text, whatever its label.
std::expected<PemBlock, PemError> pem_decode_first(std::string_view text);
// Every block of the text, in order; a text without blocks gives none.
std::expected<std::vector<PemBlock>, PemError> pem_decode_all(std::string_view text);

}  // namespace zelto::auth::text
