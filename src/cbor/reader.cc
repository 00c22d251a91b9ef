/*
 * Reads CBOR from a caller's buffer one item at a time, keeping a stack of frames for the arrays,
 * maps and tags that are open. Each call of next() first closes what is complete, then counts the
 * new item in its parent (begin_item) and decodes its head (read_item), which may push a frame.
 * Skipping, raw reads and typed reads are all built on next() and share its position, so a typed
 * read that fails has already consumed the head. Strings come back as views of the input, which
 * must outlive them. finish() checks that nothing is left open or unread.
 */
#include "cbor/reader.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "cbor/float.h"
#include "text_utils/debug_text.h"
#include "text_utils/utf8.h"

namespace zelto::cbor {

namespace {

// Does no bounds check, so callers make sure that n bytes are there. For 01 00 and n = 2, v goes
// 0, 1, 256.
std::uint64_t load_be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Walks the validated chunk sequence of an indefinite string, calling fn(content) per chunk.
template <class Fn>
void for_each_chunk(std::span<const std::uint8_t> chunks, Fn&& fn) {
  // No bounds checks on heads or lengths: scan_chunks has already verified them. For 61 61 62 62
  // 63 ff, fn gets "a", then "bc", and the loop stops at ff. An ff inside the content is not
  // mistaken for the break, since p jumps over content.
  std::size_t p = 0;
  while (p < chunks.size() && chunks[p] != 0xff) {
    const std::uint8_t info = chunks[p] & 0x1f;
    ++p;
    std::uint64_t len = info;
    if (info >= 24) {
      const int n = 1 << (info - 24);
      len = load_be(chunks.data() + p, n);
      p += static_cast<std::size_t>(n);
    }
    fn(chunks.subspan(p, static_cast<std::size_t>(len)));
    p += static_cast<std::size_t>(len);
  }
}

std::string i128_to_string(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Adding 1 before negating keeps the smallest __int128 from overflowing: -5 becomes -(-4) + 1 =
  // 5.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  // 128 bits need at most 39 digits, plus a sign.
  char buf[48];
  int p = 48;
  while (u != 0) {
    // Digits come out lowest first, so the buffer is filled from its end.
    buf[--p] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) buf[--p] = '-';
  return std::string(buf + p, static_cast<std::size_t>(48 - p));
}

std::string float_text(double f) {
  // NaN and infinities are handled first, or they would get ".0" appended below.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, end);
  // std::to_chars writes 1.0 as "1"; the suffix keeps it from looking like an integer. A text with
  // an exponent, such as 1e+300, stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Unsigned: return "unsigned integer";
    case Type::Negative: return "negative integer";
    case Type::Bytes: return "byte string";
    case Type::Text: return "text string";
    case Type::Array: return "array";
    case Type::Map: return "map";
    case Type::Tag: return "tag";
    case Type::Bool: return "boolean";
    case Type::Null: return "null";
    case Type::Undefined: return "undefined";
    case Type::Float: return "float";
    case Type::Simple: return "simple value";
    case Type::End: return "end of container";
  }
  return "item";
}

// ---------------------------------------------------------------------------------------
// Item

std::optional<std::uint64_t> Item::as_u64() const {
  if (type == Type::Unsigned) return arg;
  return std::nullopt;
}

std::optional<std::int64_t> Item::as_i64() const {
  // One limit serves both signs: the largest allowed argument of a negative gives -1 - (2^63 - 1)
  // = -2^63, exactly the int64_t minimum, so neither conversion overflows.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (type == Type::Unsigned && arg <= max) return static_cast<std::int64_t>(arg);
  if (type == Type::Negative && arg <= max) return -1 - static_cast<std::int64_t>(arg);
  return std::nullopt;
}

std::optional<__int128> Item::as_i128() const {
  if (type == Type::Unsigned) return static_cast<__int128>(arg);
  // Negative integers reach down to -2^64, which no 64-bit type holds; 128 bits cover every
  // integer item.
  if (type == Type::Negative) return -1 - static_cast<__int128>(arg);
  return std::nullopt;
}

std::optional<std::string_view> Item::text_view() const {
  // The data of a chunked string still contains chunk heads and the break, so it cannot be handed
  // out as text; use append_to() or text() for it.
  if (type != Type::Text || indefinite) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

std::optional<std::span<const std::uint8_t>> Item::bytes_view() const {
  if (type != Type::Bytes || indefinite) return std::nullopt;
  return data;
}

void Item::append_to(std::string& out) const {
  // Anything but a string adds nothing, so text() and bytes() return an empty result for it
  // instead of failing.
  if (!is_string()) return;
  if (!indefinite) {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return;
  }
  for_each_chunk(data, [&](std::span<const std::uint8_t> c) {
    out.append(reinterpret_cast<const char*>(c.data()), c.size());
  });
}

void Item::append_to(std::vector<std::uint8_t>& out) const {
  if (!is_string()) return;
  if (!indefinite) {
    out.insert(out.end(), data.begin(), data.end());
    return;
  }
  for_each_chunk(data, [&](std::span<const std::uint8_t> c) { out.insert(out.end(), c.begin(), c.end()); });
}

std::string Item::text() const {
  std::string s;
  append_to(s);
  return s;
}

std::vector<std::uint8_t> Item::bytes() const {
  std::vector<std::uint8_t> v;
  append_to(v);
  return v;
}

std::string describe(const Item& item) {
  switch (item.type) {
    case Type::Unsigned: return fmt::format("integer `{}`", item.arg);
    case Type::Negative: {
      const std::string digits = i128_to_string(*item.as_i128());
      // Same limit as as_i64(): below the int64_t minimum the text gets "as i128".
      if (item.arg <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return "integer `" + digits + "`";
      return "integer `" + digits + "` as i128";
    }
    case Type::Float: return "floating point `" + float_text(item.f) + "`";
    case Type::Bool: return item.boolean() ? "boolean `true`" : "boolean `false`";
    case Type::Text: return "string " + text_utils::debug_quote(item.text());
    case Type::Bytes: return "byte array";
    case Type::Array: return "sequence";
    case Type::Map: return "map";
    case Type::Tag: return fmt::format("tag `{}`", item.arg);
    case Type::Null: return "null";
    case Type::Undefined: return "undefined";
    case Type::Simple: return fmt::format("simple value `{}`", item.arg);
    case Type::End: return "end of sequence";
  }
  return "item";
}

// ---------------------------------------------------------------------------------------
// Reader

Reader::Reader(std::span<const std::uint8_t> input, ReadOptions options)
    : input_(input), options_(options) {}

Reader::Reader(std::span<const std::byte> input, ReadOptions options)
    : Reader(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), options) {}

Reader::Reader(std::string_view input, ReadOptions options)
    : Reader(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), options) {}

// Starts over on another input with the same options. Frames and key sets must go too, or
// containers left open by an earlier, perhaps failed, read would apply to the new bytes.
void Reader::reset(std::span<const std::uint8_t> input) {
  input_ = input;
  pos_ = 0;
  frames_.clear();
  keys_.clear();
}

Error Reader::err(ErrorKind kind, std::size_t offset) const {
  // The offending byte is quoted only when the offset lies within the input.
  if (kind == ErrorKind::UnexpectedByte && offset < input_.size())
    return syntax_error(kind, offset, fmt::format("0x{:02x}", input_[offset]));
  return syntax_error(kind, offset);
}

void Reader::pop() {
  // keys_ holds one set per open map when strict_keys is on. The frame's type has to be looked at
  // before the frame is removed, or the two stacks fall out of step.
  if (options_.strict_keys && frames_.back().type == Type::Map) keys_.pop_back();
  frames_.pop_back();
}

// For a caller that has decoded the rest of the innermost container by itself: `end` is taken as
// given and has to be the position just past that container.
void Reader::close_decoded(std::size_t end) {
  pop();
  pos_ = end;
}

std::expected<void, Error> Reader::push(Type type, bool indefinite, std::uint64_t items,
                                        std::size_t head_offset) {
  // Tags count towards the depth as well as arrays and maps. With max_depth 2, a third nested head
  // is refused and the error points at that head.
  if (frames_.size() >= options_.max_depth)
    return std::unexpected(err(ErrorKind::RecursionLimitExceeded, head_offset));
  if (frames_.empty()) frames_.reserve(8);
  // The parent has already counted this container in begin_item, so closing it later needs no
  // change to the parent. An indefinite container passes 0 items, and its count is not consulted.
  frames_.push_back(Frame{items, 0, 0, type, indefinite});
  if (options_.strict_keys && type == Type::Map) keys_.emplace_back();
  return {};
}

std::expected<void, Error> Reader::begin_item() {
  if (frames_.empty()) return {};
  Frame& top = frames_.back();
  // Cannot fall below zero, because next() closes a definite container with nothing remaining
  // before it gets here.
  if (!top.indefinite) --top.remaining;
  if (options_.strict_keys && top.type == Type::Map) {
    // Keys and values are counted one by one, so an even count means a key starts here. The key is
    // checked when its value starts, since only then does pos_ mark the key's end, even if the key
    // is itself a container.
    if (top.seen % 2 == 0) {
      top.key_start = pos_;
    } else if (auto d = check_duplicate_key(top); !d) {
      return d;
    }
  }
  ++top.seen;
  return {};
}

// Only this file calls it, on every head: keep it inline.
[[gnu::always_inline]] inline std::expected<std::uint64_t, Error> Reader::read_arg(std::uint8_t info) {
  // Small values sit in the initial byte itself; 24 to 27 announce 1, 2, 4 or 8 bytes that follow.
  if (info < 24) return info;
  const int n = 1 << (info - 24);  // callers pass 24..27
  // Compared as bytes left, because pos_ never passes the input size while pos_ + n would need its
  // own overflow check. The error offset is the end of the input, where the missing byte would be.
  if (input_.size() - pos_ < static_cast<std::size_t>(n))
    return std::unexpected(err(ErrorKind::EndOfInput, input_.size()));
  const std::uint64_t v = load_be(input_.data() + pos_, n);
  pos_ += static_cast<std::size_t>(n);
  return v;
}

std::expected<void, Error> Reader::check_utf8(std::span<const std::uint8_t> s, std::size_t offset) const {
  if (!options_.validate_utf8) return {};
  const std::size_t valid = text_utils::utf8_valid_up_to(s);
  if (valid == s.size()) return {};
  // `offset` is where s begins in the input, so the error names the first bad byte: a string at 10
  // with 3 valid bytes gives 13.
  return std::unexpected(err(ErrorKind::InvalidUtf8, offset + valid));
}

// Expects pos_ just past the initial byte of the indefinite string and leaves it just past the
// break.
std::expected<void, Error> Reader::scan_chunks(Item& item, std::uint8_t major) {
  const std::size_t start = pos_;
  for (;;) {
    if (pos_ >= input_.size()) return std::unexpected(err(ErrorKind::EndOfInput, pos_));
    const std::uint8_t b = input_[pos_];
    // Tested before the major type, because ff belongs to major type 7 and would otherwise be
    // refused as a wrong chunk.
    if (b == 0xff) {
      ++pos_;
      break;
    }
    const std::uint8_t info = b & 0x1f;
    // Every chunk is a definite string of the same major type.
    if ((b >> 5) != major || info > 27) return std::unexpected(err(ErrorKind::UnexpectedByte, pos_));
    ++pos_;
    auto len = read_arg(info);
    if (!len) return std::unexpected(std::move(len.error()));
    // Checked in 64 bits before the length is narrowed to size_t for the subspan.
    if (*len > input_.size() - pos_) return std::unexpected(err(ErrorKind::EndOfInput, input_.size()));
    const auto content = input_.subspan(pos_, static_cast<std::size_t>(*len));
    // Each text chunk must be valid on its own: a character split across two chunks is refused,
    // even if the joined bytes would be valid.
    if (major == 3)
      if (auto u = check_utf8(content, pos_); !u) return u;
    pos_ += content.size();
  }
  item.indefinite = true;
  // Chunk heads and the closing break stay in the data; for_each_chunk relies on both.
  item.data = input_.subspan(start, pos_ - start);
  return {};
}

std::expected<void, Error> Reader::check_duplicate_key(Frame& frame) {
  // The key is [key_start, pos_): normalise it so that equal keys written differently
  // (wider heads, chunked strings) compare equal.
  auto raw = input_.subspan(frame.key_start, pos_ - frame.key_start);
  // Each key becomes a letter for its kind plus its value, so 01 and 1801 give the same string,
  // while text "a" and the byte string 61 differ. Reads need no bounds checks, as next() has
  // already been through the whole key.
  std::string norm;
  std::size_t p = 0;
  for (;;) {
    const std::uint8_t b = raw[p];
    const std::uint8_t major = b >> 5, info = b & 0x1f;
    std::uint64_t arg = info;
    std::size_t q = p + 1;
    if (info >= 24 && info <= 27) {
      const int n = 1 << (info - 24);
      arg = load_be(raw.data() + q, n);
      q += static_cast<std::size_t>(n);
    }
    if (major == 6) {
      // Tags are part of the key: each adds its number and the loop moves on to what it encloses,
      // so a tagged 1 and a plain 1 are different keys.
      norm += 'g';
      norm.append(reinterpret_cast<const char*>(&arg), sizeof arg);
      p = q;
      continue;
    }
    if (major <= 1) {
      norm += major == 0 ? 'u' : 'n';
      norm.append(reinterpret_cast<const char*>(&arg), sizeof arg);
    } else if (major <= 3) {
      norm += major == 2 ? 'b' : 't';
      Item it;
      it.type = major == 2 ? Type::Bytes : Type::Text;
      it.indefinite = info == 31;
      it.data = it.indefinite ? raw.subspan(q) : raw.subspan(q, static_cast<std::size_t>(arg));
      it.append_to(norm);
    } else {
      // Arrays, maps, floats and simple values are compared by their bytes as written, so [1] as
      // 81 01 and as 81 1801 count as two keys.
      norm += 'r';
      norm.append(reinterpret_cast<const char*>(raw.data() + p), raw.size() - p);
    }
    break;
  }
  // The last set belongs to this map: any map opened inside the key was closed, and its set
  // removed, before the value began.
  if (!keys_.back().insert(std::move(norm)).second)
    return std::unexpected(err(ErrorKind::DuplicateKey, frame.key_start));
  return {};
}

std::expected<Item, Error> Reader::next() {
  // Tags whose item is complete close silently; a definite container whose items are all
  // read ends here.
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (top.type == Type::Tag) {
      // A tag still waiting for its item stays open; once that item is complete the tag yields no
      // End of its own, and the loop looks at its parent.
      if (top.remaining != 0) break;
      pop();
      continue;
    }
    if (!top.indefinite && top.remaining == 0) {
      // The end of a definite container takes no input, so this End has the position of whatever
      // follows. The break of an indefinite one, below, does consume a byte.
      Item end;
      end.offset = end.start = pos_;
      pop();
      return end;
    }
    if (top.indefinite && pos_ < input_.size() && input_[pos_] == 0xff) {
      // A break closes an indefinite map only after complete pairs.
      if (top.type == Type::Map && top.seen % 2 != 0)
        return std::unexpected(err(ErrorKind::UnexpectedByte, pos_));
      Item end;
      end.offset = end.start = pos_;
      ++pos_;
      pop();
      return end;
    }
    break;
  }
  const std::size_t start = pos_;
  // Counted before the head is read, because read_item may push a frame and the top would then no
  // longer be the parent.
  if (auto b = begin_item(); !b) return std::unexpected(std::move(b.error()));
  return read_item(start);
}

