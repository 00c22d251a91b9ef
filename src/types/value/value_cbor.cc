/*
 * Converts Values to and from CBOR bytes, reads them from a cbor::Tree and writes them as archive
 * nodes. A whole buffer is first tried with DirectDecoder, which answers just false on what it
 * does not take; the bytes are then read again from the start through cbor::Reader, which supplies
 * the errors. The entry points for a prefix, an extent, a checked object and archive children have
 * no such second pass and return nullopt. DirectDecoder walks one grammar in several methods, so a
 * change to what one accepts belongs in the others too.
 */
#include "types/value/value_cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/text.h"
#include "cbor/float.h"
#include "text_utils/utf8.h"
#include "types/value/value_cbor_archive.h"
#include "types/value/value_cbor_prefix.h"

namespace zelto::types {

// Recurses once per nesting level and sets no depth limit of its own. Members go out in the
// object's key order, so equal objects give the same member sequence and readers meet ascending
// keys.
void write_cbor(cbor::Writer& w, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object:
      // The count goes out before the members, so exactly size() key and value pairs must follow.
      w.map(v.object_ref().size());
      for (const auto& [k, m] : v.object_ref()) {
        w.text(k);
        write_cbor(w, m);
      }
      return;
    case ValueKind::Array:
      w.array(v.array_ref().size());
      for (const auto& e : v.array_ref()) write_cbor(w, e);
      return;
    case ValueKind::U64: w.u64(*v.if_u64()); return;
    case ValueKind::I64: w.i64(*v.if_i64()); return;
    // NaN and infinities are written without complaint, though read_cbor refuses them;
    // check_cbor_readable is the separate test for that.
    case ValueKind::F64: w.f64(*v.if_f64()); return;
    case ValueKind::Bool: w.boolean(*v.if_bool()); return;
    case ValueKind::String: w.text(v.string_ref()); return;
    case ValueKind::Binary: w.bytes(std::span<const std::uint8_t>(v.binary_ref())); return;
    case ValueKind::Null: w.null(); return;
  }
}

// Walks the tree depth first and stops at the first NaN or infinity, giving the same error text as
// read_item. Nesting depth is not tested.
std::expected<void, cbor::Error> check_cbor_readable(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object:
      for (const auto& [k, m] : v.object_ref()) {
        if (auto c = check_cbor_readable(m); !c) return c;
      }
      return {};
    case ValueKind::Array:
      for (const auto& e : v.array_ref()) {
        if (auto c = check_cbor_readable(e); !c) return c;
      }
      return {};
    case ValueKind::F64:
      if (!std::isfinite(*v.if_f64())) return std::unexpected(cbor::custom("Non finite float value"));
      return {};
    default: return {};
  }
}

std::vector<std::uint8_t> to_cbor_bytes(const Value& v) {
  cbor::Writer w;
  write_cbor(w, v);
  return w.take();
}

namespace {

// Decimal text of a 128-bit unsigned number.
std::string u128_text(unsigned __int128 n) {
  // Digits come out lowest first and are put in front: 120 gives "0", "20", "120". The loop body
  // runs before the test, so 0 yields "0" and not an empty text.
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return s;
}

}  // namespace

