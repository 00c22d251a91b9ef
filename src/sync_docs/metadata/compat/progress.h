#pragma once
// The acknowledgement vocabulary that the earlier layouts v9, v10 and v17 share: the stored
// progress directive, the directive list, and the ack and nack records around it.
//
//   ProgressDirective  "SendSessionBasis" | {"ExpectSessionSync": marker}
//   AckInfo            {"directives": [directive...]}
//   NackInfo           {"reason": text, "directives": [directive...]}
//
// Unlike the directive of the session messages, a stored SendSessionBasis never carries a marker.
#include <cstdint>
#include <string>

#include <boost/container/small_vector.hpp>

#include "cbor/codec.h"
#include "limited_text/limited_text.h"
#include "sync_docs/message/values.h"

namespace zelto::sync_docs::metadata::compat {

using message::SessionSyncMarker;
using message::UpdateFileIndex;

struct ProgressDirective {
  enum class Kind : std::uint8_t { SendSessionBasis, ExpectSessionSync };
  Kind kind = Kind::SendSessionBasis;
  SessionSyncMarker marker;  // ExpectSessionSync only

  static ProgressDirective send_session_basis() { return {}; }
  static ProgressDirective expect_session_sync(SessionSyncMarker m) { return {Kind::ExpectSessionSync, m}; }
  // "SendSessionBasis", "ExpectSessionSync(5)".
  std::string debug() const;
  friend bool operator==(const ProgressDirective&, const ProgressDirective&) = default;
};
void cbor_encode(cbor::Writer& w, const ProgressDirective& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ProgressDirective& v);

// Up to four directives inline.
using DirectiveList = boost::container::small_vector<ProgressDirective, 4>;
void write_directives(cbor::Writer& w, const DirectiveList& list);
std::expected<DirectiveList, cbor::Error> read_directives(cbor::Reader& r, const cbor::Item& head);

struct AckInfo {
  DirectiveList directives;
  friend bool operator==(const AckInfo&, const AckInfo&) = default;
};
void cbor_encode(cbor::Writer& w, const AckInfo& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, AckInfo& v);

// The reason as plain text (v9, v10).
struct NackInfo {
  std::string reason;
  DirectiveList directives;
  friend bool operator==(const NackInfo&, const NackInfo&) = default;
};
void cbor_encode(cbor::Writer& w, const NackInfo& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, NackInfo& v);

// The reason cut to the text limit when read (v17).
struct LimitedNackInfo {
  limited_text::LimitedText reason;
  DirectiveList directives;
  friend bool operator==(const LimitedNackInfo&, const LimitedNackInfo&) = default;
};
void cbor_encode(cbor::Writer& w, const LimitedNackInfo& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, LimitedNackInfo& v);

// The externally tagged pending progress of v10 and v17: {"Nack": NackInfo} or {"Ack": AckInfo}.
// Both variants carry data, so a bare name fails.
// g++ 12 at -O3 reads the moves of the directives' small vector (this record's own and those of
// of_nack and of_ack) as copies past its inline storage.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
template <class NackRecord>
struct TaggedProgressInfo {
  enum class Kind : std::uint8_t { Nack, Ack };
  Kind kind = Kind::Ack;
  NackRecord nack;  // Nack only
  AckInfo ack;  // Ack only

  static TaggedProgressInfo of_nack(NackRecord n) { return {Kind::Nack, std::move(n), {}}; }
  static TaggedProgressInfo of_ack(AckInfo a) { return {Kind::Ack, {}, std::move(a)}; }
  bool is_nack() const noexcept { return kind == Kind::Nack; }
  // The directive list of whichever variant this is.
  const DirectiveList& directives() const noexcept { return is_nack() ? nack.directives : ack.directives; }
  friend bool operator==(const TaggedProgressInfo&, const TaggedProgressInfo&) = default;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace detail {
// Reads the one-entry map of a data-carrying variant; gives 0 for "Nack", 1 for "Ack", the reader
// then standing before the data.
std::expected<int, cbor::Error> read_progress_tag(cbor::Reader& r, const cbor::Item& head);
cbor::Result read_map_end(cbor::Reader& r);
}  // namespace detail

template <class NackRecord>
void cbor_encode(cbor::Writer& w, const TaggedProgressInfo<NackRecord>& v) {
  w.map(1);
  if (v.is_nack()) {
    w.text("Nack");
    cbor::encode(w, v.nack);
  } else {
    w.text("Ack");
    cbor::encode(w, v.ack);
  }
}

template <class NackRecord>
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, TaggedProgressInfo<NackRecord>& v) {
  auto tag = detail::read_progress_tag(r, head);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == 0) {
    v.kind = TaggedProgressInfo<NackRecord>::Kind::Nack;
    if (auto d = cbor::decode(r, v.nack); !d) return d;
  } else {
    v.kind = TaggedProgressInfo<NackRecord>::Kind::Ack;
    if (auto d = cbor::decode(r, v.ack); !d) return d;
  }
  return detail::read_map_end(r);
}

}  // namespace zelto::sync_docs::metadata::compat
