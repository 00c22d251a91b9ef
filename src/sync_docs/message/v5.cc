/*
 * Reads, writes and converts version-5 session messages, held as one variant with an alternative
 * per message kind. Receiving goes through read_cbor, which gathers the map's entries, picks a
 * read function by the tag under "m" and lets it look its fields up by key; try_into_native then
 * turns the result into a native message. Sending runs from_native and then write_cbor. Kinds,
 * nack types and bare directive names that are not known survive decoding as placeholders, and it
 * is try_into_native that ignores, refuses or drops them.
 */
#include "sync_docs/message/v5.h"

#include <array>

#include "sync_docs/message/wire_map.h"
#include "sync_docs/message/wire_try.h"
#include "types/overloaded.h"

namespace zelto::sync_docs::message {

namespace {

using zelto::types::Overloaded;

using Bytes = std::span<const std::uint8_t>;

// Listed in the error for an unknown key in a map-form directive. "s" is a session basis without a
// marker, "S" one with a marker, so case matters.
constexpr std::array<std::string_view, 4> kDirectiveNames = {"s", "S", "e", "Unsupported"};

void write_directives(cbor::Writer& w, const std::vector<V5ProgressDirective>& ds) {
  w.array(ds.size());
  for (const auto& d : ds) write_directive(w, d);
}

// Each element's head is read here and handed to read_directive, which consumes the rest of that
// element. The loop stops at the End item and does not count, so the array's length form makes no
// difference here.
std::expected<std::vector<V5ProgressDirective>, cbor::Error> read_directives(Bytes v, const cbor::ReadOptions& o) {
  cbor::Reader r(v, o);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (auto e = cbor::expect_array(*head, "a sequence"); !e) return std::unexpected(std::move(e.error()));
  std::vector<V5ProgressDirective> out;
  for (;;) {
    auto elem = r.next();
    if (!elem) return std::unexpected(std::move(elem.error()));
    if (elem->type == cbor::Type::End) return out;
    auto d = read_directive(r, *elem);
    if (!d) return std::unexpected(std::move(d.error()));
    // Unsupported directives are stored too; to_native filters them out later.
    out.push_back(*d);
  }
}

// The optional directive list of Ack and Nack: missing reads as empty.
std::expected<std::vector<V5ProgressDirective>, cbor::Error> optional_directives(const MapEntries& m) {
  // Two layers are checked: the outer result says whether the lookup worked, the inner optional
  // whether the key is there.
  auto v = m.get("d");
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::vector<V5ProgressDirective>{};
  return read_directives(**v, m.options());
}


// The index may be none in an Ack, while the offset is required. The redundancy is kept as the raw
// code; its range is judged in try_into_native.
std::expected<V5Message, cbor::Error> read_ack(const MapEntries& m) {
  V5AckPayload p;
  ZELTO_WIRE_TRY(index, wire::optional_index(m, "i"));
  p.index = index;
  ZELTO_WIRE_TRY(o, m.require("o"));
  ZELTO_WIRE_TRY(offset, wire::u64(o, m.options()));
  p.offset = offset;
  ZELTO_WIRE_TRY(redundancy, wire::optional_i8(m, "r"));
  p.redundancy = redundancy;
  ZELTO_WIRE_TRY(d, optional_directives(m));
  p.directives = std::move(d);
  return V5Message(std::move(p));
}

// Unlike in an Ack, the index is required here, because a Nack always names the file it refuses.
std::expected<V5Message, cbor::Error> read_nack(const MapEntries& m) {
  V5NackPayload p;
  ZELTO_WIRE_TRY(i, m.require("i"));
  ZELTO_WIRE_TRY(index, wire::u64(i, m.options()));
  p.index = UpdateFileIndex(index);
  ZELTO_WIRE_TRY(t, m.get("t"));
  if (t) {
    ZELTO_WIRE_TRY(type, wire::text(*t, m.options()));
    // A missing "t" leaves the default, Everything, which matches the writer omitting it. An
    // unknown type is no decoding error: it is stored as Unsupported and refused in
    // try_into_native.
    p.nack_type = type == "e" ? V5NackType::Everything : V5NackType::Unsupported;
  }
  ZELTO_WIRE_TRY(d, optional_directives(m));
  p.directives = std::move(d);
  ZELTO_WIRE_TRY(r, m.require("r"));
  ZELTO_WIRE_TRY(reason, wire::limited(r, m.options()));
  p.reason = std::move(reason);
  return V5Message(std::move(p));
}

// Checks each field by itself; whether the chunk fits within total_size is left to
// UpdatePayload::try_new. The chunk may still point into the reader's input, so that buffer has to
// stay alive as long as the message does.
std::expected<V5Message, cbor::Error> read_update(const MapEntries& m) {
  V5UpdatePayload p;
  // All four fields are required. Keys get their meaning from the message tag: "d" is the chunk
  // here but the directive list in an Ack or Nack.
  ZELTO_WIRE_TRY(i, m.require("i"));
  ZELTO_WIRE_TRY(index, wire::u64(i, m.options()));
  ZELTO_WIRE_TRY(o, m.require("o"));
  ZELTO_WIRE_TRY(offset, wire::u64(o, m.options()));
  ZELTO_WIRE_TRY(s, m.require("s"));
  ZELTO_WIRE_TRY(total, wire::u64(s, m.options()));
  ZELTO_WIRE_TRY(d, m.require("d"));
  ZELTO_WIRE_TRY(data, wire::chunk(d, m.options()));
  p.index = UpdateFileIndex(index);
  p.offset = offset;
  p.total_size = total;
  p.data = std::move(data);
  return V5Message(std::move(p));
}

std::expected<V5Message, cbor::Error> read_canceled(const MapEntries& m) {
  ZELTO_WIRE_TRY(i, m.require("i"));
  ZELTO_WIRE_TRY(index, wire::u64(i, m.options()));
  return V5Message(V5UpdateCanceledPayload{UpdateFileIndex(index)});
}

// The index may be absent, the reason may not. The key "r" for the reason does not clash with the
// tag "r", which is a value stored under "m".
std::expected<V5Message, cbor::Error> read_reset(const MapEntries& m) {
  V5ResetPayload p;
  ZELTO_WIRE_TRY(index, wire::optional_index(m, "i"));
  p.index = index;
  ZELTO_WIRE_TRY(r, m.require("r"));
  ZELTO_WIRE_TRY(reason, wire::limited(r, m.options()));
  p.reason = std::move(reason);
  return V5Message(std::move(p));
}

std::expected<V5Message, cbor::Error> read_disable(const MapEntries& m) {
  ZELTO_WIRE_TRY(r, m.require("r"));
  ZELTO_WIRE_TRY(reason, wire::limited(r, m.options()));
  return V5Message(V5DisablePayload{std::move(reason)});
}

// None stands for a directive with no native counterpart, which tells the list version below to
// leave it out.
std::optional<ProgressDirective> to_native(const V5ProgressDirective& d) {
  if (const auto* s = std::get_if<SendSessionBasis>(&d)) return *s;
  if (const auto* e = std::get_if<ExpectSessionSync>(&d)) return *e;
  return std::nullopt;
}

// Keeps the order of the known directives, but the result can be shorter than the input: a basis,
// an unsupported one and a sync with marker 5 come out as two.
ProgressDirectives to_native(const std::vector<V5ProgressDirective>& ds) {
  ProgressDirectives out;
  for (const auto& d : ds)
    if (auto n = to_native(d)) out.push_back(*n);
  return out;
}

std::vector<V5ProgressDirective> to_v5(const ProgressDirectives& ds) {
  std::vector<V5ProgressDirective> out;
  out.reserve(ds.size());
  for (const auto& d : ds) out.push_back(to_v5(d));
  return out;
}

}  // namespace

// Both variants share the same directive types, so each alternative converts as it is. A native
// directive type that V5ProgressDirective cannot hold would stop this from compiling.
V5ProgressDirective to_v5(const ProgressDirective& d) {
  return std::visit([](const auto& x) -> V5ProgressDirective { return x; }, d);
}

// Writes exactly one CBOR item, as the array count in write_directives assumes. The presence of
// the marker decides the shape, not its value: no marker gives "s", marker 0 gives {"S": 0}.
void write_directive(cbor::Writer& w, const V5ProgressDirective& d) {
  std::visit(Overloaded{
                 [&](const SendSessionBasis& s) {
                   if (!s.marker) {
                     w.text("s");
                     return;
                   }
                   w.map(1);
                   w.text("S");
                   w.u64(s.marker->value());
                 },
                 [&](const ExpectSessionSync& e) {
                   w.map(1);
                   w.text("e");
                   w.u64(e.marker.value());
                 },
                 [&](const V5UnsupportedDirective&) { w.text("Unsupported"); },
             },
             d);
}

// Expects head to be already taken from the reader and, on success, leaves the reader just past
// the directive. The two forms differ in strictness: an unknown bare name becomes an unsupported
// directive, while an unknown map key is an error that fails the whole message.
std::expected<V5ProgressDirective, cbor::Error> read_directive(cbor::Reader& r, const cbor::Item& head) {
  if (head.type == cbor::Type::Text) {
    // A bare name: "s" is known; any other is a newer peer's unit directive, dropped later.
    if (head.text() == "s") return SendSessionBasis{};
    return V5UnsupportedDirective{};
  }
  if (head.type != cbor::Type::Map)
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum V5ProgressDirective"));
  // A definite map declares its length, so a wrong one is refused at once. An indefinite map has
  // no count to test; its emptiness shows at the key below and a second pair at the End check
  // after the value.
  if (!head.indefinite && head.arg != 1) return std::unexpected(cbor::invalid_length(head.arg, "map with a single key"));
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type == cbor::Type::End) return std::unexpected(cbor::invalid_length(0, "map with a single key"));
  if (key->type != cbor::Type::Text)
    return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  // Held as a separate string because it is compared again after the reader has moved on to the
  // value.
  const std::string name = key->text();
  V5ProgressDirective out;
  if (name == "S" || name == "e") {
    std::uint64_t marker = 0;
    if (auto d = cbor::decode(r, marker); !d) return std::unexpected(std::move(d.error()));
    if (name == "S")
      out = SendSessionBasis{SessionSyncMarker(marker)};
    else
      out = ExpectSessionSync{SessionSyncMarker(marker)};
  } else if (name == "s" || name == "Unsupported") {
    // A unit variant in map form: only "no content" may follow.
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->type != cbor::Type::Null && value->type != cbor::Type::Undefined)
      return std::unexpected(cbor::invalid_type(cbor::describe(*value), "unit variant"));
    if (name == "s")
      out = SendSessionBasis{};
    else
      out = V5UnsupportedDirective{};
  } else {
    return std::unexpected(cbor::unknown_variant(name, kDirectiveNames));
  }
  // The map has to close here. In an indefinite map with two pairs, the second key turns up in
  // place of End and is reported as length 2.
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if (end->type != cbor::Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  return out;
}

