/*
 * Converts channel messages between their latest in-memory form and the versioned wire form, and
 * writes the wire form as CBOR. Outgoing messages pass through `into_versioned`, which has no
 * error result, and then `write_cbor`; incoming ones, once they are a `CompatMessage`, pass
 * through `try_into_latest`, which refuses values the latest form does not take. On the wire a
 * message is a map with the single key `q`, holding a map whose `m` entry names the kind. The head
 * of a payload can also be written apart from its data, through the same field code as the whole
 * message, so that both ways agree.
 */
#include "channels/wire.h"

#include <type_traits>
#include <utility>

#include "cbor/writer.h"

namespace zelto::channels::wire {

std::string_view debug_name(V1ChannelMode m) {
  switch (m) {
    case V1ChannelMode::Reliable: return "Reliable";
    case V1ChannelMode::Lossy: return "Lossy";
    case V1ChannelMode::LossySequenced: return "LossySequenced";
    case V1ChannelMode::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "Other";
}

namespace {

// Any compression that is set becomes `Lz4`, so a second kind in the latest form would need a case
// here.
std::optional<V1StreamCompression> to_wire(const std::optional<StreamCompression>& c) {
  if (!c) return std::nullopt;
  return V1StreamCompression::Lz4;
}

// Opens go out as `Reliable`, since the latest form has no mode to pass on. Messages come in as
// rvalues so that payload data is moved.
struct IntoVersioned {
  V1ChannelMessage operator()(ChannelOpenRequest&& m) const {
    return V1ChannelOpenRequest{m.sender_conn_id, m.service_id, V1ChannelMode::Reliable, m.credit,
                                to_wire(m.compression)};
  }
  V1ChannelMessage operator()(ChannelOpenAck&& m) const {
    return V1ChannelOpenAck{m.sender_conn_id, m.receiver_conn_id, m.credit, to_wire(m.compression)};
  }
  V1ChannelMessage operator()(ChannelOpenConcurrent&& m) const {
    // The cast needs both eagerness enums to number their shared values alike.
    return V1ChannelOpenConcurrent{m.sender_conn_id,
                                   m.service_id,
                                   static_cast<V1ConcurrentEagerness>(m.eagerness),
                                   V1ChannelMode::Reliable,
                                   m.credit,
                                   to_wire(m.compression)};
  }
  V1ChannelMessage operator()(ChannelPayload&& m) const {
    return V1ChannelPayload{m.receiver_conn_id, m.sequence, std::move(m.data)};
  }
  V1ChannelMessage operator()(ChannelFailed&& m) const {
    // As with eagerness, the two error enums have to agree in their numbering.
    return V1ChannelFailed{m.receiver_conn_id, static_cast<V1ChannelError>(m.error)};
  }
  V1ChannelMessage operator()(ChannelFlowCredit&& m) const {
    return V1ChannelFlowCredit{m.receiver_conn_id, m.max_bytes};
  }
  // A `NoOp` has no kind of its own on the wire: it goes out as `Other`, which `TryIntoLatest`
  // turns back into `NoOp`.
  V1ChannelMessage operator()(NoOp&&) const { return V1Other{}; }
};

using Converted = std::expected<ChannelMessage, ConversionError>;

// Mode first: a lossy open is refused as such whatever else is wrong with it.
std::optional<ConversionError> check_mode(V1ChannelMode mode) {
  switch (mode) {
    case V1ChannelMode::Reliable: return std::nullopt;
    case V1ChannelMode::Lossy: return ConversionError::lossy();
    // `LossySequenced` lands here together with `Other`, so it is reported as an invalid mode;
    // only plain `Lossy` gives the error that marks a lossy open.
    default: return ConversionError::error("Invalid channel mode: " + std::string(debug_name(mode)));
  }
}

std::expected<std::optional<StreamCompression>, ConversionError> from_wire(
    const std::optional<V1StreamCompression>& c) {
  // No compression is a valid choice and gives an empty optional inside a success; an unknown
  // compression gives an error. Callers have to check the outer result first.
  if (!c) return std::optional<StreamCompression>{};
  if (*c == V1StreamCompression::Lz4) return std::optional<StreamCompression>{StreamCompression::Lz4};
  return std::unexpected(ConversionError::error("Invalid stream compression"));
}

struct TryIntoLatest {
  Converted operator()(V1ChannelOpenRequest&& m) const {
    if (auto e = check_mode(m.mode)) return std::unexpected(std::move(*e));
    auto c = from_wire(m.compression);
    if (!c) return std::unexpected(std::move(c.error()));
    return ChannelOpenRequest{m.sender_conn_id, m.service_id, m.credit, *c};
  }
  Converted operator()(V1ChannelOpenAck&& m) const {
    auto c = from_wire(m.compression);
    if (!c) return std::unexpected(std::move(c.error()));
    return ChannelOpenAck{m.sender_conn_id, m.receiver_conn_id, m.credit, *c};
  }
  Converted operator()(V1ChannelOpenConcurrent&& m) const {
    if (auto e = check_mode(m.mode)) return std::unexpected(std::move(*e));
    // Has to come before the cast below, which would otherwise carry the number of `Other` into
    // `ConcurrentEagerness`.
    if (m.eagerness == V1ConcurrentEagerness::Other)
      return std::unexpected(ConversionError::error("Invalid concurrent eagerness"));
    auto c = from_wire(m.compression);
    if (!c) return std::unexpected(std::move(c.error()));
    return ChannelOpenConcurrent{m.sender_conn_id, m.service_id, m.credit,
                                 static_cast<ConcurrentEagerness>(m.eagerness), *c};
  }
  Converted operator()(V1ChannelPayload&& m) const {
    // The data comes first in this type but last in `V1ChannelPayload`, so the fields cannot be
    // copied over in order.
    return ChannelPayload{std::move(m.data), m.receiver_conn_id, m.sequence};
  }
  Converted operator()(V1ChannelFailed&& m) const {
    // Stopped before the cast, for the same reason as an unknown eagerness.
    if (m.error == V1ChannelError::Unknown) return std::unexpected(ConversionError::error("Invalid channel error"));
    return ChannelFailed{m.receiver_conn_id, static_cast<ChannelError>(m.error)};
  }
  Converted operator()(V1ChannelFlowCredit&& m) const { return ChannelFlowCredit{m.receiver_conn_id, m.max_bytes}; }
  Converted operator()(V1Other&&) const { return NoOp{}; }
};

// ---- CBOR writing ----

std::string_view text_of(V1ChannelMode m) {
  // Indexed by the enumerator's number, so this table and those below must list their texts in the
  // order of their enum and grow with it. A letter may occur in several tables, as `l` does; the
  // key it is written under tells them apart.
  static constexpr std::string_view kTexts[] = {"r", "l", "s", "Other"};
  return kTexts[static_cast<std::size_t>(m)];
}
std::string_view text_of(V1ChannelError e) {
  static constexpr std::string_view kTexts[] = {"i", "u", "c", "v", "Unknown"};
  return kTexts[static_cast<std::size_t>(e)];
}
std::string_view text_of(V1StreamCompression c) {
  static constexpr std::string_view kTexts[] = {"l", "Other"};
  return kTexts[static_cast<std::size_t>(c)];
}
std::string_view text_of(V1ConcurrentEagerness e) {
  static constexpr std::string_view kTexts[] = {"p", "m", "a", "Other"};
  return kTexts[static_cast<std::size_t>(e)];
}

struct Write {
  cbor::Writer& w;

  // `fields` leaves out the `m` entry written here. An open request without compression passes 4
  // (`s`, `v`, `o`, `$`) and starts a map of 5. CBOR puts the count before the entries, so it must
  // match what the caller writes next.
  void kind(std::uint64_t fields, std::string_view m) const {
    w.map(fields + 1);
    w.text("m");
    w.text(m);
  }
  void u64(std::string_view key, std::uint64_t v) const {
    w.text(key);
    w.u64(v);
  }
  template <class E>
  void enumeration(std::string_view key, E v) const {
    w.text(key);
    w.text(text_of(v));
  }
  void compression(const std::optional<V1StreamCompression>& c) const {
    // Absent compression writes no entry at all, not a null, which is why callers pass a count
    // lower by one.
    if (c) enumeration("c", *c);
  }

  void operator()(const V1ChannelOpenRequest& m) const {
    kind(m.compression ? 5 : 4, "o");
    u64("s", m.sender_conn_id);
    u64("v", m.service_id);
    enumeration("o", m.mode);
    u64("$", m.credit);
    compression(m.compression);
  }
  void operator()(const V1ChannelOpenAck& m) const {
    kind(m.compression ? 4 : 3, "a");
    u64("s", m.sender_conn_id);
    u64("r", m.receiver_conn_id);
    u64("$", m.credit);
    compression(m.compression);
  }
  void operator()(const V1ChannelOpenConcurrent& m) const {
    kind(m.compression ? 6 : 5, "c");
    u64("s", m.sender_conn_id);
    u64("v", m.service_id);
    enumeration("e", m.eagerness);
    enumeration("o", m.mode);
    u64("$", m.credit);
    compression(m.compression);
  }
  // Up to the data's head, which write_payload_head writes too.
  void payload_fields(std::uint64_t receiver_conn_id, std::uint64_t sequence) const {
    // Stops after the key `d`, so the map is complete only once the caller has written the byte
    // string that belongs to it.
    kind(3, "p");
    u64("i", receiver_conn_id);
    u64("s", sequence);
    w.text("d");
  }
  void operator()(const V1ChannelPayload& m) const {
    payload_fields(m.receiver_conn_id, m.sequence);
    w.bytes(m.data.span());
  }
  void operator()(const V1ChannelFailed& m) const {
    kind(2, "f");
    u64("r", m.receiver_conn_id);
    enumeration("e", m.error);
  }
  void operator()(const V1ChannelFlowCredit& m) const {
    kind(2, "$");
    u64("r", m.receiver_conn_id);
    u64("b", m.max_bytes);
  }
  void operator()(const V1Other&) const { kind(0, "Other"); }
};

}  // namespace

CompatMessage into_versioned(ChannelMessage message) {
  return CompatMessage{std::visit(IntoVersioned{}, std::move(message))};
}

std::expected<ChannelMessage, ConversionError> try_into_latest(CompatMessage message) {
  return std::visit(TryIntoLatest{}, std::move(message.v1));
}

void write_payload_head(std::uint64_t receiver_conn_id, std::uint64_t sequence, std::size_t data_size,
                        std::vector<std::uint8_t>& out) {
  cbor::Writer w(out);
  w.map(1);
  w.text("q");
  Write{w}.payload_fields(receiver_conn_id, sequence);
  // Announces `data_size` bytes without writing them; exactly that many must follow what is in
  // `out`, or a reader takes the wrong bytes for the data.
  w.head(cbor::Major::Bytes, data_size);
}

void write_cbor(const CompatMessage& message, std::vector<std::uint8_t>& out) {
  cbor::Writer w(out);
  w.map(1);
  w.text("q");
  std::visit(Write{w}, message.v1);
}

std::vector<std::uint8_t> to_cbor(const CompatMessage& message) {
  std::vector<std::uint8_t> out;
  write_cbor(message, out);
  return out;
}

}  // namespace zelto::channels::wire