namespace {

// Declared ahead because read_next and read_item call each other. read_item takes a head already
// pulled from the reader; read_next pulls the head itself.
std::expected<Value, cbor::Error> read_item(cbor::Reader& r, const cbor::Item& head, NonFinite floats);

std::expected<Value, cbor::Error> read_next(cbor::Reader& r, NonFinite floats) {
  auto it = r.next();
  if (!it) return std::unexpected(std::move(it.error()));
  return read_item(r, *it, floats);
}

std::expected<Value, cbor::Error> read_item(cbor::Reader& r, const cbor::Item& head, NonFinite floats) {
  using cbor::Type;
  switch (head.type) {
    case Type::Unsigned: return Value::u64(head.arg);
    case Type::Negative:
      // The encoded number is -1 - arg. With arg = 2^63 - 1 that is -2^63, the lowest I64; one
      // more no longer fits and is refused.
      if (head.arg >= (std::uint64_t{1} << 63)) {
        // Widened before adding 1, because arg = 2^64 - 1 would wrap to 0 in 64 bits and the
        // message would show `-0`.
        const std::string n = u128_text(static_cast<unsigned __int128>(head.arg) + 1);
        return std::unexpected(cbor::invalid_type("integer `-" + n + "` as i128", kValueExpectation));
      }
      return Value::i64(-1 - static_cast<std::int64_t>(head.arg));
    case Type::Bytes: {
      Value::Binary b;
      head.append_to(b);
      return Value(std::move(b));
    }
    case Type::Text: {
      // When the text can be viewed in one piece it is copied straight into the Value; otherwise
      // append_to gathers it into a string first.
      if (auto t = head.text_view()) return Value(*t);
      std::string s;
      head.append_to(s);
      return Value(std::move(s));
    }
    case Type::Array: {
      Value::Array a;
      // A declared count is a claim: each element needs at least one byte of input.
      if (!head.indefinite) a.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head.arg, r.remaining())));
      // The loop trusts End, not the declared count, so definite and indefinite arrays share it.
      // End has to be caught here, since read_item treats it as an error.
      for (;;) {
        auto it = r.next();
        if (!it) return std::unexpected(std::move(it.error()));
        if (it->type == Type::End) break;
        auto e = read_item(r, *it, floats);
        if (!e) return e;
        a.push_back(std::move(*e));
      }
      return Value(std::move(a));
    }
    case Type::Map: {
      ValueMembers members;
      // As for arrays; a member takes at least two bytes.
      if (!head.indefinite) {
        members.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head.arg, r.remaining() / 2)));
      }
      for (;;) {
        // The reader reports End in place of the next key.
        auto it = r.next();
        if (!it) return std::unexpected(std::move(it.error()));
        if (it->type == Type::End) break;
        std::string key;
        if (it->type == Type::Text) {
          if (auto t = it->text_view()) {
            key.assign(*t);
          } else {
            it->append_to(key);
          }
        } else if (it->type == Type::Bytes) {
          // A byte string is accepted as a key, but its bytes carry no promise of being text, so
          // they are checked before becoming an object key.
          it->append_to(key);
          if (!archive::is_utf8(key)) return std::unexpected(cbor::invalid_value("byte array", "a string"));
        } else {
          return std::unexpected(cbor::invalid_type(cbor::describe(*it), "a string"));
        }
        // If the map closes right after a key, read_next receives End and read_item turns it into
        // the unexpected-end error, so a key without a value is not accepted.
        auto v = read_next(r, floats);
        if (!v) return v;
        members.emplace_back(std::move(key), std::move(*v));
      }
      // Sorting waits until every member is read. For {"a": 1, "a": 2} both pairs are gathered and
      // the last one, 2, stays.
      return Value(object_from_members(std::move(members)));
    }
    case Type::Bool: return Value(head.boolean());
    case Type::Null:
    case Type::Undefined: return Value();
    case Type::Float:
      if (floats == NonFinite::Refuse && !std::isfinite(head.f)) return std::unexpected(cbor::custom("Non finite float value"));
      return Value(head.f);
    case Type::Tag:
      // Only when the caller's reader keeps tags: the tagged item follows.
      return read_next(r, floats);
    case Type::Simple:
      return std::unexpected(cbor::syntax_error(cbor::ErrorKind::UnexpectedByte, head.offset,
                                                fmt::format("simple value {}", head.arg)));
    case Type::End: return std::unexpected(cbor::unexpected_end(head));
  }
  // Reached by a head type without a case above; the error describes the item that was found.
  return std::unexpected(cbor::invalid_type(cbor::describe(head), kValueExpectation));
}

}  // namespace

std::expected<Value, cbor::Error> read_cbor(cbor::Reader& r, const cbor::Item& head) {
  return read_item(r, head, NonFinite::Refuse);
}

std::expected<Value, cbor::Error> read_cbor(cbor::Reader& r) { return read_next(r, NonFinite::Refuse); }

// `out` is assigned only after a full read, so a failed decode leaves the caller's value as it
// was.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Value& out) {
  auto v = read_cbor(r, head);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

namespace {

// The shapes every writer here produces (definite lengths, text keys, no tags, finite floats)
// decoded straight from the bytes, with no item records in between. Anything else, every
// fault included, is left to the item reader, which reads the same values and gives the
// exact errors. Deeper nesting than this is left to it too, with its own depth budget.
constexpr int kDirectDepth = kDirectCborDepth;

// A cursor over borrowed bytes: each walk advances p_ and does not rewind it on failure, so after
// a false the decoder must be dropped. Views handed out by text() point into the input, which has
// to outlive them.
class DirectDecoder {
 public:
  DirectDecoder(std::span<const std::uint8_t> in, NonFinite floats)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), floats_(floats) {}