std::expected<Item, Error> Reader::read_item(std::size_t item_start) {
  Item it;
  it.start = item_start;
  // Repeats only for tags that are being skipped; everything else returns on the first pass.
  // `start` stays at the first tag, while `offset` moves on to the head finally returned.
  for (;;) {
    const std::size_t off = pos_;
    if (pos_ >= input_.size()) return std::unexpected(err(ErrorKind::EndOfInput, pos_));
    const std::uint8_t ib = input_[pos_++];
    const std::uint8_t major = ib >> 5, info = ib & 0x1f;
    it.offset = off;
    switch (major) {
      case 0:
      case 1: {
        if (info > 27) return std::unexpected(err(ErrorKind::UnexpectedByte, off));
        auto a = read_arg(info);
        if (!a) return std::unexpected(std::move(a.error()));
        it.type = major == 0 ? Type::Unsigned : Type::Negative;
        // For negatives this is the raw argument n of -1 - n, so 20 is stored as 0 and means -1.
        it.arg = *a;
        return it;
      }
      case 2:
      case 3: {
        it.type = major == 2 ? Type::Bytes : Type::Text;
        if (info == 31) {
          if (auto c = scan_chunks(it, major); !c) return std::unexpected(std::move(c.error()));
          return it;
        }
        if (info > 27) return std::unexpected(err(ErrorKind::UnexpectedByte, off));
        auto a = read_arg(info);
        if (!a) return std::unexpected(std::move(a.error()));
        if (*a > input_.size() - pos_) return std::unexpected(err(ErrorKind::EndOfInput, input_.size()));
        it.arg = *a;
        it.data = input_.subspan(pos_, static_cast<std::size_t>(*a));
        if (major == 3)
          if (auto u = check_utf8(it.data, pos_); !u) return std::unexpected(std::move(u.error()));
        pos_ += it.data.size();
        return it;
      }
      case 4:
      case 5: {
        it.type = major == 4 ? Type::Array : Type::Map;
        if (info == 31) {
          it.indefinite = true;
          if (auto p = push(it.type, true, 0, off); !p) return std::unexpected(std::move(p.error()));
          return it;
        }
        if (info > 27) return std::unexpected(err(ErrorKind::UnexpectedByte, off));
        auto a = read_arg(info);
        if (!a) return std::unexpected(std::move(a.error()));
        // Every item takes at least one byte: a count the rest of the input cannot hold
        // is truncated input, refused before anyone trusts it.
        const std::size_t rest = input_.size() - pos_;
        // A pair needs two bytes, so five remaining bytes allow two pairs at most. Dividing `rest`
        // also keeps the doubling below from overflowing.
        if (major == 4 ? *a > rest : *a > rest / 2)
          return std::unexpected(err(ErrorKind::EndOfInput, input_.size()));
        it.arg = *a;
        // Map frames count keys and values separately, hence twice the pairs, while the returned
        // item's arg keeps the number of pairs.
        if (auto p = push(it.type, false, major == 4 ? *a : 2 * *a, off); !p)
          return std::unexpected(std::move(p.error()));
        return it;
      }
      case 6: {
        if (info > 27) return std::unexpected(err(ErrorKind::UnexpectedByte, off));
        auto a = read_arg(info);
        if (!a) return std::unexpected(std::move(a.error()));
        // The tag gets a frame even when skipped, so a long chain of tags runs into max_depth.
        if (auto p = push(Type::Tag, false, 1, off); !p) return std::unexpected(std::move(p.error()));
        if (!options_.skip_tags) {
          it.type = Type::Tag;
          it.arg = *a;
          return it;
        }
        // Of several nested tags the outermost number is kept, and tag_count tells how many there
        // were.
        if (it.tag_count++ == 0) it.tag = *a;
        (void)begin_item();  // the tag frame's one item; never a map key check
        continue;
      }
      default: {
        switch (info) {
          case 20:
          case 21:
            it.type = Type::Bool;
            it.arg = info - 20;
            return it;
          case 22: it.type = Type::Null; return it;
          case 23: it.type = Type::Undefined; return it;
          case 24: {
            if (pos_ >= input_.size()) return std::unexpected(err(ErrorKind::EndOfInput, pos_));
            const std::uint8_t v = input_[pos_];
            // Values below 32 have a one-byte form: the two-byte one is not well-formed.
            if (v < 32) return std::unexpected(err(ErrorKind::UnexpectedByte, off));
            ++pos_;
            it.type = Type::Simple;
            it.arg = v;
            return it;
          }
          case 25:
          case 26:
          case 27: {
            auto a = read_arg(info);
            if (!a) return std::unexpected(std::move(a.error()));
            it.type = Type::Float;
            if (info == 25) {
              // The value is widened to double for all three sizes, so the width it was written in
              // is recorded separately.
              it.float_width = 2;
              it.f = half_to_double(static_cast<std::uint16_t>(*a));
            } else if (info == 26) {
              it.float_width = 4;
              it.f = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*a)));
            } else {
              it.float_width = 8;
              it.f = std::bit_cast<double>(*a);
            }
            return it;
          }
          case 28:
          case 29:
          case 30:
          case 31:  // a break where no indefinite item can end
            return std::unexpected(err(ErrorKind::UnexpectedByte, off));
          default:
            it.type = Type::Simple;
            it.arg = info;
            return it;
        }
      }
    }
  }
}