V5Message V5Message::from_native(const DocMessage& m) {
  return std::visit(
      Overloaded{
          [](const ProgressPayload& p) -> V5Message {
            if (const auto* a = std::get_if<AckPayload>(&p.decision)) {
              std::optional<std::int8_t> code;
              // A ratio that has no code leaves this empty, and write_cbor then omits "r".
              if (a->redundancy) code = a->redundancy->to_code();
              return V5AckPayload{a->index, a->offset, code, to_v5(p.directives)};
            }
            const auto& n = std::get<NackPayload>(p.decision);
            return V5NackPayload{n.index, V5NackType::Everything, to_v5(p.directives), n.reason};
          },
          [](const UpdatePayload& u) -> V5Message {
            // Borrowed chunk bytes stay borrowed, unlike in the version-4 form, so the buffer
            // behind the native payload must outlive this message.
            return V5UpdatePayload{u.index(), u.offset(), u.total_size(), u.data()};
          },
          [](const UpdateCanceledPayload& c) -> V5Message { return V5UpdateCanceledPayload{c.index}; },
          [](const ResetPayload& r) -> V5Message { return V5ResetPayload{r.initial_index, r.reason}; },
          [](const DisablePayload& d) -> V5Message { return V5DisablePayload{d.reason}; },
      },
      m.variant());
}