  // false: not decoded here (`out` is then unspecified).
  bool value(Value& out, int depth) {
    if (p_ == end_) return false;
    // The top three bits choose the case and the low five are the argument field: 0x83 gives 4 and
    // 3, an array of three elements.
    const std::uint8_t ib = *p_++;
    const std::uint8_t info = ib & 0x1f;
    std::uint64_t a = 0;
    switch (ib >> 5) {
      case 0:
        if (!arg(info, a)) return false;
        out.storage().emplace<2>(a);
        return true;
      case 1:
        if (!arg(info, a) || a >= (std::uint64_t{1} << 63)) return false;
        out.storage().emplace<3>(-1 - static_cast<std::int64_t>(a));
        return true;
      case 2:
        // Comparing with left() before forming p_ + a keeps a huge declared length from moving the
        // pointer past the input.
        if (!arg(info, a) || a > left()) return false;
        out.storage().emplace<7>(p_, p_ + a);
        p_ += a;
        return true;
      case 3: {
        std::string_view t;
        if (!text(info, t)) return false;
        out.storage().emplace<6>(t);
        return true;
      }
      case 4: {
        // Each container uses up one level, so depth 0 still takes scalars but no array or object,
        // not even an empty one. An element needs at least one byte, so the left() test also
        // bounds the resize below.
        if (depth == 0 || !arg(info, a) || a > left()) return false;
        auto& arr = out.storage().emplace<1>();
        // The elements start as Null and are decoded in place. The array is not resized again, so
        // the references of the loop stay valid.
        arr.resize(static_cast<std::size_t>(a));
        for (auto& e : arr) {
          if (!value(e, depth - 1)) return false;
        }
        return true;
      }
      case 5: {
        // A member needs a byte for its key and one for its value. With 5 bytes left a count of 3
        // is refused, as 5 / 2 = 2, before anything is reserved.
        if (depth == 0 || !arg(info, a) || a > left() / 2) return false;
        ValueMembers members;
        members.reserve(static_cast<std::size_t>(a));
        for (std::uint64_t i = 0; i < a; ++i) {
          std::string_view key;
          if (p_ == end_ || (*p_ >> 5) != 3) return false;
          const std::uint8_t key_info = *p_++ & 0x1f;
          if (!text(key_info, key)) return false;
          // Builds the key directly from the view and a Null beside it, which the next call fills
          // in place. Nested objects use their own vectors, so back() still names this member.
          members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
          if (!value(members.back().second, depth - 1)) return false;
        }
        out.storage().emplace<0>(object_from_members(std::move(members)));
        return true;
      }
      case 7: return simple(info, out);
      default: return false;  // tags
    }
  }

  // value() without the value: whether it would decode the item, and past it.
  bool skip(int depth) {
    if (p_ == end_) return false;
    const std::uint8_t ib = *p_++;
    const std::uint8_t info = ib & 0x1f;
    std::uint64_t a = 0;
    switch (ib >> 5) {
      case 0: return arg(info, a);
      // The bound looks needless when no number is kept, but without it skip() would pass an item
      // that value() refuses.
      case 1: return arg(info, a) && a < (std::uint64_t{1} << 63);
      case 2:
        if (!arg(info, a) || a > left()) return false;
        p_ += a;
        return true;
      case 3: {
        std::string_view t;
        return text(info, t);
      }
      case 4:
        if (depth == 0 || !arg(info, a) || a > left()) return false;
        for (std::uint64_t i = 0; i < a; ++i) {
          if (!skip(depth - 1)) return false;
        }
        return true;
      case 5:
        if (depth == 0 || !arg(info, a) || a > left() / 2) return false;
        for (std::uint64_t i = 0; i < a; ++i) {
          std::string_view key;
          if (p_ == end_ || (*p_ >> 5) != 3) return false;
          const std::uint8_t key_info = *p_++ & 0x1f;
          if (!text(key_info, key)) return false;
          // Runs at each nesting level under the member being skipped, so a single key such as
          // "_x" deep inside sets the flag. It is not cleared here.
          if (marks_ != nullptr && !key.empty() && key.front() == '_') *marks_ = true;
          if (!skip(depth - 1)) return false;
        }
        return true;
      case 7: {
        // Decodes into a throwaway Value so that the accepted simple values and the refusal of
        // non-finite floats stay the same as in value().
        Value scalar;
        return simple(info, scalar);
      }
      default: return false;
    }
  }