// `head` must be the item next() has just returned: the container's own frame has to be on top
// when the depth is taken.
std::expected<void, Error> Reader::skip_rest(const Item& head) {
  // With skip_tags off, the tag was returned as an item of its own and exactly one item belongs to
  // it.
  if (head.type == Type::Tag) return skip();
  if (head.type != Type::Array && head.type != Type::Map) return {};
  const std::size_t depth = frames_.size();
  for (;;) {
    auto it = next();
    if (!it) return std::unexpected(std::move(it.error()));
    // An End of a nested container leaves the stack at `depth` or above. For [1, [2]] depth is 1:
    // the inner End leaves 1 frame and the loop goes on, the outer leaves 0 and it returns.
    if (it->type == Type::End && frames_.size() < depth) return {};
  }
}

std::expected<void, Error> Reader::skip() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(custom("an item was expected, the container ended"));
  return skip_rest(*it);
}

std::expected<std::span<const std::uint8_t>, Error> Reader::read_raw() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(custom("an item was expected, the container ended"));
  if (auto s = skip_rest(*it); !s) return std::unexpected(std::move(s.error()));
  // Begins at `start`, not `offset`, so tags that were skipped are included in the bytes.
  return input_.subspan(it->start, pos_ - it->start);
}

std::expected<void, Error> Reader::finish() const {
  // Frames may remain here if they are complete, because next() closes them only on its following
  // call: after the 5 of 81 05, the array is still on the stack with nothing remaining. An
  // indefinite frame means its break has not been read.
  for (const Frame& f : frames_)
    if (f.indefinite || f.remaining != 0) return std::unexpected(err(ErrorKind::EndOfInput, pos_));
  if (pos_ != input_.size()) return std::unexpected(err(ErrorKind::TrailingData, pos_));
  return {};
}

