#pragma once
// Record streams: the bytes after an already-read header, decompressed as the
// header's layers say and cut into consecutive JSON or CBOR records, read
// incrementally through fixed buffers. Sync update files are read this way.
#include <boost/json/stream_parser.hpp>

#include <memory>
#include <optional>

#include "tlv/envelope.h"
#include "tlv/io.h"
#include "tlv/packagers/compression.h"
#include "tlv/packagers/errors.h"
#include "tlv/packagers/serializations.h"

namespace zelto::tlv::read_adapter {

template <class T>
class RecordIter {
 public:
  virtual ~RecordIter() = default;
  // The next record, its error, or nothing at the end of the stream.
  virtual std::optional<std::expected<T, Error>> next() = 0;
};

template <class T>
using DynRecordIter = std::unique_ptr<RecordIter<T>>;

namespace detail {

inline constexpr std::size_t kReadChunk = 64 * 1024;

// The buffered bytes of a stream of consecutive CBOR items, for readers that try a reading of
// their own on each item first and settle what it leaves through the checked one. A malformed or
// truncated item ends the stream after its error.
class CborItemStream {
 public:
  explicit CborItemStream(io::DynRead r) : r_(std::move(r)) {}

  // Nothing more will be read: the end, a malformed item or a failed read was met.
  bool done() const noexcept { return done_; }
  bool at_eof() const noexcept { return eof_; }
  void finish() noexcept { done_ = true; }
  // The bytes read and not yet taken.
  std::span<const std::uint8_t> avail() const noexcept { return {buf_.data() + pos_, buf_.size() - pos_}; }
  void consume(std::size_t n) noexcept { pos_ += n; }
  // One reader for every item, reset on each: its frame stack is allocated once per stream.
  cbor::Reader& reader() noexcept { return reader_; }

  // The checked reading of the next item as T: none when the buffer holds only part of it (fill,
  // then try again). A well-formed item that does not fit T is reported and skipped.
  template <class T>
  std::optional<std::expected<T, Error>> read_checked() {
    reader_.reset(avail());
    auto raw = reader_.read_raw();
    if (raw) {
      pos_ += raw->size();
      auto rec = packagers::serializations::deserialize<T>(*raw, TypeTag::CBOR);
      if (!rec) return std::unexpected(packagers::errors::to_tlv_error(std::move(rec.error())));
      return std::move(*rec);
    }
    if (raw.error().kind != cbor::ErrorKind::EndOfInput || eof_) {
      done_ = true;
      return std::unexpected(packagers::errors::to_tlv_error(packagers::SerializationError::cbor(std::move(raw.error()))));
    }
    return std::nullopt;
  }

  // Reads at least as much again as is buffered, so a large item is rescanned a logarithmic
  // number of times.
  std::expected<void, Error> fill() {
    const std::size_t buffered = buf_.size() - pos_;
    if (pos_ != 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    const std::size_t want = std::max(kReadChunk, buffered);
    const std::size_t old = buf_.size();
    buf_.resize(old + want);
    auto n = io::read_full(*r_, std::span<std::uint8_t>(buf_.data() + old, want));
    if (!n) {
      buf_.resize(old);
      done_ = true;
      return std::unexpected(Error::io_error(n.error()));
    }
    buf_.resize(old + *n);
    if (*n < want) eof_ = true;
    return {};
  }

 private:
  io::DynRead r_;
  std::vector<std::uint8_t> buf_;
  cbor::Reader reader_{std::span<const std::uint8_t>{}};
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool done_ = false;
};

// Consecutive CBOR items, each read as T.
template <class T>
class CborRecords final : public RecordIter<T> {
 public:
  explicit CborRecords(io::DynRead r) : s_(std::move(r)) {}

  std::optional<std::expected<T, Error>> next() override {
    if (s_.done()) return std::nullopt;
    for (;;) {
      if (!s_.avail().empty()) {
        // One pass: the item is read as T where it lies. Anything short of a whole item read
        // cleanly (a fault, an item cut at the end of the buffer) is settled by the checked path,
        // which gives the precise error or reads more.
        // Only for types with a CBOR codec of their own; the others are read through the
        // serialization layer alone.
        if constexpr (requires { &cbor::Codec<T>::decode; }) {
          cbor::Reader& reader = s_.reader();
          reader.reset(s_.avail());
          if (auto head = reader.next(); head && head->type != cbor::Type::End) {
            T value{};
            bool whole = cbor::decode(reader, *head, value).has_value() && reader.at_top_level();
            // A lenient T, which reads damage as "no record", says whether it met any.
            if constexpr (requires { value.read_cleanly(); }) whole = whole && value.read_cleanly();
            if (whole) {
              s_.consume(reader.position());
              return value;
            }
          }
        }
        if (auto rec = s_.read_checked<T>()) return std::move(*rec);
      } else if (s_.at_eof()) {
        s_.finish();
        return std::nullopt;
      }
      if (auto more = s_.fill(); !more) return std::unexpected(more.error());
    }
  }

