/*
 * Writes 8-byte text records with their out-of-line bytes, and checks such records when reading.
 * write_text_bytes must run before write_text_record for the same text: its resolver carries the
 * position of the bytes, which the record stores as an offset. validate_text decodes the same form
 * through TextView.
 */
#include "archive/text.h"

#include "text_utils/utf8.h"

namespace zelto::archive {

TextResolver write_text_bytes(Writer& w, std::string_view text, TextRole role) {
  if (text.size() <= kInlineTextMax) return {w.pos()};
  if (text.size() > kMaxTextLen) {
    w.fail(Error::kTooLong);
    return {w.pos()};
  }
  KeyInterner* interner = w.key_interner();
  if (role == TextRole::kKey && interner != nullptr && text.size() >= kInternedKeyMin &&
      text.size() <= kInternedKeyMax) {
    if (auto found = interner->lookup(text)) return {*found};
    std::uint32_t at = w.append(text);
    // Later equal keys will refer to this position, so it is remembered only while the writer has
    // not failed.
    if (w.ok()) interner->insert(text, at);
    return {at};
  }
  return {w.append(text)};
}

void write_text_record(Writer& w, std::string_view text, TextResolver r) {
  if (text.size() <= kInlineTextMax) {
    std::uint8_t rep[kInlineTextMax];
    std::memset(rep, 0xFF, sizeof rep);
    std::memcpy(rep, text.data(), text.size());
    w.append(Bytes(rep, sizeof rep));
    return;
  }
  const std::uint32_t start = w.pos();
  const std::uint64_t len = text.size() <= kMaxTextLen ? text.size() : 0;  // too long: already failed
  // Length 100 gives 0x80 | 36 | (1 << 8) = 0x1A4; reading back, (1 << 6) | 36 is 100.
  const std::uint32_t word = 0x80u | static_cast<std::uint32_t>(len & 0x3F) | static_cast<std::uint32_t>((len >> 6) << 8);
  w.put(word);
  // The length word has moved the writer on by 4 bytes, so the record's start is passed as the
  // base.
  w.put_offset(r.pos, start);
}

bool is_utf8(std::string_view s) noexcept { return text_utils::is_utf8(s); }

std::expected<void, Error> validate_text(Validator& v, std::uint32_t pos) {
  const std::uint8_t* p = v.at(pos);
  TextView view(p);
  if (view.is_inline()) {
    // The bytes before the first FF; FF itself never occurs in UTF-8.
    if (!text_utils::is_utf8(view.str())) return std::unexpected(Error::kInvalidValue);
    return {};
  }
  const std::size_t len = TextView::out_of_line_len(load_le<std::uint32_t>(p));
  // Bounds the bytes before the UTF-8 check reads them.
  auto target = v.follow(pos + 4, pos, len);
  if (!target) return std::unexpected(target.error());
  if (!text_utils::is_utf8({reinterpret_cast<const char*>(v.at(*target)), len}))
    return std::unexpected(Error::kInvalidValue);
  return {};
}

}  // namespace zelto::archive
