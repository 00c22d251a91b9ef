#include "utils/small_utils.h"

#include <vector>

namespace zelto::utils {
namespace {

// Byte offsets where each character of UTF-8 `text` begins. Bytes that do not
// start a sequence belong to the character before them.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
  }
  return starts;
}

}  // namespace

std::string truncate_in_center(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  auto starts = char_starts(text);
  if (starts.size() <= max_chars) return std::string(text);
  std::size_t keep = (max_chars - 1) / 2;
  std::string out(text.substr(0, keep == 0 ? 0 : starts[keep]));
  out += "\u2026";
  if (keep > 0) out += text.substr(starts[starts.size() - keep]);
  return out;
}

}  // namespace zelto::utils