  // skip() of an object, its top level read into `members` (key order) and `object`.
  bool object(int depth, std::vector<CheckedMember>& members, CheckedObject& object) {
    if (p_ == end_ || (*p_ >> 5) != 5) return false;
    const std::uint8_t info = *p_++ & 0x1f;
    std::uint64_t a = 0;
    if (depth == 0 || !arg(info, a) || a > left() / 2) return false;
    // The caller's vector may already hold members of other objects; sorting and the duplicate
    // test below cover just those added from this index on.
    const std::size_t first = members.size();
    for (std::uint64_t i = 0; i < a; ++i) {
      CheckedMember m;
      if (p_ == end_ || (*p_ >> 5) != 3) return false;
      const std::uint8_t key_info = *p_++ & 0x1f;
      if (!text(key_info, m.key)) return false;
      m.prefix = key_prefix(m.key);
      m.value = p_;
      // An id is read as an id, whatever its keys.
      const bool id = m.key == "_id";
      // Keys of this top level are not noted, only those inside the values. The pointer is set
      // anew for each member, because "_id" switches it off.
      marks_ = id ? nullptr : &object.marked_below;
      if (!skip(depth - 1)) return false;
      m.end = p_;
      // A span over the encoded id inside the input, not a copy. A later "_id" replaces it.
      if (id) object.id = std::span<const std::uint8_t>(m.value, m.end);
      members.push_back(m);
    }
    // Drops the pointer into the caller's object, so that a later skip() on this decoder cannot
    // write through it.
    marks_ = nullptr;
    // Taken only now, since push_back may move the vector's storage and make earlier iterators
    // invalid.
    const auto begin = members.begin() + static_cast<std::ptrdiff_t>(first);
    // Equal keys keep their order, as the last "_id" above did. An object's top level is mostly
    // a few keys, often in order already: sorted in place, with no buffer, up to a few dozen.
    if (members.end() - begin <= 32) {
      for (auto it = begin; it != members.end(); ++it) {
        // Copied out first because the shifts overwrite its slot. A member moves only past
        // strictly greater ones, so equal keys keep their input order: b, a1, a2 becomes a1, a2,
        // b.
        const CheckedMember m = *it;
        auto at = it;
        for (; at != begin && key_order(m, *(at - 1)); --at) *at = *(at - 1);
        *at = m;
      }
    } else if (!std::is_sorted(begin, members.end(), key_order)) {
      std::stable_sort(begin, members.end(), key_order);
    }
    // Comparing neighbours is enough because the sort has brought equal keys together.
    object.distinct = std::adjacent_find(begin, members.end(), [](const CheckedMember& x, const CheckedMember& y) {
                        return x.key == y.key;
                      }) == members.end();
    return true;
  }

