/*
 * Cuts texts longer than kLimit bytes and appends the marker; read_cbor builds its result through
 * the same constructor, so decoded text obeys the limit too.
 */
#include "limited_text/limited_text.h"

#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::limited_text {
namespace {

constexpr std::size_t kKeep = LimitedText::kLimit - LimitedText::kMarker.size();  // 484

// Needs a text longer than kKeep. text[i] is the first byte dropped: while it is a UTF-8
// continuation byte the cut moves back, so a three-byte character starting at 483 is dropped whole
// and the result has 483 + 16 = 499 bytes.
std::size_t cut_point(std::string_view text) {
  std::size_t i = kKeep;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string LimitedText::truncate_if_necessary(std::string text) {
  if (text.size() <= kLimit) return text;
  text.resize(cut_point(text));
  text += kMarker;
  return text;
}

std::string LimitedText::truncate_if_necessary(std::string_view text) {
  if (text.size() <= kLimit) return std::string(text);
  std::size_t keep = cut_point(text);
  std::string out;
  out.reserve(keep + kMarker.size());
  out.append(text.substr(0, keep));
  out.append(kMarker);
  return out;
}

void LimitedText::write_cbor(cbor::Writer& w) const { w.text(text_); }

std::expected<LimitedText, cbor::Error> LimitedText::read_cbor(cbor::Reader& r) {
  auto s = r.read_text_owned();
  if (!s) return std::unexpected(s.error());
  return LimitedText(std::move(*s));
}

std::ostream& operator<<(std::ostream& os, const LimitedText& t) { return os << t.str(); }

}  // namespace zelto::limited_text
