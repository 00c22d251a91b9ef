#pragma once
// A data-stream topic: the name under which a stream is opened and accepted, 1 to 15 bytes of
// ASCII letters, digits, space and underscore, kept inline and compared by value. The topic is
// part of the link's wire format (it travels in the opening frames) and the key of topic locks
// and acceptors.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelto::link2::frame {

class Topic {
 public:
  static constexpr std::size_t kMaxLen = 15;

  // Nothing for an empty text, one longer than 15 bytes or one with any other character.
  static std::optional<Topic> try_from(std::string_view text);
  static std::optional<Topic> try_from(std::span<const std::uint8_t> bytes);

  std::string_view as_str() const { return std::string_view(bytes_.data(), len_); }
  std::string_view view() const { return as_str(); }
  std::string str() const { return std::string(as_str()); }
  std::span<const std::uint8_t> bytes() const {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes_.data()), len_);
  }
  std::size_t size() const { return len_; }
  // The text in double quotes.
  std::string debug() const;

  friend bool operator==(const Topic& a, const Topic& b) { return a.as_str() == b.as_str(); }
  friend auto operator<=>(const Topic& a, const Topic& b) { return a.as_str() <=> b.as_str(); }

 private:
  Topic() = default;
  std::uint8_t len_ = 0;
  std::array<char, kMaxLen> bytes_{};
};

}  // namespace zelto::link2::frame

template <>
struct std::hash<zelto::link2::frame::Topic> {
  std::size_t operator()(const zelto::link2::frame::Topic& t) const noexcept {
    return std::hash<std::string_view>()(t.as_str());
  }
};