 private:
  CborItemStream s_;
};

// Consecutive JSON texts separated by optional whitespace.
template <class T>
class JsonRecords final : public RecordIter<T> {
 public:
  explicit JsonRecords(io::DynRead r) : r_(std::move(r)), parser_(boost::json::storage_ptr(), options()) {
    buf_.resize(kReadChunk);
  }

  std::optional<std::expected<T, Error>> next() override {
    if (done_) return std::nullopt;
    for (;;) {
      while (pos_ < len_) {
        boost::system::error_code ec;
        const char* p = reinterpret_cast<const char*>(buf_.data() + pos_);
        std::size_t n = parser_.write_some(p, len_ - pos_, ec);
        if (ec) return fail(ec);
        for (std::size_t i = 0; i < n && !started_; ++i)
          if (!is_ws(p[i])) started_ = true;
        pos_ += n;
        if (parser_.done()) return take();
      }
      if (eof_) {
        if (!started_) {
          done_ = true;
          return std::nullopt;
        }
        boost::system::error_code ec;
        parser_.finish(ec);
        if (ec) return fail(ec);
        return take();
      }
      auto n = io::read_full(*r_, std::span<std::uint8_t>(buf_));
      if (!n) {
        done_ = true;
        return std::unexpected(Error::io_error(n.error()));
      }
      pos_ = 0;
      len_ = *n;
      if (*n < buf_.size()) eof_ = true;
    }
  }

 private:
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    o.max_depth = packagers::serializations::kMaxDepth;
    return o;
  }
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::optional<std::expected<T, Error>> fail(const boost::system::error_code& ec) {
    done_ = true;
    return std::unexpected(packagers::errors::to_tlv_error(
        packagers::SerializationError::json(packagers::serializations::detail::json_error(ec))));
  }
  std::optional<std::expected<T, Error>> take() {
    boost::json::value jv = parser_.release();
    parser_.reset();
    started_ = false;
    auto rec = packagers::serializations::detail::from_json_value<T>(jv);
    if (!rec) return std::unexpected(packagers::errors::to_tlv_error(std::move(rec.error())));
    return std::move(*rec);
  }

  io::DynRead r_;
  boost::json::stream_parser parser_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool started_ = false;
  bool eof_ = false;
  bool done_ = false;
};

}  // namespace detail

// The record iterator for a primary encoding: JSON (8), CBOR (9, 35);
// archives (10) cannot be streamed.
template <class T>
std::expected<DynRecordIter<T>, packagers::PackagingError> into_deserializing_iter(io::DynRead reader,
                                                                                  TypeTag primary) {
  switch (primary) {
    case TypeTag::JSON:
      return std::make_unique<detail::JsonRecords<T>>(std::move(reader));
    case TypeTag::CBOR:
    case TypeTag::ZeltoDocumentIdCBORV1:
      return std::make_unique<detail::CborRecords<T>>(std::move(reader));
    case TypeTag::ARKV:
      return std::unexpected(packagers::SerializationError::unsupported(packagers::SerializationFormat::ARKV));
    default:
      return std::unexpected(packagers::SerializationError::not_a_serialization_format());
  }
}

// The bytes of the stream that follows `header`, its layers undone. A value length of 0 reads to
// the end of the stream; any other length reads exactly that many bytes. Layers: BinaryLiteral
// passes through, Snappy uses the framing format, and anything else (Base64 included) is
// refused before a byte is read, as is a primary encoding that is no serialization format.
inline std::expected<io::DynRead, packagers::PackagingError> adapt_layers(const Header& header, io::DynRead reader) {
  if (header.type_tags.empty() || !packagers::errors::serialization_format_from(header.type_tags.front()))
    return std::unexpected(packagers::SerializationError::not_a_serialization_format());
  if (header.value_length != 0) reader = std::make_unique<io::LimitedRead>(std::move(reader), header.value_length);
  for (std::size_t i = header.type_tags.size() - 1; i >= 1; --i) {
    TypeTag t = header.type_tags[i];
    if (t == TypeTag::BinaryLiteral) continue;
    if (t == TypeTag::Snappy) {
      reader = packagers::compression::decompression_adapter(std::move(reader));
      continue;
    }
    return std::unexpected(packagers::PackagingError::invalid_container(types::to_u64(t)));
  }
  return reader;
}

// Records of the stream that follows `header` (its layers as adapt_layers undoes them).
template <class T>
std::expected<DynRecordIter<T>, packagers::PackagingError> adapt_reader(const Header& header, io::DynRead reader) {
  auto bytes = adapt_layers(header, std::move(reader));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return into_deserializing_iter<T>(std::move(*bytes), header.type_tags.front());
}

}  // namespace zelto::tlv::read_adapter