std::expected<std::optional<DocMessage>, InvalidPayload> V5Message::try_into_native() && {
  using Out = std::expected<std::optional<DocMessage>, InvalidPayload>;
  // Visits v_ as an lvalue so that the handlers can move reasons and chunk bytes out of it; the
  // message is spent afterwards. Success with an empty optional, as for V5Other, means there is
  // nothing to act on and is distinct from an error.
  return std::visit(
      Overloaded{
          [](V5AckPayload& a) -> Out {
            std::optional<LossyRatio> redundancy;
            // A code outside -24 to 23, such as 60, gives an Ack without redundancy, not a
            // failure.
            if (a.redundancy) redundancy = LossyRatio::from_code(*a.redundancy);
            return DocMessage(ProgressPayload{AckPayload{a.index, a.offset, redundancy}, to_native(a.directives)});
          },
          [](V5NackPayload& n) -> Out {
            if (n.nack_type != V5NackType::Everything) return std::unexpected(InvalidPayload{"nack", "unsupported nack type"});
            return DocMessage(ProgressPayload{NackPayload{n.index, NackType::Everything, std::move(n.reason)},
                                              to_native(n.directives)});
          },
          [](V5UpdatePayload& u) -> Out {
            auto p = UpdatePayload::try_new(u.index, u.offset, u.total_size, std::move(u.data));
            if (!p) return std::unexpected(p.error());
            return DocMessage(std::move(*p));
          },
          [](V5UpdateCanceledPayload& c) -> Out { return DocMessage(UpdateCanceledPayload{c.index}); },
          [](V5ResetPayload& r) -> Out { return DocMessage(ResetPayload{r.index, std::move(r.reason)}); },
          [](V5DisablePayload& d) -> Out { return DocMessage(DisablePayload{std::move(d.reason)}); },
          [](V5Other&) -> Out { return std::optional<DocMessage>(); },
      },
      v_);
}