  // value() written as the archived value's children instead of decoded, step for step as
  // Archive<Value>::write_children writes the decoded value: the same items taken and refused,
  // and one more refusal, an object whose keys do not strictly ascend (decoding would reorder
  // it). A container's children's nodes wait on `stack` for its record phase. The input is at
  // most 2^32 bytes, so its offsets fit the stack's words.
  bool archive_children(archive::Writer& w, int depth, archive::CopyStack& stack, archive::CborValueNode& node) {
    if (p_ == end_) return false;
    const std::uint8_t ib = *p_++;
    const std::uint8_t info = ib & 0x1f;
    std::uint64_t a = 0;
    // Cleared first, so fields that a kind does not set hold no leftovers from an earlier item.
    node = archive::CborValueNode{};
    switch (ib >> 5) {
      case 0:
        if (!arg(info, a)) return false;
        node.kind = ValueKind::U64;
        node.bits = a;
        return true;
      case 1:
        if (!arg(info, a) || a >= (std::uint64_t{1} << 63)) return false;
        node.kind = ValueKind::I64;
        node.bits = std::bit_cast<std::uint64_t>(-1 - static_cast<std::int64_t>(a));
        return true;
      case 2:
        if (!arg(info, a) || a > left()) return false;
        node.kind = ValueKind::Binary;
        // An empty binary appends nothing and takes the current position; its count of 0 tells it
        // apart.
        node.r.pos = a == 0 ? w.pos() : w.append(archive::Bytes(p_, static_cast<std::size_t>(a)));
        node.r.count = static_cast<std::uint32_t>(a);
        p_ += a;
        return true;
      case 3:
        if (!text(info, node.text)) return false;
        node.kind = ValueKind::String;
        node.r.text = archive::write_text_bytes(w, node.text);
        return true;
      case 4: {
        if (depth == 0 || !arg(info, a) || a > left()) return false;
        const std::size_t base = stack.size();
        for (std::uint64_t i = 0; i < a; ++i) {
          archive::CborValueNode e;
          // Each child writes its own bytes to w at once, while its node waits on the stack. The
          // records can then follow one another without children's bytes between them.
          if (!archive_children(w, depth - 1, stack, e)) return false;
          push_node(stack, e);
        }
        // Read after all children are written, as the run of records starts here; taken earlier it
        // would point at their contents.
        node.r.pos = w.pos();
        for (std::uint64_t i = 0; i < a; ++i) {
          archive::write_cbor_value_record(w, node_at(stack, base + kNodeWords * static_cast<std::size_t>(i)));
        }
        // Back to the size found on entry. The enclosing container finds its nodes by fixed
        // strides from its own base, so leftovers here would shift them.
        stack.resize(base);
        node.kind = ValueKind::Array;
        node.r.count = static_cast<std::uint32_t>(a);
        return true;
      }
      case 5: {
        if (depth == 0 || !arg(info, a) || a > left() / 2) return false;
        const std::size_t base = stack.size();
        std::string_view previous;
        for (std::uint64_t i = 0; i < a; ++i) {
          std::string_view key;
          if (p_ == end_ || (*p_ >> 5) != 3) return false;
          const std::uint8_t key_info = *p_++ & 0x1f;
          if (!text(key_info, key)) return false;
          // Equal keys are refused as well as descending ones: "a", "b" passes, while "a", "a" and
          // "b", "a" do not. The first key has nothing to be compared with.
          if (i != 0 && !(previous < key)) return false;
          previous = key;
          const archive::TextResolver kr = archive::write_text_bytes(w, key, archive::TextRole::kKey);
          // Three words for the key go before the seven of the value's node: offset in the input,
          // length, and the position its bytes were written at.
          stack.insert(stack.end(), {offset_of(key.data()), static_cast<std::uint32_t>(key.size()), kr.pos});
          archive::CborValueNode e;
          if (!archive_children(w, depth - 1, stack, e)) return false;
          push_node(stack, e);
        }
        node.r.pos = w.pos();
        for (std::uint64_t i = 0; i < a; ++i) {
          // Each member takes 7 + 3 = 10 words, so member 2 starts at base + 20 and its value node
          // at base + 23.
          const std::size_t at = base + (kNodeWords + 3) * static_cast<std::size_t>(i);
          archive::write_text_record(w, text_at(stack[at], stack[at + 1]), archive::TextResolver{stack[at + 2]});
          archive::write_cbor_value_record(w, node_at(stack, at + 3));
        }
        stack.resize(base);
        node.kind = ValueKind::Object;
        node.r.count = static_cast<std::uint32_t>(a);
        return true;
      }
      case 7: {
        Value scalar;
        if (!simple(info, scalar)) return false;
        node.kind = scalar.kind();
        // The scalar is a Bool, an F64 or Null. A double is stored as its bit pattern, so no
        // rounding takes place and the sign of -0.0 survives.
        if (const bool* b = scalar.if_bool()) node.bits = *b ? 1 : 0;
        if (const double* x = scalar.if_f64()) node.bits = std::bit_cast<std::uint64_t>(*x);
        return true;
      }
      default: return false;  // tags
    }
  }

