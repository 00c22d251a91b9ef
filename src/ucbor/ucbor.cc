#include "ucbor/ucbor.h"

#include <bit>
#include <cstring>
#include <limits>

#include "cbor/float.h"

namespace zelto::ucbor {

std::string_view message(Error) { return "Invalid Cbor"; }
std::string_view debug_name(Error) { return "InvalidCbor"; }

namespace {

constexpr std::size_t kMaxFrames = 256;  // the root and 255 open arrays, maps or tags
constexpr std::uint32_t kNoEntry = std::numeric_limits<std::uint32_t>::max();

inline std::uint64_t load_be(const std::uint8_t* p, unsigned n) {
  switch (n) {
    case 1: return p[0];
    case 2: return (std::uint64_t{p[0]} << 8) | p[1];
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return std::byteswap(v);
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return std::byteswap(v);
    }
  }
}

// A decoded head: argument and where the content (if any) starts.
struct Head {
  std::uint8_t major;
  std::uint8_t info;
  std::uint64_t arg;
  std::size_t end;  // offset just after the head
};

// Reads the head at `pos`, checking that its argument lies within the input. Reserved
// additional information (28..30) is refused for every major type; 31 is left to the caller.
inline bool read_head(std::span<const std::uint8_t> in, std::size_t pos, Head& h) {
  if (pos >= in.size()) return false;
  const std::uint8_t b = in[pos];
  h.major = b >> 5;
  h.info = b & 0x1f;
  h.end = pos + 1;
  if (h.info < 24) {
    h.arg = h.info;
    return true;
  }
  if (h.info <= 27) {
    const unsigned n = 1u << (h.info - 24);
    if (in.size() - h.end < n) return false;
    h.arg = load_be(in.data() + h.end, n);
    h.end += n;
    return true;
  }
  if (h.info == 31) {
    h.arg = 0;
    return true;
  }
  return false;
}

// A simple value other than false, true, null and undefined: 0..19 in the initial byte, or
// 32..255 in one following byte (the two-byte form of a value below 32 is not well-formed).
// Indexed rather than refused: the full CBOR reader takes them, and the two readers of one
// stored document must agree on whether it reads at all.
inline bool is_simple_value(const Head& h) {
  return h.major == 7 && (h.info < 20 || (h.info == 24 && h.arg >= 32));
}

// The argument of the head at `offset`, of an entry that a parse validated.
inline std::uint64_t entry_arg(std::span<const std::uint8_t> in, const PartLink& l, std::size_t* content = nullptr) {
  const std::size_t p = l.offset + 1;
  std::uint64_t arg = l.info;
  std::size_t end = p;
  if (l.info >= 24 && l.info <= 27) {
    const unsigned n = 1u << (l.info - 24);
    arg = load_be(in.data() + p, n);
    end = p + n;
  }
  if (content) *content = end;
  return arg;
}

// Walks the chunks of an indefinite string; fn(content) per chunk, returning false to stop
// early. Returns the length including the break, or none when malformed.
template <class Fn>
std::optional<std::size_t> walk_chunks(std::uint8_t major, std::span<const std::uint8_t> bytes, Fn&& fn) {
  std::size_t p = 0;
  for (;;) {
    if (p >= bytes.size()) return std::nullopt;
    if (bytes[p] == 0xff) return p + 1;
    Head h;
    // A chunk is a definite string of the same major type: nested indefinite chunks are refused.
    if (!read_head(bytes, p, h) || h.major != major || h.info > 27) return std::nullopt;
    if (h.arg > bytes.size() - h.end) return std::nullopt;
    if (!fn(bytes.subspan(h.end, static_cast<std::size_t>(h.arg)))) return std::nullopt;
    p = h.end + static_cast<std::size_t>(h.arg);
  }
}

}  // namespace

std::optional<std::size_t> parse_indef_bytes(std::uint8_t major, std::span<const std::uint8_t> bytes) {
  return walk_chunks(major, bytes, [](std::span<const std::uint8_t>) { return true; });
}

bool collect_indef_bytes(std::uint8_t major, std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  return walk_chunks(major, bytes, [&](std::span<const std::uint8_t> c) {
           out.insert(out.end(), c.begin(), c.end());
           return true;
         }).has_value();
}

bool eq_str_indef(std::span<const std::uint8_t> bytes, std::string_view text) {
  std::size_t matched = 0;
  auto r = walk_chunks(3, bytes, [&](std::span<const std::uint8_t> c) {
    if (c.size() > text.size() - matched) return false;
    if (!c.empty() && std::memcmp(c.data(), text.data() + matched, c.size()) != 0) return false;
    matched += c.size();
    return true;
  });
  return r.has_value() && matched == text.size();
}