std::string_view V5Message::tag() const {
  // Indexed by the variant's position, so the order must match the alternatives of Variant:
  // V5UpdatePayload is at index 2 and gives "u". Adding or moving an alternative means changing
  // this table too.
  static constexpr std::string_view kTags[] = {"a", "n", "u", "c", "r", "d", "Other"};
  return kTags[v_.index()];
}

// Each map head states its number of pairs before they are written, so every count must agree with
// the conditions below it; a mismatch would make the CBOR malformed. The reader finds fields by
// key and does not depend on the order used here.
void V5Message::write_cbor(cbor::Writer& w) const {
  std::visit(Overloaded{
                 [&](const V5AckPayload& a) {
                   // The tag, "i" and "o" are always there. With redundancy and no directives this
                   // is 1 + 2 + 1 + 0 = 4 pairs.
                   w.map(1 + 2 + (a.redundancy ? 1 : 0) + (a.directives.empty() ? 0 : 1));
                   w.text("m");
                   w.text("a");
                   w.text("i");
                   // A missing index is written as null to keep the pair count fixed, whereas a
                   // reset leaves the key out. Both are read through wire::optional_index.
                   if (a.index)
                     w.u64(a.index->value());
                   else
                     w.null();
                   w.text("o");
                   w.u64(a.offset);
                   if (a.redundancy) {
                     w.text("r");
                     w.i64(*a.redundancy);
                   }
                   if (!a.directives.empty()) {
                     w.text("d");
                     write_directives(w, a.directives);
                   }
                 },
                 [&](const V5NackPayload& n) {
                   const bool t = n.nack_type != V5NackType::Everything;
                   // The fixed pairs are the tag, "i" and "r"; "t" and "d" add one each when
                   // written.
                   w.map(1 + 2 + (t ? 1 : 0) + (n.directives.empty() ? 0 : 1));
                   w.text("m");
                   w.text("n");
                   w.text("i");
                   w.u64(n.index.value());
                   if (t) {
                     w.text("t");
                     w.text("Unsupported");
                   }
                   if (!n.directives.empty()) {
                     w.text("d");
                     write_directives(w, n.directives);
                   }
                   w.text("r");
                   w.text(n.reason.str());
                 },
                 [&](const V5UpdatePayload& u) {
                   w.map(5);
                   w.text("m");
                   w.text("u");
                   w.text("i");
                   w.u64(u.index.value());
                   w.text("o");
                   w.u64(u.offset);
                   w.text("s");
                   w.u64(u.total_size);
                   w.text("d");
                   w.bytes(u.data.view());
                 },
                 [&](const V5UpdateCanceledPayload& c) {
                   w.map(2);
                   w.text("m");
                   w.text("c");
                   w.text("i");
                   w.u64(c.index.value());
                 },
                 [&](const V5ResetPayload& r) {
                   w.map(r.index ? 3 : 2);
                   w.text("m");
                   w.text("r");
                   if (r.index) {
                     w.text("i");
                     w.u64(r.index->value());
                   }
                   w.text("r");
                   w.text(r.reason.str());
                 },
                 [&](const V5DisablePayload& d) {
                   w.map(2);
                   w.text("m");
                   w.text("d");
                   w.text("r");
                   w.text(d.reason.str());
                 },
                 [&](const V5Other&) {
                   // The received tag and fields were not kept, so re-encoding cannot restore
                   // them. "Other" matches no known tag and therefore reads back as V5Other.
                   w.map(1);
                   w.text("m");
                   w.text("Other");
                 },
             },
             v_);
}