  // A successful walk may stop before the end of the input; a caller that wants exactly one item
  // has to ask this too.
  bool at_end() const { return p_ == end_; }
  const std::uint8_t* pos() const { return p_; }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  // A child's node on the copy stack: kind, bits (two words), text (offset, length), resolver.
  static constexpr std::size_t kNodeWords = 7;
  // Valid only for pointers into this decoder's input; together with the length it replaces a
  // pointer that would not fit one stack word.
  std::uint32_t offset_of(const char* p) const {
    return static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(p) - begin_);
  }
  std::string_view text_at(std::uint32_t offset, std::uint32_t len) const {
    return {reinterpret_cast<const char*>(begin_) + offset, len};
  }
  // Packs a node into exactly kNodeWords words, in the order node_at() reads them; the two must
  // change together. The positions share one word by OR, which works because a node sets at most
  // one of them.
  void push_node(archive::CopyStack& stack, const archive::CborValueNode& n) const {
    stack.insert(stack.end(), {static_cast<std::uint32_t>(n.kind), static_cast<std::uint32_t>(n.bits),
                               static_cast<std::uint32_t>(n.bits >> 32), n.text.empty() ? 0 : offset_of(n.text.data()),
                               static_cast<std::uint32_t>(n.text.size()), n.r.pos | n.r.text.pos, n.r.count});
  }
  archive::CborValueNode node_at(const archive::CopyStack& stack, std::size_t i) const {
    archive::CborValueNode n;
    n.kind = static_cast<ValueKind>(stack[i]);
    // Low word first, as push_node() stored it: words 5 and 1 give 2^32 + 5.
    n.bits = std::uint64_t{stack[i + 1]} | std::uint64_t{stack[i + 2]} << 32;
    n.text = text_at(stack[i + 3], stack[i + 4]);
    // The shared word does not say which position it was, so both fields receive it.
    n.r.pos = n.r.text.pos = stack[i + 5];
    n.r.count = stack[i + 6];
    return n;
  }

  // Values below 24 are the argument itself; 24 to 27 announce 1, 2, 4 or 8 following bytes,
  // highest first. Info 25 with bytes 1 and 0 gives 256. From 28 up it fails, which also leaves
  // indefinite lengths (31) to the item reader.
  [[gnu::always_inline]] bool arg(std::uint8_t info, std::uint64_t& a) {
    if (info < 24) {
      a = info;
      return true;
    }
    if (info > 27) return false;
    const std::size_t n = std::size_t{1} << (info - 24);
    if (left() < n) return false;
    a = 0;
    for (std::size_t i = 0; i < n; ++i) a = a << 8 | p_[i];
    p_ += n;
    return true;
  }

  // Inlined into each walk: most items read are short keys and texts, for which a call costs
  // about as much as the check itself.
  [[gnu::always_inline]] bool text(std::uint8_t info, std::string_view& t) {
    std::uint64_t n = 0;
    if (!arg(info, n) || n > left()) return false;
    t = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    // Checked before p_ moves over the text, so a true result means `t` is valid UTF-8 lying
    // wholly in the input.
    if (!text_utils::is_utf8(t)) return false;
    p_ += n;
    return true;
  }

  bool simple(std::uint8_t info, Value& out) {
    double x = 0;
    std::uint64_t a = 0;
    switch (info) {
      case 20:
      case 21: out.storage().emplace<5>(info == 21); return true;
      case 22:
      // 23 is CBOR's undefined; it becomes Null, just as read_item does with it.
      case 23: out.storage().emplace<8>(); return true;
      case 25:
        if (!arg(info, a)) return false;
        x = cbor::half_to_double(static_cast<std::uint16_t>(a));
        break;
      case 26:
        if (!arg(info, a)) return false;
        x = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(a)));
        break;
      case 27:
        if (!arg(info, a)) return false;
        x = std::bit_cast<double>(a);
        break;
      default: return false;
    }
    // Only the float widths reach this line, the other cases having returned. Float widening is
    // exact, so testing the double covers all three widths.
    if (floats_ == NonFinite::Refuse && !std::isfinite(x)) return false;
    out.storage().emplace<4>(x);
    return true;
  }

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  NonFinite floats_;
  // Where skip() notes a map key starting with "_".
  bool* marks_ = nullptr;
};

}  // namespace

// Exactly one item must fill the buffer. When the direct pass fails or leaves bytes over, nothing
// of it is kept, and finish() reports trailing bytes after an item that reads well.
std::expected<Value, cbor::Error> value_from_cbor_bytes(std::span<const std::uint8_t> bytes, NonFinite floats) {
  {
    DirectDecoder d(bytes, floats);
    Value v;
    if (d.value(v, kDirectDepth) && d.at_end()) return v;
  }
  cbor::Reader r(bytes);
  auto v = read_next(r, floats);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return v;
}

