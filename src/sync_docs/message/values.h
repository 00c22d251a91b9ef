// The small values that session messages carry: the number of an update file, the session-sync
// counter, the quantised redundancy of an acknowledged update, and the validation error of a
// message payload.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cbor/codec.h"

#include "sync_docs/cause/reset_required.h"

namespace zelto::sync_docs::message {

// The number of an update file within a session; update files of one stream are numbered
// consecutively.
class UpdateFileIndex {
 public:
  constexpr UpdateFileIndex() = default;
  constexpr explicit UpdateFileIndex(std::uint64_t value) : value_(value) {}
  constexpr std::uint64_t value() const { return value_; }
  friend constexpr auto operator<=>(UpdateFileIndex, UpdateFileIndex) = default;

 private:
  std::uint64_t value_ = 0;
};

// The counter of session syncs: each complete exchange of session state takes the next value.
class SessionSyncMarker {
 public:
  constexpr SessionSyncMarker() = default;
  constexpr explicit SessionSyncMarker(std::uint64_t value) : value_(value) {}
  constexpr std::uint64_t value() const { return value_; }
  friend constexpr auto operator<=>(SessionSyncMarker, SessionSyncMarker) = default;

  // The next marker. At the largest value the counter cannot go on and the session must reset:
  // the monotonic-overflow reset naming "session sync marker".
  std::expected<SessionSyncMarker, error::ResetRequired> try_next() const;

 private:
  std::uint64_t value_ = 0;
};

// The redundancy of an acknowledged update: the share of what it carried that the receiver
// already had, from 0 to 1. It travels as a signed byte, so only 48 values survive the trip.
class LossyRatio {
 public:
  constexpr LossyRatio() = default;
  constexpr explicit LossyRatio(float value) : value_(value) {}
  constexpr float value() const { return value_; }
  friend constexpr bool operator==(LossyRatio, LossyRatio) = default;

  // The wire code: the nearest integer to value × 47 (halves away from zero) minus 24, when
  // that fits a signed byte; none otherwise (the field is then left out).
  std::optional<std::int8_t> to_code() const;
  // A code from -24 to 23 gives (code + 24) / 47; any other code gives none.
  static std::optional<LossyRatio> from_code(std::int64_t code);

  // "LossyRatio(0.5)".
  std::string debug() const;

 private:
  float value_ = 0.0f;
};

// A payload that breaks the rules of its message.
struct InvalidPayload {
  std::string_view payload_type;  // "update", "progress" or "nack"
  std::string_view problem;

  // "Invalid update payload: offset exceeds total size".
  std::string to_string() const;
  friend bool operator==(const InvalidPayload&, const InvalidPayload&) = default;
};

// The bytes of an update chunk: owned, or a view into the buffer of the received message (which
// must then outlive the chunk; to_owned() detaches it).
class ChunkBytes {
 public:
  ChunkBytes() = default;
  explicit ChunkBytes(std::vector<std::uint8_t> owned) : data_(std::move(owned)) {}
  static ChunkBytes borrowed(std::span<const std::uint8_t> view) {
    ChunkBytes c;
    c.data_ = view;
    return c;
  }

  std::span<const std::uint8_t> view() const {
    if (const auto* v = std::get_if<std::vector<std::uint8_t>>(&data_)) return *v;
    return std::get<std::span<const std::uint8_t>>(data_);
  }
  std::size_t size() const { return view().size(); }
  bool is_borrowed() const { return std::holds_alternative<std::span<const std::uint8_t>>(data_); }
  ChunkBytes to_owned() const { return ChunkBytes(std::vector<std::uint8_t>(view().begin(), view().end())); }

  friend bool operator==(const ChunkBytes& a, const ChunkBytes& b) {
    auto x = a.view(), y = b.view();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::variant<std::vector<std::uint8_t>, std::span<const std::uint8_t>> data_;
};

// CBOR: both numbers are unsigned integers.
void cbor_encode(cbor::Writer& w, const UpdateFileIndex& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, UpdateFileIndex& out);
void cbor_encode(cbor::Writer& w, const SessionSyncMarker& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, SessionSyncMarker& out);

std::ostream& operator<<(std::ostream& os, UpdateFileIndex v);
std::ostream& operator<<(std::ostream& os, SessionSyncMarker v);
std::ostream& operator<<(std::ostream& os, const InvalidPayload& e);

}  // namespace zelto::sync_docs::message

template <>
struct std::hash<zelto::sync_docs::message::UpdateFileIndex> {
  std::size_t operator()(zelto::sync_docs::message::UpdateFileIndex v) const noexcept {
    return std::hash<std::uint64_t>{}(v.value());
  }
};

// The decimal number. A precision p (as in "{:05.5}", the form of update-file names) keeps only
// the last p digits, that is the value modulo 10^p (p = 0 shows 0); from p = 20 on, 10^p no longer
// fits 64 bits and the whole value shows. Fill, alignment, width and zero padding work as for
// integers.
template <>
struct fmt::formatter<zelto::sync_docs::message::UpdateFileIndex> {
  // The format spec without its precision.
  char spec_[32] = {};
  std::size_t spec_len_ = 0;
  int precision_ = -1;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    const auto end = ctx.end();
    while (it != end && *it != '}') {
      if (*it == '.') {
        ++it;
        unsigned p = 0;
        bool any = false;
        while (it != end && *it >= '0' && *it <= '9') {
          p = p > 1000 ? p : p * 10 + static_cast<unsigned>(*it - '0');
          any = true;
          ++it;
        }
        if (!any) throw fmt::format_error("precision digits expected");
        precision_ = static_cast<int>(p);
        continue;
      }
      if (spec_len_ + 1 >= sizeof spec_) throw fmt::format_error("format spec too long");
      spec_[spec_len_++] = *it;
      ++it;
    }
    return it;
  }

  template <class Ctx>
  auto format(zelto::sync_docs::message::UpdateFileIndex v, Ctx& ctx) const {
    std::uint64_t shown = v.value();
    if (precision_ >= 0 && precision_ < 20) {
      std::uint64_t modulus = 1;
      for (int i = 0; i < precision_; ++i) modulus *= 10;
      shown %= modulus;
    }
    std::string f = "{:";
    f.append(spec_, spec_len_);
    f.push_back('}');
    return fmt::format_to(ctx.out(), fmt::runtime(f), shown);
  }
};

template <>
struct fmt::formatter<zelto::sync_docs::message::SessionSyncMarker> : fmt::formatter<std::uint64_t> {
  template <class Ctx>
  auto format(zelto::sync_docs::message::SessionSyncMarker v, Ctx& ctx) const {
    return fmt::formatter<std::uint64_t>::format(v.value(), ctx);
  }
};