// ---------------------------------------------------------------------------------------
// PartLink accessors

std::optional<CowBytes> PartLink::as_str_bytes(std::span<const std::uint8_t> input) const {
  if (kind != Kind::TextString) return std::nullopt;
  std::size_t content;
  const std::uint64_t len = entry_arg(input, *this, &content);
  if (info == 31) {
    std::vector<std::uint8_t> buf;
    collect_indef_bytes(3, input.subspan(offset + 1), buf);
    return CowBytes::owned(std::move(buf));
  }
  return CowBytes::borrowed(input.subspan(content, static_cast<std::size_t>(len)));
}

bool PartLink::eq_str(std::span<const std::uint8_t> input, std::string_view text) const {
  if (kind != Kind::TextString) return false;
  if (info == 31) return eq_str_indef(input.subspan(offset + 1), text);
  std::size_t content;
  const std::uint64_t len = entry_arg(input, *this, &content);
  return len == text.size() && (len == 0 || std::memcmp(input.data() + content, text.data(), text.size()) == 0);
}

std::optional<std::uint64_t> PartLink::as_u64(std::span<const std::uint8_t> input) const {
  if (kind != Kind::UnsignedInt) return std::nullopt;
  return entry_arg(input, *this);
}

std::optional<__int128> PartLink::as_i128(std::span<const std::uint8_t> input) const {
  if (kind == Kind::UnsignedInt) return static_cast<__int128>(entry_arg(input, *this));
  if (kind == Kind::NegativeInt) return -1 - static_cast<__int128>(entry_arg(input, *this));
  return std::nullopt;
}

std::optional<double> PartLink::as_f64(std::span<const std::uint8_t> input) const {
  if (kind != Kind::Float) return std::nullopt;
  const std::uint64_t bits = entry_arg(input, *this);
  switch (info) {
    case 25: return cbor::half_to_double(static_cast<std::uint16_t>(bits));
    case 26: return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    default: return std::bit_cast<double>(bits);
  }
}

// ---------------------------------------------------------------------------------------
// Atom

std::optional<CowBytes> Atom::as_any_bytes() const {
  const PartLink& l = link();
  if (l.kind != Kind::ByteString && l.kind != Kind::TextString) return std::nullopt;
  if (l.info == 31) {
    std::vector<std::uint8_t> buf;
    collect_indef_bytes(l.kind == Kind::ByteString ? 2 : 3, bytes_.subspan(l.offset + 1), buf);
    return CowBytes::owned(std::move(buf));
  }
  std::size_t content;
  const std::uint64_t len = entry_arg(bytes_, l, &content);
  return CowBytes::borrowed(bytes_.subspan(content, static_cast<std::size_t>(len)));
}

std::optional<Atom> Atom::get_field(std::string_view name) const {
  const PartLink& m = link();
  if (m.kind != Kind::Map) return std::nullopt;
  std::uint32_t k = index_ + 1;
  while (k < m.next) {
    const std::uint32_t v = entries_[k].next;
    if (entries_[k].eq_str(bytes_, name)) return Atom(bytes_, entries_, v);
    k = entries_[v].next;
  }
  return std::nullopt;
}