// Bytes after the item are allowed and the result is how many it took. nullopt means only that the
// direct walk did not take it: valid CBOR with a tag or an indefinite length gives nullopt too.
std::optional<std::size_t> decode_cbor_prefix(std::span<const std::uint8_t> bytes, int depth, Value& out) {
  DirectDecoder d(bytes, NonFinite::Refuse);
  if (!d.value(out, depth)) return std::nullopt;
  return static_cast<std::size_t>(d.pos() - bytes.data());
}

// The same acceptance and the same count as decode_cbor_prefix at equal depth, without building a
// Value.
std::optional<std::size_t> direct_cbor_extent(std::span<const std::uint8_t> bytes, int depth) {
  DirectDecoder d(bytes, NonFinite::Refuse);
  if (!d.skip(depth)) return std::nullopt;
  return static_cast<std::size_t>(d.pos() - bytes.data());
}

}  // namespace zelto::types

namespace zelto::archive {

std::optional<std::size_t> write_cbor_value_children(Writer& w, std::span<const std::uint8_t> bytes, int depth,
                                                     CopyStack& stack, CborValueNode& node) {
  // Offsets and counts are kept in 32-bit words, so a longer input would be cut short silently by
  // the casts in the walk.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  types::DirectDecoder d(bytes, types::NonFinite::Refuse);
  // On failure `w` and `stack` may already hold bytes and nodes of the part that was walked;
  // nothing is rolled back here.
  if (!d.archive_children(w, depth, stack, node)) return std::nullopt;
  return static_cast<std::size_t>(d.pos() - bytes.data());
}

}  // namespace zelto::archive

