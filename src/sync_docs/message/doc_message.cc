/*
 * Validates an update chunk against its file's declared size and renders messages as text.
 * DocMessage::debug tests which payload is held, renders it and puts kind_name in front; a
 * Progress descends further into its decision and directives. The rendering changes no state, so
 * it can be called at any time.
 */
#include "sync_docs/message/doc_message.h"

#include <fmt/format.h>

namespace zelto::sync_docs::message {

std::expected<UpdatePayload, InvalidPayload> UpdatePayload::try_new(UpdateFileIndex index, std::uint64_t offset,
                                                                    std::uint64_t total_size, ChunkBytes data) {
  // With a total of 100 and an offset of 90, 10 bytes pass and 11 fail; at offset 100 only an
  // empty chunk passes. Without this first check, offset 101 would wrap the remainder below to a
  // huge number.
  if (total_size < offset) return std::unexpected(InvalidPayload{"update", "offset exceeds total size"});
  // offset <= total_size here, so the subtraction cannot wrap, and the sum is never formed.
  if (data.size() > total_size - offset)
    return std::unexpected(InvalidPayload{"update", "data + offset exceeds declared total size"});
  return UpdatePayload(index, offset, total_size, std::move(data));
}

std::string UpdatePayload::debug() const {
  return fmt::format("UpdatePayload {{ index: {}, offset: {}, total_size: {}, chunk_size: {} }}", index_.value(),
                     offset_, total_size_, data_.size());
}

std::string debug(const ProgressDirective& d) {
  if (const auto* s = std::get_if<SendSessionBasis>(&d)) {
    if (!s->marker) return "SendSessionBasis(None)";
    return fmt::format("SendSessionBasis(Some({}))", s->marker->value());
  }
  return fmt::format("ExpectSessionSync({})", std::get<ExpectSessionSync>(d).marker.value());
}

namespace {

std::string debug_index(const std::optional<UpdateFileIndex>& i) {
  return i ? fmt::format("Some({})", i->value()) : std::string("None");
}

// Escapes quotes and backslashes, so a"b becomes "a\"b"; other characters are copied unchanged.
std::string quoted(const LimitedText& t) {
  std::string out = "\"";
  for (char c : t.str()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string debug(const ProgressPayload& p) {
  std::string decision;
  if (const auto* a = std::get_if<AckPayload>(&p.decision)) {
    decision = fmt::format("Ack(AckPayload {{ index: {}, offset: {}, redundancy: {} }})", debug_index(a->index),
                           a->offset, a->redundancy ? "Some(" + a->redundancy->debug() + ")" : std::string("None"));
  } else {
    // The type is printed as a literal because Everything is the sole NackType; a second one must
    // be formatted here.
    const auto& n = std::get<NackPayload>(p.decision);
    decision = fmt::format("Nack(NackPayload {{ index: {}, nack_type: Everything, reason: {} }})", n.index.value(),
                           quoted(n.reason));
  }
  std::string dirs;
  for (const auto& d : p.directives) {
    // Works as a first-item test because no directive renders as empty text.
    if (!dirs.empty()) dirs += ", ";
    dirs += debug(d);
  }
  return fmt::format("ProgressPayload {{ decision: {}, directives: [{}] }}", decision, dirs);
}

std::string_view DocMessage::kind_name() const {
  // Indexed by the variant's position, so the names must keep the order of DocMessage::Variant,
  // and a new alternative needs its name here.
  static constexpr std::string_view kNames[] = {"Progress", "Update", "UpdateCanceled", "Reset", "Disable"};
  return kNames[v_.index()];
}

std::string DocMessage::debug() const {
  std::string payload;
  if (const auto* p = std::get_if<ProgressPayload>(&v_)) {
    // Qualified because the member debug hides the free functions of that name.
    payload = message::debug(*p);
  } else if (const auto* u = std::get_if<UpdatePayload>(&v_)) {
    payload = u->debug();
  } else if (const auto* c = std::get_if<UpdateCanceledPayload>(&v_)) {
    payload = fmt::format("UpdateCanceledPayload {{ index: {} }}", c->index.value());
  } else if (const auto* r = std::get_if<ResetPayload>(&v_)) {
    payload = fmt::format("ResetPayload {{ initial_index: {}, reason: {} }}", debug_index(r->initial_index),
                          quoted(r->reason));
  } else {
    // Only Disable is left here; std::get would throw for an alternative added without its own
    // branch.
    payload = fmt::format("DisablePayload {{ reason: {} }}", quoted(std::get<DisablePayload>(v_).reason));
  }
  return fmt::format("{}({})", kind_name(), payload);
}

std::ostream& operator<<(std::ostream& os, const DocMessage& m) { return os << m.debug(); }

}  // namespace zelto::sync_docs::message