std::expected<Atom, Error> Atom::parse(std::span<const std::uint8_t> bytes, std::vector<PartLink>& entries) {
  entries.clear();
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::InvalidCbor);

  struct Frame {
    std::int32_t remaining;  // -1: indefinite
    std::uint32_t entry;     // the container's entry; kNoEntry for the root and tags
    bool is_map;
    bool odd;  // a map holds a key without its value yet
  };
  Frame frames[kMaxFrames];
  std::size_t depth = 1;
  frames[0] = Frame{1, kNoEntry, false, false};
  const auto fail = std::unexpected(Error::InvalidCbor);
  std::size_t pos = 0;

  for (;;) {
    Frame* top = &frames[depth - 1];
    if (top->remaining == 0) {
      if (top->entry != kNoEntry) entries[top->entry].next = static_cast<std::uint32_t>(entries.size());
      if (--depth == 0) return Atom(bytes, entries, 0);
      continue;
    }
    if (pos >= bytes.size()) return fail;
    if (bytes[pos] == 0xff) {
      // A break closes an indefinite array, or an indefinite map after whole pairs.
      if (top->remaining != -1 || (top->is_map && top->odd)) return fail;
      ++pos;
      entries[top->entry].next = static_cast<std::uint32_t>(entries.size());
      --depth;
      continue;
    }
    if (top->remaining > 0) --top->remaining;
    if (top->is_map) top->odd = !top->odd;

    Head h;
    if (!read_head(bytes, pos, h)) return fail;
    const auto offset = static_cast<std::uint32_t>(pos);
    const auto index = static_cast<std::uint32_t>(entries.size());
    switch (h.major) {
      case 0:
      case 1:
        if (h.info > 27) return fail;
        entries.push_back(PartLink{index + 1, offset, h.major == 0 ? Kind::UnsignedInt : Kind::NegativeInt, h.info});
        pos = h.end;
        break;
      case 2:
      case 3: {
        if (h.info == 31) {
          auto len = parse_indef_bytes(h.major, bytes.subspan(h.end));
          if (!len) return fail;
          pos = h.end + *len;
        } else {
          if (h.arg > bytes.size() - h.end) return fail;
          pos = h.end + static_cast<std::size_t>(h.arg);
        }
        entries.push_back(PartLink{index + 1, offset, h.major == 2 ? Kind::ByteString : Kind::TextString, h.info});
        break;
      }
      case 4:
      case 5: {
        std::int32_t count = -1;
        if (h.info != 31) {
          // Counts are signed 32-bit (a map counts its keys and values); a count the rest
          // of the input cannot hold is refused at once.
          const std::uint64_t items = h.major == 5 ? h.arg * 2 : h.arg;
          if (h.arg >= (1ull << 31) || items >= (1ull << 31) || items > bytes.size() - h.end) return fail;
          count = static_cast<std::int32_t>(items);
        }
        if (depth == kMaxFrames) return fail;
        entries.push_back(PartLink{0, offset, h.major == 4 ? Kind::Array : Kind::Map, h.info});
        frames[depth++] = Frame{count, index, h.major == 5, false};
        pos = h.end;
        break;
      }
      case 6:
        if (h.info > 27) return fail;
        if (depth == kMaxFrames) return fail;
        frames[depth++] = Frame{1, kNoEntry, false, false};
        pos = h.end;
        break;
      default:
        switch (h.info) {
          case 20:
          case 21:
            entries.push_back(PartLink{index + 1, offset, Kind::Boolean, static_cast<std::uint8_t>(h.info - 20)});
            break;
          case 22:
          case 23: entries.push_back(PartLink{index + 1, offset, Kind::NullOrUndefined, h.info}); break;
          case 25:
          case 26:
          case 27: entries.push_back(PartLink{index + 1, offset, Kind::Float, h.info}); break;
          default:
            if (!is_simple_value(h)) return fail;  // reserved, or a misplaced break
            entries.push_back(PartLink{index + 1, offset, Kind::Simple, h.info});
            break;
        }
        pos = h.end;
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Walkers

namespace {

// Reads items one by one through a stack of frames, recording nothing.
class Walker {
 public:
  explicit Walker(std::span<const std::uint8_t> in) : in_(in) { frames_[0] = Frame{1, false, false}; }

  struct Item {
    std::size_t level;   // frames open around the item, the root's excluded
    std::uint32_t head;  // offset of the head after its tags
    std::uint8_t major;
    std::uint8_t info;
    Head h;
  };

  enum class Step { Item, RootEnded, Invalid };

  Step next(Item& it) {
    for (;;) {
      Frame& top = frames_[depth_ - 1];
      if (top.remaining == 0) {
        if (--depth_ == 0) return Step::RootEnded;
        continue;
      }
      if (pos_ >= in_.size()) return Step::Invalid;
      if (in_[pos_] == 0xff) {
        if (top.remaining != -1 || (top.is_map && top.odd)) return Step::Invalid;
        ++pos_;
        --depth_;
        continue;
      }
      break;
    }
    it.level = depth_ - 1;
    begin_item();
    for (;;) {
      Head& h = it.h;
      if (!read_head(in_, pos_, h)) return Step::Invalid;
      it.head = static_cast<std::uint32_t>(pos_);
      it.major = h.major;
      it.info = h.info;
      switch (h.major) {
        case 0:
        case 1:
          if (h.info > 27) return Step::Invalid;
          pos_ = h.end;
          return Step::Item;
        case 2:
        case 3:
          if (h.info == 31) {
            auto len = parse_indef_bytes(h.major, in_.subspan(h.end));
            if (!len) return Step::Invalid;
            pos_ = h.end + *len;
          } else {
            if (h.arg > in_.size() - h.end) return Step::Invalid;
            pos_ = h.end + static_cast<std::size_t>(h.arg);
          }
          return Step::Item;
        case 4:
        case 5: {
          std::int32_t count = -1;
          if (h.info != 31) {
            // Only the counters' range is checked here: the walker reads no further than the
            // answer, so a count that runs past the end of the input is noticed only if the
            // walk gets there.
            const std::uint64_t items = h.major == 5 ? h.arg * 2 : h.arg;
            if (h.arg >= (1ull << 31) || items >= (1ull << 31)) return Step::Invalid;
            count = static_cast<std::int32_t>(items);
          }
          if (depth_ == kMaxFrames) return Step::Invalid;
          frames_[depth_++] = Frame{count, h.major == 5, false};
          pos_ = h.end;
          return Step::Item;
        }
        case 6:
          if (h.info > 27 || depth_ == kMaxFrames) return Step::Invalid;
          frames_[depth_++] = Frame{1, false, false};
          pos_ = h.end;
          begin_item();
          continue;  // the tagged item is read as this item
        default:
          if (h.info == 20 || h.info == 21 || h.info == 22 || h.info == 23 || (h.info >= 25 && h.info <= 27) ||
              is_simple_value(h)) {
            pos_ = h.end;
            return Step::Item;
          }
          return Step::Invalid;
      }
    }
  }

  // The text item just read equals `s`.
  bool text_equals(const Item& it, std::string_view s) const {
    if (it.major != 3) return false;
    if (it.info == 31) return eq_str_indef(in_.subspan(it.head + 1), s);
    return it.h.arg == s.size() &&
           (s.empty() || std::memcmp(in_.data() + it.h.end, s.data(), s.size()) == 0);
  }

 private:
  struct Frame {
    std::int32_t remaining;
    bool is_map;
    bool odd;
  };

  void begin_item() {
    Frame& top = frames_[depth_ - 1];
    if (top.remaining > 0) --top.remaining;
    if (top.is_map) top.odd = !top.odd;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 1;
  Frame frames_[kMaxFrames];
};

using SeekResult = std::expected<std::optional<std::uint32_t>, Error>;

SeekResult seek(std::span<const std::uint8_t> bytes, std::span<const std::string_view> path,
                std::optional<std::string_view> before) {
  if (path.empty()) return std::optional<std::uint32_t>{0};
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::InvalidCbor);
  const SeekResult not_found = std::optional<std::uint32_t>{};

  Walker w(bytes);
  enum class State { ExpectMap, ExpectKey, SkipValue, ReturnNext } state = State::ExpectMap;
  std::size_t matched = 0;   // path keys matched so far
  std::size_t interest = 0;  // level of the searched map's keys and values
  Walker::Item it;
  for (;;) {
    switch (w.next(it)) {
      case Walker::Step::Invalid: return std::unexpected(Error::InvalidCbor);
      case Walker::Step::RootEnded: return not_found;
      case Walker::Step::Item: break;
    }
    if (state == State::ExpectMap) {
      // The root, or the value of a matched key with path keys left. A tagged map's keys
      // lie one level deeper than `interest`, so a search never matches inside it.
      if (it.major != 5) return not_found;
      interest = it.level + 1;
      state = State::ExpectKey;
      continue;
    }
    if (it.level < interest) return not_found;  // the searched map has ended
    if (it.level > interest) continue;          // inside a value being passed over
    switch (state) {
      case State::ExpectKey:
        if (before && w.text_equals(it, *before)) return not_found;
        state = w.text_equals(it, path[matched]) ? State::ReturnNext : State::SkipValue;
        break;
      case State::SkipValue: state = State::ExpectKey; break;
      case State::ReturnNext:
        if (++matched == path.size()) return std::optional<std::uint32_t>{it.head};
        if (it.major != 5) return not_found;
        interest = it.level + 1;
        state = State::ExpectKey;
        break;
      case State::ExpectMap: break;
    }
  }
}

}  // namespace

std::expected<std::optional<std::uint32_t>, Error> Atom::seek_offset(std::span<const std::uint8_t> bytes,
                                                                     std::span<const std::string_view> path) {
  return seek(bytes, path, std::nullopt);
}

std::expected<std::optional<std::uint32_t>, Error> Atom::seek_field_before(std::span<const std::uint8_t> bytes,
                                                                           std::string_view field,
                                                                           std::string_view before) {
  return seek(bytes, std::span<const std::string_view>(&field, 1), before);
}

}  // namespace zelto::ucbor
