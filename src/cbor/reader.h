// Pull-style CBOR reader (RFC 8949) over a borrowed byte span.
//
// next() hands out one item at a time: a scalar, a whole string (as a view into the input),
// or the head of an array or map whose children follow, then an End item when that array or
// map is over (for definite and indefinite lengths alike). Every length is checked against
// the input before it is used: malformed, truncated or over-deep input gives an Error, never
// a read outside the span. Nothing is copied; the views stay valid as long as the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cbor/error.h"

namespace zelto::cbor {

enum class Type : std::uint8_t {
  Unsigned,   // arg is the value
  Negative,   // the integer -1 - arg
  Bytes,      // byte string
  Text,       // text string (UTF-8 checked unless the reader is told otherwise)
  Array,      // arg is the element count when definite
  Map,        // arg is the number of pairs when definite
  Tag,        // only when the reader does not skip tags; arg is the tag number
  Bool,       // arg is 0 or 1
  Null,       // F6
  Undefined,  // F7
  Float,      // f holds the value widened to double; float_width is 2, 4 or 8
  Simple,     // other simple values (E0..F3, F8 xx); arg is the value
  End,        // the innermost array or map is over
};

std::string_view type_name(Type t);

struct Item {
  Type type = Type::End;
  // Strings, arrays and maps: true for an indefinite length.
  bool indefinite = false;
  // Float: 2, 4 or 8 (the precision as written).
  std::uint8_t float_width = 0;
  // How many tags preceded this item (skipped by the reader); `tag` is the outermost.
  std::uint32_t tag_count = 0;
  std::uint64_t tag = 0;
  std::uint64_t arg = 0;
  double f = 0.0;
  // Definite strings: the content. Indefinite strings: the chunk sequence after the initial
  // byte, up to and including the break (already validated); see append_to().
  std::span<const std::uint8_t> data;
  // Byte offset of the item's head (after its tags) in the input.
  std::size_t offset = 0;
  // Byte offset where the item begins, its tags included.
  std::size_t start = 0;

  bool is_integer() const { return type == Type::Unsigned || type == Type::Negative; }
  bool is_string() const { return type == Type::Bytes || type == Type::Text; }
  bool boolean() const { return arg != 0; }

  // Integer value when it fits the target.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any integer: unsigned and negative CBOR integers span -2^64 .. 2^64-1.
  std::optional<__int128> as_i128() const;

  // Zero-copy views of definite strings (none for indefinite strings and other types).
  std::optional<std::string_view> text_view() const;
  std::optional<std::span<const std::uint8_t>> bytes_view() const;
  // The content of a string of either length (chunks joined) appended to `out`.
  void append_to(std::string& out) const;
  void append_to(std::vector<std::uint8_t>& out) const;
  std::string text() const;
  std::vector<std::uint8_t> bytes() const;
};

// How the item looks in error messages: "integer `5`", "floating point `1.5`",
// "boolean `true`", "string \"ab\"", "byte array", "sequence", "map", "null", ...
std::string describe(const Item& item);

struct ReadOptions {
  // Arrays, maps and tags that may be open at once. 127 is a depth budget of 128 where
  // entering a container spends one unit and entering with one unit left fails.
  std::size_t max_depth = 127;
  // false: next() returns Tag items (the tagged item follows as the next item).
  bool skip_tags = true;
  // Refuse a map in which a key occurs twice (keys compared by decoded value: integers by
  // value, strings by content whatever their chunking, other keys by their encoding).
  bool strict_keys = false;
  // Check that text strings are UTF-8.
  bool validate_utf8 = true;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input, ReadOptions options = {});
  explicit Reader(std::span<const std::byte> input, ReadOptions options = {});
  explicit Reader(std::string_view input, ReadOptions options = {});

  // Starts over on new input with the same options, keeping the frame stack's storage: a
  // stream of many small items is read with one reader and no allocation per item.
  void reset(std::span<const std::uint8_t> input);

  // The next item. At the top level, reading past the end of the input is EndOfInput.
  // After any error the reader stays where the fault was found: stop reading.
  std::expected<Item, Error> next();

  // Skips the next whole item (children included). An End in its place is an error.
  std::expected<void, Error> skip();
  // Skips the rest of `head`, the item next() just returned: the children of an array or
  // map (through its End), the content of a Tag item; nothing for other items.
  std::expected<void, Error> skip_rest(const Item& head);
  // The encoded bytes of the next whole item, tags included, validated, without copying.
  std::expected<std::span<const std::uint8_t>, Error> read_raw();

  // Typed reads of the next item; a different item type is InvalidType naming the
  // expectation ("u64", "i64", "f64", "a boolean", "a string", "a byte string", ...).
  std::expected<std::uint64_t, Error> read_u64();
  std::expected<std::int64_t, Error> read_i64();
  // Floats of any width, and integers (converted).
  std::expected<double, Error> read_f64();
  std::expected<bool, Error> read_bool();
  // Definite text only (zero-copy); an indefinite one is InvalidType.
  std::expected<std::string_view, Error> read_text();
  // Text of either length, joined.
  std::expected<std::string, Error> read_text_owned();
  // Definite bytes only (zero-copy).
  std::expected<std::span<const std::uint8_t>, Error> read_bytes();
  // Array or map head: the count when definite, none when indefinite. Read the children
  // with next() until End.
  std::expected<std::optional<std::uint64_t>, Error> read_array();
  std::expected<std::optional<std::uint64_t>, Error> read_map();
  // Null or undefined.
  std::expected<void, Error> read_null();

  // Ends the array or map whose head next() just returned at `end`, as if its children and its
  // End had been read: for a caller that decoded the children from input() itself. The caller
  // guarantees that [position(), end) holds exactly those children, well-formed, and that no
  // child has been read through this reader yet.
  void close_decoded(std::size_t end);

  // After the single top-level item: TrailingData if bytes are left, EndOfInput if an array
  // or map is still open.
  std::expected<void, Error> finish() const;

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return input_.size() - pos_; }
  // Arrays, maps and tags open at this point.
  std::size_t depth() const { return frames_.size(); }
  bool at_top_level() const { return frames_.empty(); }
  std::span<const std::uint8_t> input() const { return input_; }
  const ReadOptions& options() const { return options_; }

 private:
  struct Frame {
    std::uint64_t remaining;  // items left in a definite container or tag
    std::uint64_t seen;       // items begun (a map's keys are the even ones)
    std::size_t key_start;    // strict maps: offset of the current key
    Type type;                // Array, Map or Tag
    bool indefinite;
  };

  std::expected<void, Error> begin_item();
  std::expected<void, Error> push(Type type, bool indefinite, std::uint64_t items, std::size_t head_offset);
  std::expected<Item, Error> read_item(std::size_t item_start);
  std::expected<std::uint64_t, Error> read_arg(std::uint8_t info);
  std::expected<void, Error> scan_chunks(Item& item, std::uint8_t major);
  std::expected<void, Error> check_utf8(std::span<const std::uint8_t> s, std::size_t offset) const;
  std::expected<void, Error> check_duplicate_key(Frame& frame);
  void pop();
  Error err(ErrorKind kind, std::size_t offset) const;

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  ReadOptions options_;
  std::vector<Frame> frames_;
  // strict_keys: the keys seen in each open map (normalised), one entry per map frame.
  std::vector<std::unordered_set<std::string>> keys_;
};

}  // namespace zelto::cbor
