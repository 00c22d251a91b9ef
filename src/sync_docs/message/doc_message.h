// The native doc-sync session message and its payloads. The session state machine and the update
// code build and read only these; the wire forms (v5.h, v4.h) convert to and from them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "limited_text/limited_text.h"
#include "sync_docs/message/values.h"

namespace zelto::sync_docs::message {

using limited_text::LimitedText;

// The receiver must send its session basis (its session state); with a marker, a session state
// of at least that marker.
struct SendSessionBasis {
  std::optional<SessionSyncMarker> marker;
  friend bool operator==(const SendSessionBasis&, const SendSessionBasis&) = default;
};

// The receiver must await the sender's session state with this marker, unless it has already
// integrated a complete session sync with this marker or a later one.
struct ExpectSessionSync {
  SessionSyncMarker marker;
  friend bool operator==(const ExpectSessionSync&, const ExpectSessionSync&) = default;
};

using ProgressDirective = std::variant<SendSessionBasis, ExpectSessionSync>;
// A Progress rarely carries more than a couple of directives.
using ProgressDirectives = boost::container::small_vector<ProgressDirective, 4>;

struct AckPayload {
  // The update file acknowledged; none when the Ack names no file.
  std::optional<UpdateFileIndex> index;
  // Bytes of that file received so far.
  std::uint64_t offset = 0;
  std::optional<LossyRatio> redundancy;
  friend bool operator==(const AckPayload&, const AckPayload&) = default;
};

enum class NackType : std::uint8_t { Everything };

struct NackPayload {
  UpdateFileIndex index;
  NackType nack_type = NackType::Everything;
  LimitedText reason;
  friend bool operator==(const NackPayload&, const NackPayload&) = default;
};

using ProgressDecision = std::variant<AckPayload, NackPayload>;

struct ProgressPayload {
  ProgressDecision decision;
  ProgressDirectives directives;
  friend bool operator==(const ProgressPayload&, const ProgressPayload&) = default;
};

// The largest total size an update may declare. The local writer's files stay far below it; the
// receiving side refuses a larger declaration before anything is stored for it, by resetting the
// session (a message is still a valid message with it, so that the refusal can name it).
inline constexpr std::uint64_t kMaxUpdateTotalSize = std::uint64_t{4} << 30;  // 4 GiB

// One chunk of an update file: `data` is the file's bytes from `offset` on, of a file of
// `total_size` bytes. Built through try_new, so that every payload fits its declared file.
class UpdatePayload {
 public:
  // Fails with ("update", "offset exceeds total size") when offset > total_size, and with ("update",
  // "data + offset exceeds declared total size") when the chunk runs past the end (overflow
  // included). A chunk that ends exactly at the end is valid, an empty one at the end too.
  static std::expected<UpdatePayload, InvalidPayload> try_new(UpdateFileIndex index, std::uint64_t offset,
                                                              std::uint64_t total_size, ChunkBytes data);

  UpdateFileIndex index() const { return index_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t total_size() const { return total_size_; }
  const ChunkBytes& data() const { return data_; }
  ChunkBytes take_data() && { return std::move(data_); }

  // "UpdatePayload { index: 3, offset: 0, total_size: 10, chunk_size: 4 }": never the data.
  std::string debug() const;

  friend bool operator==(const UpdatePayload&, const UpdatePayload&) = default;

 private:
  UpdatePayload(UpdateFileIndex index, std::uint64_t offset, std::uint64_t total_size, ChunkBytes data)
      : index_(index), offset_(offset), total_size_(total_size), data_(std::move(data)) {}

  UpdateFileIndex index_;
  std::uint64_t offset_ = 0;
  std::uint64_t total_size_ = 0;
  ChunkBytes data_;
};

struct UpdateCanceledPayload {
  UpdateFileIndex index;
  friend bool operator==(const UpdateCanceledPayload&, const UpdateCanceledPayload&) = default;
};

struct ResetPayload {
  std::optional<UpdateFileIndex> initial_index;
  LimitedText reason;
  friend bool operator==(const ResetPayload&, const ResetPayload&) = default;
};

struct DisablePayload {
  LimitedText reason;
  friend bool operator==(const DisablePayload&, const DisablePayload&) = default;
};

// The reason a message of an older peer stands for, which carries none of its own.
inline constexpr std::string_view kOldProtocolReason = "Unspecified (old protocol version in use)";

class DocMessage {
 public:
  using Variant = std::variant<ProgressPayload, UpdatePayload, UpdateCanceledPayload, ResetPayload, DisablePayload>;

  // g++ 12 at -O3 reads the move of the directives' small vector as a copy past its inline storage.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  DocMessage(ProgressPayload p) : v_(std::move(p)) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  DocMessage(UpdatePayload p) : v_(std::move(p)) {}
  DocMessage(UpdateCanceledPayload p) : v_(std::move(p)) {}
  DocMessage(ResetPayload p) : v_(std::move(p)) {}
  DocMessage(DisablePayload p) : v_(std::move(p)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class P>
  const P* get_if() const {
    return std::get_if<P>(&v_);
  }

  // "Progress", "Update", "UpdateCanceled", "Reset" or "Disable".
  std::string_view kind_name() const;
  // The variant name with its payload, e.g. "Update(UpdatePayload { index: 3, ... })".
  std::string debug() const;

  friend bool operator==(const DocMessage&, const DocMessage&) = default;

 private:
  Variant v_;
};

std::string debug(const ProgressDirective& d);
std::string debug(const ProgressPayload& p);
std::ostream& operator<<(std::ostream& os, const DocMessage& m);

}  // namespace zelto::sync_docs::message
