/*
 * Builds topics by checking each byte while copying it inline, so a caller gets a whole valid
 * topic or nothing; the text overload forwards to the byte one, which holds the rules.
 */
#include "link2/frame/topic.h"

#include "types/debug_text.h"

namespace zelto::link2::frame {

std::optional<Topic> Topic::try_from(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxLen) return std::nullopt;
  Topic t;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint8_t c = bytes[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_';
    if (!ok) return std::nullopt;
    t.bytes_[i] = static_cast<char>(c);
  }
  // The narrowing loses nothing, as the length is at most 15 here.
  t.len_ = static_cast<std::uint8_t>(bytes.size());
  return t;
}

std::optional<Topic> Topic::try_from(std::string_view text) {
  return try_from(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Topic::debug() const { return types::debug_quote(as_str()); }

}  // namespace zelto::link2::frame
