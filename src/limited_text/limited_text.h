// LimitedText: a UTF-8 text of at most 500 bytes. Free-text reasons and descriptions that
// travel between peers use it, so whatever a peer sends, what is stored and forwarded stays
// short. Over-long input is never refused: it is cut at a character boundary and marked.
#pragma once

#include <cstddef>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "cbor/error.h"

namespace zelto::cbor {
class Reader;
class Writer;
}  // namespace zelto::cbor

namespace zelto::limited_text {

class LimitedText {
 public:
  static constexpr std::size_t kLimit = 500;
  static constexpr std::string_view kMarker = " ... (truncated)";

  LimitedText() = default;
  explicit LimitedText(std::string text) : text_(truncate_if_necessary(std::move(text))) {}
  explicit LimitedText(std::string_view text) : text_(truncate_if_necessary(text)) {}
  explicit LimitedText(const char* text) : LimitedText(std::string_view(text)) {}

  // The text unchanged when it has at most 500 bytes; otherwise its first 484 bytes, moved
  // back to a character boundary, followed by " ... (truncated)".
  static std::string truncate_if_necessary(std::string text);
  static std::string truncate_if_necessary(std::string_view text);

  const std::string& str() const { return text_; }
  std::size_t size() const { return text_.size(); }

  // CBOR: exactly the text string. Reading cuts an over-long text instead of refusing it.
  void write_cbor(cbor::Writer& w) const;
  static std::expected<LimitedText, cbor::Error> read_cbor(cbor::Reader& r);

  friend bool operator==(const LimitedText&, const LimitedText&) = default;

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const LimitedText& t);

}  // namespace zelto::limited_text