namespace zelto::types {

std::optional<std::size_t> check_direct_cbor_object(std::span<const std::uint8_t> bytes, int depth,
                                                    std::vector<CheckedMember>& members, CheckedObject& object) {
  DirectDecoder d(bytes, NonFinite::Refuse);
  const std::size_t first = members.size();
  object = CheckedObject{};
  if (!d.object(depth, members, object)) {
    // Removes the members added before the failure, so the caller's vector is as long as it was.
    // `object` is not restored and means nothing after nullopt.
    members.resize(first);
    return std::nullopt;
  }
  // Cut to the object itself; bytes after it are left out, and the size returned is where the next
  // item would start.
  object.bytes = bytes.first(static_cast<std::size_t>(d.pos() - bytes.data()));
  return object.bytes.size();
}

std::expected<Value, cbor::Error> Value::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
  return value_from_cbor_bytes(bytes, NonFinite::Refuse);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Texts and byte strings are moved out of a tree the caller gave up, copied from one it keeps.
template <class TreeRef>
std::expected<Value, ValueConversionError> from_tree(TreeRef&& t) {
  using K = cbor::Tree::Kind;
  // An lvalue argument deduces TreeRef as a reference and selects copying; an rvalue deduces a
  // plain type and selects moving.
  constexpr bool kMove = !std::is_lvalue_reference_v<TreeRef>;
  auto refuse = [](std::string_view m) { return std::unexpected(ValueConversionError{std::string(m)}); };
  // A child is an lvalue even inside an expiring tree, so the choice between moving and copying
  // has to be made again at each level.
  auto convert = [](auto& child) {
    if constexpr (kMove) {
      return from_tree(std::move(child));
    } else {
      return from_tree(std::as_const(child));
    }
  };
  switch (t.kind) {
    case K::Null: return Value();
    case K::Bool: return Value(t.integer != 0);
    case K::Integer:
      // Tested before the cast: the tree's integer can lie outside the I64 range, where narrowing
      // would change the number.
      if (t.integer < std::numeric_limits<std::int64_t>::min() || t.integer > std::numeric_limits<std::int64_t>::max())
        return refuse("out of range integral type conversion attempted");
      return Value::i64(static_cast<std::int64_t>(t.integer));
    case K::Float: return Value(t.f);
    case K::Bytes:
      if constexpr (kMove) return Value(std::move(t.bytes));
      else return Value(Value::Binary(t.bytes));
    case K::Text:
      if constexpr (kMove) return Value(std::move(t.text));
      else return Value(t.text);
    case K::Array: {
      Value::Array a;
      a.reserve(t.items.size());
      for (auto& e : t.items) {
        auto v = convert(e);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case K::Map: {
      ValueMembers members;
      members.reserve(t.items.size() / 2);
      // Keys and values alternate in one flat list, so items 0 and 1 are the first member. Testing
      // i + 1 keeps the value's index in range.
      for (std::size_t i = 0; i + 1 < t.items.size(); i += 2) {
        auto& key = t.items[i];
        // Stricter than read_item, which also takes a byte string holding UTF-8 as a key.
        if (key.kind != K::Text) return refuse("only string keys can be expressed as zelto values");
        auto v = convert(t.items[i + 1]);
        if (!v) return v;
        if constexpr (kMove) members.emplace_back(std::move(key.text), std::move(*v));
        else members.emplace_back(key.text, std::move(*v));
      }
      return Value(object_from_members(std::move(members)));
    }
    // Undefined is refused here, whereas the byte readers turn it into Null.
    case K::Undefined:
    case K::Simple:
    case K::Tag: break;
  }
  return refuse("not all cbor values can be represented as zelto values");
}

}  // namespace

// The const overload copies texts and bytes and leaves the tree intact; the other one moves them
// out, so its tree should not be read afterwards.
std::expected<Value, ValueConversionError> value_from_cbor_tree(const cbor::Tree& tree) { return from_tree(tree); }
std::expected<Value, ValueConversionError> value_from_cbor_tree(cbor::Tree&& tree) { return from_tree(std::move(tree)); }

// ---------------------------------------------------------------------------------------------

void cbor_encode(cbor::Writer& w, const QlKind& k) { w.text(ql_kind_name(k)); }

namespace {

// The order follows the numbers of QlKind, and the whole list goes into the unknown-variant error.
constexpr std::string_view kQlNames[] = {"OldBuilderQuery", "Zql"};

cbor::Result ql_from_name(std::string_view name, QlKind& out) {
  if (name == kQlNames[0]) {
    out = QlKind::OldBuilderQuery;
  } else if (name == kQlNames[1]) {
    out = QlKind::Zql;
  } else {
    return std::unexpected(cbor::unknown_variant(name, kQlNames));
  }
  return {};
}

}  // namespace

// Accepts three spellings: the name as text or bytes, the index 0 or 1, or a map with one entry
// whose key is the name and whose value is null, undefined or an empty map.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, QlKind& out) {
  using cbor::Type;
  switch (head.type) {
    case Type::Text:
    case Type::Bytes: {
      std::string s;
      head.append_to(s);
      return ql_from_name(s, out);
    }
    case Type::Unsigned:
      // Must come before the cast to the 8-bit enum, where 256 would otherwise turn into 0 and
      // pass for a valid kind.
      if (head.arg > 1) {
        return std::unexpected(cbor::invalid_value(fmt::format("integer `{}`", head.arg), "variant index 0 <= i < 2"));
      }
      out = static_cast<QlKind>(head.arg);
      return {};
    case Type::Map: {
      // An indefinite map declares no count, so its length is checked by the End test after the
      // entry instead.
      if (!head.indefinite && head.arg != 1) {
        return std::unexpected(cbor::invalid_length(head.arg, "map with a single key"));
      }
      auto key = r.next();
      if (!key) return std::unexpected(std::move(key.error()));
      // This also refuses an empty indefinite map, whose first item is End.
      if (key->type != Type::Text && key->type != Type::Bytes) {
        return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
      }
      std::string s;
      key->append_to(s);
      // Sets `out` before the value and the closing End are checked, so it may have changed even
      // when an error is returned.
      if (auto n = ql_from_name(s, out); !n) return n;
      auto val = r.next();
      if (!val) return std::unexpected(std::move(val.error()));
      if (val->type == Type::Map) {
        // End right after the head means the inner map is empty; a first key in its place is
        // refused.
        auto end = r.next();
        if (!end) return std::unexpected(std::move(end.error()));
        if (end->type != Type::End) return std::unexpected(cbor::invalid_type(cbor::describe(*end), "unit variant"));
      } else if (val->type != Type::Null && val->type != Type::Undefined) {
        return std::unexpected(cbor::invalid_type(cbor::describe(*val), "unit variant"));
      }
      // This End closes the outer map. Anything else is the start of a second entry, hence the
      // reported length of 2.
      auto end = r.next();
      if (!end) return std::unexpected(std::move(end.error()));
      if (end->type != Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
      return {};
    }
    default: return std::unexpected(cbor::invalid_type(cbor::describe(head), "variant identifier"));
  }
}

}  // namespace zelto::types
