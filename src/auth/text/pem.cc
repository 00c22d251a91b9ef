/*
 * Turns bytes into PEM text and back, leaving the base64 step to base64_encode and base64_decode.
 * Both public readers share decode, which pulls lines from a single cursor: the outer loop skips
 * text until a begin line, and the inner loop gathers the body up to its end line. A failing block
 * ends the read with an error, and blocks already decoded are dropped.
 */
#include "auth/text/pem.h"

#include "auth/text/base64.h"

namespace zelto::auth::text {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Lines of the text without their LF or CR LF.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line) {
    if (done_) return false;
    auto nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      // rest_ still holds the last line here, so done_ is what stops the next call.
      done_ = true;
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The label of a "-----BEGIN label-----" or "-----END label-----" line.
bool boundary_label(std::string_view line, std::string_view prefix, std::string_view& label) {
  // An empty label passes: "-----BEGIN -----" has 16 characters, 11 of prefix and 5 dashes, which
  // leaves 0 for the label.
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size()) return false;
  label = line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
  return true;
}

// Reads blocks until `limit` have been read or the text ends.
std::expected<std::vector<PemBlock>, PemError> decode(std::string_view text, std::size_t limit) {
  std::vector<PemBlock> out;
  Lines lines(text);
  std::string_view line;
  // The limit is tested before a line is taken, so with a limit of 1 a malformed second block
  // cannot affect the result.
  while (out.size() < limit && lines.next(line)) {
    std::string_view label;
    if (!boundary_label(line, kBegin, label)) continue;
    std::string body;
    bool ended = false;
    while (lines.next(line)) {
      std::string_view end_label;
      if (boundary_label(line, kEnd, end_label)) {
        if (end_label != label) return std::unexpected(PemError(PemError::Kind::LabelMismatch));
        ended = true;
        break;
      }
      body += line;
    }
    if (!ended) return std::unexpected(PemError(PemError::Kind::MissingEnd));
    auto bytes = base64_decode(body);
    if (!bytes) return std::unexpected(PemError(PemError::Kind::InvalidBase64, bytes.error().message()));
    out.push_back(PemBlock{std::string(label), std::move(*bytes)});
  }
  return out;
}

}  // namespace

std::string PemError::message() const {
  switch (kind_) {
    case Kind::NoBlock: return "no PEM block found";
    case Kind::MissingEnd: return "PEM block has no end line";
    case Kind::LabelMismatch: return "PEM end label differs from the begin label";
    case Kind::InvalidBase64: return "invalid base64 in PEM block: " + detail_;
  }
  return "PEM error";
}

std::string pem_encode(std::string_view label, std::span<const std::uint8_t> contents) {
  std::string b64 = base64_encode(contents);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * (label.size() + 18));
  out += kBegin;
  out += label;
  out += "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out += std::string_view(b64).substr(i, 64);
    out += '\n';
  }
  out += kEnd;
  out += label;
  out += "-----\n";
  return out;
}

std::expected<PemBlock, PemError> pem_decode_first(std::string_view text) {
  auto blocks = decode(text, 1);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  // decode reports text without blocks as an empty list, so it becomes an error only here.
  if (blocks->empty()) return std::unexpected(PemError(PemError::Kind::NoBlock));
  return std::move(blocks->front());
}

std::expected<std::vector<PemBlock>, PemError> pem_decode_all(std::string_view text) {
  return decode(text, static_cast<std::size_t>(-1));
}

}  // namespace zelto::auth::text
