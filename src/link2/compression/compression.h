#pragma once
// Compression of a reliable stream's messages. A scheme is named by a byte string and may carry
// arguments; the opener offers schemes while the stream opens, the acceptor picks one, and from
// then on every data message of the stream, in both directions, goes through one compressor.
// Each peer also publishes in its metadata block the schemes it always accepts, so an opener that
// sends before the answer can compress too. The only scheme is LZ4 framed (the empty id).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link2/compression/io_error.h"

namespace zelto::link2::compression {

using Bytes = std::vector<std::uint8_t>;

// The most bytes one received message may decompress to. Bounds the memory a peer can make us
// spend on one message, whatever ratio its compressed bytes claim.
inline constexpr std::size_t kMaxDecompressedMessageLen = std::size_t{64} << 20;

struct CompressionScheme {
  Bytes scheme_id;  // at most 255 bytes: its length travels in one byte
  Bytes arguments;

  // LZ4 framed: the empty id without arguments.
  static CompressionScheme lz4_framed() { return {}; }

  // `CompressionScheme { scheme_id: b"..", arguments: b".." }`.
  std::string debug() const;
  friend bool operator==(const CompressionScheme&, const CompressionScheme&) = default;
};

struct CompressionInitError {
  CompressionScheme scheme;
  std::string reason;
  friend bool operator==(const CompressionInitError&, const CompressionInitError&) = default;
};

// One stream's compressor: its compressing side serves what the stream sends, its decompressing
// side what it receives. Both keep their state for the life of the stream, so every message must
// pass through the same object in order.
class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual std::string debug() const = 0;
  // Compresses data, appending whatever the encoder emits to out.
  virtual void write(std::span<const std::uint8_t> data, Bytes& out) = 0;
  // Ends the current block if input is pending, appending it to out.
  virtual void flush(Bytes& out) = 0;
  // write then flush: what is appended is all the receiver needs to recover data.
  void write_and_flush(std::span<const std::uint8_t> data, Bytes& out) {
    write(data, out);
    flush(out);
  }
  // Decompresses one received payload, appending every byte it yields to out. A payload that is
  // corrupt, or that would decode to more than the compressor's bound, fails; after a failure
  // every later payload fails too (the stream's history is lost).
  virtual std::expected<void, IoError> read(std::span<const std::uint8_t> payload, Bytes& out) = 0;
  virtual CompressionScheme scheme() const = 0;
  // An upper bound of what write_and_flush appends for n input bytes.
  virtual std::size_t max_compressed_len(std::size_t n) const = 0;
};

// A new compressor for the scheme. `max_decompressed` bounds what one received payload may decode to.
std::expected<std::unique_ptr<Compressor>, CompressionInitError> init(
    const CompressionScheme& scheme, std::size_t max_decompressed = kMaxDecompressedMessageLen);

// The LZ4 framed scheme: one LZ4 frame per stream direction, never ended while the stream lives,
// flushed after every message so that each message can be decoded as it arrives.
class Lz4Framed final : public Compressor {
 public:
  static std::expected<std::unique_ptr<Lz4Framed>, std::string> create(
      std::size_t max_decompressed = kMaxDecompressedMessageLen);
  ~Lz4Framed() override;

  std::string debug() const override { return "Lz4Framed"; }
  void write(std::span<const std::uint8_t> data, Bytes& out) override;
  void flush(Bytes& out) override;
  std::expected<void, IoError> read(std::span<const std::uint8_t> payload, Bytes& out) override;
  CompressionScheme scheme() const override { return CompressionScheme::lz4_framed(); }
  // floor(110 n / 100) + 39.
  std::size_t max_compressed_len(std::size_t n) const override { return lz4_max_compressed_len(n); }
  static std::size_t lz4_max_compressed_len(std::size_t n) { return n / 100 * 110 + (n % 100) * 110 / 100 + 39; }

  struct State;

 private:
  explicit Lz4Framed(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// An ordered set of schemes without duplicates, in insertion order.
class CompressionSchemeList {
 public:
  CompressionSchemeList() = default;
  // Inserts each in order; a duplicate is dropped (and logged at debug level).
  static CompressionSchemeList from(std::span<const CompressionScheme> schemes);

  // Adds the scheme at the end unless an equal one is present; the rejected duplicate, if any.
  std::optional<CompressionScheme> insert(CompressionScheme scheme);
  // The schemes of this list, in its order, whose id occurs in other (ids alone are compared;
  // each keeps its arguments from this list).
  CompressionSchemeList intersect(const CompressionSchemeList& other) const;
  bool contains_id(std::span<const std::uint8_t> scheme_id) const;

  std::size_t size() const { return (stack_ ? 1 : 0) + heap_.size(); }
  bool empty() const { return !stack_; }
  const CompressionScheme& operator[](std::size_t i) const { return i == 0 ? *stack_ : heap_[i - 1]; }
  std::vector<CompressionScheme> to_vector() const;

  // `CompressionSchemeList { stack: .., heap: [..] }`.
  std::string debug() const;
  friend bool operator==(const CompressionSchemeList&, const CompressionSchemeList&) = default;

 private:
  std::optional<CompressionScheme> stack_;
  std::vector<CompressionScheme> heap_;
};

// The schemes a peer always accepts, published as field 1 of its metadata block: entries of
// BEV64(body length) and a body that is empty for the empty id without arguments, otherwise one
// byte n, the n bytes of id and the arguments.
struct AlwaysAcceptedCompressionSchemeList {
  static constexpr std::uint8_t kKey = 1;

  // What decoding kept before it met a malformed entry.
  struct Error {
    CompressionSchemeList decoded;
    std::string reason;
    friend bool operator==(const Error&, const Error&) = default;
  };

  CompressionSchemeList list;

  // What this build advertises: LZ4 framed alone.
  static AlwaysAcceptedCompressionSchemeList ours();

  std::expected<void, Error> encode(Bytes& out) const;
  static std::expected<AlwaysAcceptedCompressionSchemeList, Error> decode(std::span<const std::uint8_t> value);
};

}  // namespace zelto::link2::compression
