/*
 * Turns a dotted name into DNS wire bytes by splitting it into labels, bringing each label to an
 * ASCII form and writing the labels with length prefixes. Conversion is all or nothing: the first
 * label that cannot be converted makes the encoder drop the converted ones and write the original
 * labels. Sizes are checked in the writing step, so the limits apply to the labels as sent, after
 * conversion. SRV data takes the same path for its target.
 */
#include "discovery_mdns/system/dns_name.h"

#include <idn2.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

namespace zelto::discovery_mdns::system {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;

std::vector<std::string> split_labels(std::string_view name) {
  // Only one final dot is dropped. "a..local" splits into "a", "" and "local", and the empty label
  // is kept so that to_wire can refuse it. Both "" and "." give no labels and encode as the root
  // alone, a single zero byte.
  if (name.ends_with('.')) name.remove_suffix(1);
  std::vector<std::string> labels;
  if (name.empty()) return labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    labels.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels;
}

// The label's ASCII form, or nothing when it is not a valid internationalised label. ASCII is
// checked here (letters, digits and hyphens, folded to lower case): the IDNA library's mapping
// drops some characters, such as an underscore, where the name must be refused instead.
std::optional<std::string> idna_label(const std::string& label) {
  if (label.starts_with('_')) return label;
  bool ascii = true;
  for (const char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
    } else if (!std::isalnum(c) && c != '-') {
      return std::nullopt;
    }
  }
  if (ascii) {
    std::string lower = label;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
  }
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  return std::string(out);
}

std::expected<WireBytes, std::string> to_wire(const std::vector<std::string>& labels) {
  WireBytes out;
  for (const auto& label : labels) {
    if (label.empty()) return std::unexpected(std::string("empty label"));
    if (label.size() > kMaxLabel) {
      return std::unexpected("label of " + std::to_string(label.size()) + " bytes exceeds 63");
    }
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  // The root's zero byte and the length bytes count towards the limit: "a.local" takes 2 + 6 + 1 =
  // 9 bytes.
  out.push_back(0);
  if (out.size() > kMaxName) return std::unexpected("name of " + std::to_string(out.size()) + " bytes exceeds 255");
  return out;
}

}  // namespace

std::expected<WireBytes, std::string> encode_dns_name(std::string_view name) {
  const std::vector<std::string> labels = split_labels(name);
  std::vector<std::string> ascii;
  ascii.reserve(labels.size());
  for (const auto& label : labels) {
    auto converted = label.empty() ? std::optional<std::string>() : idna_label(label);
    // Starts again from the labels as given, not from those converted so far, so one refused label
    // also undoes the folding of its neighbours: "my_host.Local" keeps its capital L.
    if (!converted) return to_wire(labels);
    ascii.push_back(std::move(*converted));
  }
  return to_wire(ascii);
}

std::expected<WireBytes, std::string> encode_srv(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                                 std::string_view target) {
  auto name = encode_dns_name(target);
  if (!name) return name;
  WireBytes out;
  for (const std::uint16_t v : {priority, weight, port}) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
  }
  out.insert(out.end(), name->begin(), name->end());
  return out;
}

}  // namespace zelto::discovery_mdns::system
