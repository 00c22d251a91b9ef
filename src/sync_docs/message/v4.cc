/*
 * Converts native session payloads to their version-4 forms and back, and moves the fields of
 * those forms to and from a CBOR map that the caller handles. Sending converts first and then
 * calls write_fields; receiving calls from_entries first, which checks presence and type, and then
 * converts back, which is where the rules between fields are applied. Directives make the
 * conversion fail, while a Nack or reset reason is dropped and replaced by kOldProtocolReason on
 * the receiving side.
 */
#include "sync_docs/message/v4.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/message/wire_try.h"

namespace zelto::sync_docs::message {

namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::message";
}  // namespace

V4UpdatePayload V4UpdatePayload::from_native(const UpdatePayload& p) {
  return V4UpdatePayload{p.index(), p.offset(), p.total_size(), p.data().to_owned()};
}

// Rvalue-only because the chunk is moved out, which leaves the payload spent. Fields that
// from_entries accepted one by one can still be refused here, since try_new looks at them
// together.
std::expected<UpdatePayload, InvalidPayload> V4UpdatePayload::try_into_native() && {
  return UpdatePayload::try_new(index, offset, total_size, std::move(data));
}

// The number of pairs must stay equal to field_count(), which the envelope uses to size the map
// before this runs.
void V4UpdatePayload::write_fields(cbor::Writer& w) const {
  w.text("i");
  w.u64(index.value());
  w.text("o");
  w.u64(offset);
  w.text("s");
  w.u64(total_size);
  w.text("d");
  w.bytes(data.view());
}

std::expected<V4UpdatePayload, cbor::Error> V4UpdatePayload::from_entries(const MapEntries& m) {
  ZELTO_WIRE_TRY(i, m.require("i"));
  ZELTO_WIRE_TRY(index, wire::u64(i, m.options()));
  ZELTO_WIRE_TRY(o, m.require("o"));
  ZELTO_WIRE_TRY(offset, wire::u64(o, m.options()));
  ZELTO_WIRE_TRY(s, m.require("s"));
  ZELTO_WIRE_TRY(total, wire::u64(s, m.options()));
  ZELTO_WIRE_TRY(d, m.require("d"));
  ZELTO_WIRE_TRY(data, wire::chunk(d, m.options()));
  return V4UpdatePayload{UpdateFileIndex(index), offset, total, std::move(data)};
}

std::expected<V4ProgressPayload, V4ConversionError> V4ProgressPayload::try_from_native(const ProgressPayload& p) {
  // Tested before the decision is looked at, so Acks and Nacks with directives are both refused
  // rather than sent without them.
  if (!p.directives.empty()) return std::unexpected(V4ConversionError::DirectivesUnsupported);
  if (const auto* a = std::get_if<AckPayload>(&p.decision)) {
    std::optional<std::int8_t> code;
    // to_code may give none, and then "r" is left out. A ratio of 0.5 scales to 23.5, rounds to 24
    // and travels as code 0.
    if (a->redundancy) code = a->redundancy->to_code();
    return V4ProgressPayload{a->index, a->offset, {}, code};
  }
  const auto& n = std::get<NackPayload>(p.decision);
  return V4ProgressPayload{n.index, 0, {V4ProgressTag::Nack}, std::nullopt};
}

std::expected<ProgressPayload, InvalidPayload> V4ProgressPayload::try_into_native() const {
  std::optional<LossyRatio> ratio;
  // A code outside -24 to 23 yields no ratio instead of an error, so the Ack still goes through.
  if (redundancy) ratio = LossyRatio::from_code(*redundancy);
  bool nack = false;
  // One "n" anywhere in the list is enough. Other tags are ignored: {Other} with offset 10 is
  // still an Ack.
  for (auto t : tags) nack = nack || t == V4ProgressTag::Nack;
  if (!nack) return ProgressPayload{AckPayload{index, offset, ratio}, {}};
  if (offset != 0) return std::unexpected(InvalidPayload{"progress", "offset != 0"});
  // Must come before *index is read below.
  if (!index) return std::unexpected(InvalidPayload{"progress", "Nack with no index"});
  if (ratio) ZLOG_TRACE(kTarget, "dropping received redundancy for nack: " + ratio->debug());
  return ProgressPayload{NackPayload{*index, NackType::Everything, LimitedText(kOldProtocolReason)}, {}};
}

void V4ProgressPayload::write_fields(cbor::Writer& w) const {
  w.text("i");
  if (index)
    w.u64(index->value());
  else
    w.null();
  w.text("o");
  w.u64(offset);
  if (!tags.empty()) {
    w.text("t");
    w.array(tags.size());
    for (auto t : tags) w.text(t == V4ProgressTag::Nack ? "n" : "Other");
  }
  if (redundancy) {
    w.text("r");
    w.i64(*redundancy);
  }
}

std::expected<V4ProgressPayload, cbor::Error> V4ProgressPayload::from_entries(const MapEntries& m) {
  V4ProgressPayload p;
  ZELTO_WIRE_TRY(index, wire::optional_index(m, "i"));
  p.index = index;
  ZELTO_WIRE_TRY(o, m.require("o"));
  ZELTO_WIRE_TRY(offset, wire::u64(o, m.options()));
  p.offset = offset;
  ZELTO_WIRE_TRY(t, m.get("t"));
  if (t) {
    std::vector<std::string> names;
    cbor::Reader r(*t, m.options());
    if (auto d = cbor::decode(r, names); !d) return std::unexpected(std::move(d.error()));
    // Unknown names are kept as Other, not skipped, so the list stays non-empty and "t" is written
    // again on re-encoding.
    for (const auto& n : names) p.tags.push_back(n == "n" ? V4ProgressTag::Nack : V4ProgressTag::Other);
  }
  ZELTO_WIRE_TRY(redundancy, wire::optional_i8(m, "r"));
  p.redundancy = redundancy;
  return p;
}

// An initial index does not stop the reset from being sent; it is logged and left behind.
V4ResetPayload V4ResetPayload::from_native(const ResetPayload& p) {
  if (p.initial_index)
    ZLOG_WARN(kTarget, fmt::format("Attempted to send an initial index in a V4 replication reset message: {}",
                                   p.initial_index->value()));
  return V4ResetPayload{};
}

ResetPayload V4ResetPayload::into_native() const { return ResetPayload{std::nullopt, LimitedText(kOldProtocolReason)}; }

void V4DisablePayload::write_fields(cbor::Writer& w) const {
  w.text("r");
  w.text(reason.str());
}

std::expected<V4DisablePayload, cbor::Error> V4DisablePayload::from_entries(const MapEntries& m) {
  ZELTO_WIRE_TRY(r, m.require("r"));
  ZELTO_WIRE_TRY(reason, wire::limited(r, m.options()));
  return V4DisablePayload{std::move(reason)};
}

}  // namespace zelto::sync_docs::message