std::vector<std::uint8_t> V5Message::to_cbor() const {
  cbor::Writer w;
  write_cbor(w);
  return w.take();
}

// Takes in the whole map before looking at the tag, so "m" need not come first. A missing tag is
// an error, an unknown one is not.
std::expected<V5Message, cbor::Error> V5Message::read_cbor(cbor::Reader& r, const cbor::Item& head) {
  ZELTO_WIRE_TRY(m, MapEntries::read(r, head, "internally tagged enum V5Message"));
  ZELTO_WIRE_TRY(tag_raw, m.get("m"));
  if (!tag_raw) return std::unexpected(cbor::missing_field("m"));
  ZELTO_WIRE_TRY(tag, wire::text(*tag_raw, m.options()));
  if (tag == "a") return read_ack(m);
  if (tag == "n") return read_nack(m);
  if (tag == "u") return read_update(m);
  if (tag == "c") return read_canceled(m);
  if (tag == "r") return read_reset(m);
  if (tag == "d") return read_disable(m);
  // A newer peer's message: whatever else the map holds is not ours to read.
  return V5Message(V5Other{});
}

std::expected<V5Message, cbor::Error> V5Message::from_cbor(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  ZELTO_WIRE_TRY(head, r.next());
  // Empty input has no first item, and the reader reports End.
  if (head.type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(head));
  ZELTO_WIRE_TRY(msg, read_cbor(r, head));
  // Bytes left over after the map make the call fail, even though the message itself was read.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return msg;
}

std::expected<V5Message, cbor::Error> V5Message::from_json(std::string_view json) {
  // The JSON is turned into CBOR first, so both inputs share one set of field rules.
  ZELTO_WIRE_TRY(bytes, wire::json_to_cbor(json));
  ZELTO_WIRE_TRY(msg, from_cbor(bytes));
  // The transcoded buffer ends here: a chunk must not stay a view into it.
  if (auto* u = std::get_if<V5UpdatePayload>(&msg.v_)) u->data = u->data.to_owned();
  return msg;
}

void cbor_encode(cbor::Writer& w, const V5Message& m) { m.write_cbor(w); }

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, V5Message& out) {
  auto m = V5Message::read_cbor(r, head);
  if (!m) return std::unexpected(std::move(m.error()));
  // Assigned after the error check, so out keeps its old value when decoding fails.
  out = std::move(*m);
  return {};
}

}  // namespace zelto::sync_docs::message