// ---------------------------------------------------------------------------------------
// Typed reads

namespace {

// For a typed read that meets End: next() has already closed the container, so the caller is back
// in its parent.
Error ended(const Item& it) { return custom(fmt::format("an item was expected, the container ended at offset {}", it.offset)); }

}  // namespace

std::expected<std::uint64_t, Error> Reader::read_u64() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  if (it->type == Type::Unsigned) return it->arg;
  // An integer of the wrong range is an invalid value; any other kind of item is an invalid type.
  if (it->type == Type::Negative) return std::unexpected(invalid_value(describe(*it), "u64"));
  return std::unexpected(invalid_type(describe(*it), "u64"));
}

std::expected<std::int64_t, Error> Reader::read_i64() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  if (!it->is_integer()) return std::unexpected(invalid_type(describe(*it), "i64"));
  // Empty for integers outside int64_t, such as 2^63, which become an invalid value.
  if (auto v = it->as_i64()) return *v;
  return std::unexpected(invalid_value(describe(*it), "i64"));
}

std::expected<double, Error> Reader::read_f64() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  if (it->type == Type::Float) return it->f;
  // Integers are accepted too. Going through 128 bits covers all of them, though beyond 2^53 the
  // result may be rounded.
  if (auto v = it->as_i128()) return static_cast<double>(*v);
  return std::unexpected(invalid_type(describe(*it), "f64"));
}

std::expected<bool, Error> Reader::read_bool() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  if (it->type == Type::Bool) return it->boolean();
  return std::unexpected(invalid_type(describe(*it), "a boolean"));
}

std::expected<std::string_view, Error> Reader::read_text() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  if (auto v = it->text_view()) return *v;
  // describe() would quote the text itself here, which would hide that the chunked form is the
  // reason; read_text_owned() accepts such a string.
  if (it->type == Type::Text) return std::unexpected(invalid_type("indefinite-length string", "a borrowed string"));
  return std::unexpected(invalid_type(describe(*it), "a borrowed string"));
}

std::expected<std::string, Error> Reader::read_text_owned() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  // Joins the chunks of an indefinite string into a copy, so the result does not depend on the
  // input staying alive.
  if (it->type == Type::Text) return it->text();
  return std::unexpected(invalid_type(describe(*it), "a string"));
}

std::expected<std::span<const std::uint8_t>, Error> Reader::read_bytes() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  if (auto v = it->bytes_view()) return *v;
  if (it->type == Type::Bytes)
    return std::unexpected(invalid_type("indefinite-length byte string", "a borrowed byte array"));
  return std::unexpected(invalid_type(describe(*it), "a borrowed byte array"));
}

std::expected<std::optional<std::uint64_t>, Error> Reader::read_array() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  if (it->type != Type::Array) return std::unexpected(invalid_type(describe(*it), "a sequence"));
  // An empty optional means the count is unknown and the caller reads on until End. With a count,
  // a further next() after the last element still returns an End.
  if (it->indefinite) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{it->arg};
}

std::expected<std::optional<std::uint64_t>, Error> Reader::read_map() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  if (it->type != Type::Map) return std::unexpected(invalid_type(describe(*it), "a map"));
  if (it->indefinite) return std::optional<std::uint64_t>{};
  // The number of pairs, so twice as many items follow.
  return std::optional<std::uint64_t>{it->arg};
}

std::expected<void, Error> Reader::read_null() {
  auto it = next();
  if (!it) return std::unexpected(std::move(it.error()));
  if (it->type == Type::End) return std::unexpected(ended(*it));
  // Undefined is accepted as null.
  if (it->type == Type::Null || it->type == Type::Undefined) return {};
  return std::unexpected(invalid_type(describe(*it), "null"));
}

}  // namespace zelto::cbor
