/*
 * Gives blob messages and their error kinds their names, wire letters and log text, and detaches a
 * message from the frame it was read from. The name and tag tables are indexed by the variant's
 * position, so they must keep the order of the variant's alternatives.
 */
#include "peer/transfer/message/blob_message.h"

#include <fmt/format.h>

#include "types/overloaded.h"

namespace zelto::peer::transfer::message {

std::string_view to_string(AttachmentErrorKind k) noexcept {
  switch (k) {
    case AttachmentErrorKind::Incomplete: return "Incomplete";
    case AttachmentErrorKind::NotFound: return "NotFound";
    case AttachmentErrorKind::NotAllowed: return "NotAllowed";
    case AttachmentErrorKind::Busy: return "Busy";
  }
  // Reached for a value outside the enumerators, which a cast from an integer can produce.
  return "Unknown";
}

// The letters must agree with the table the codec reads them back with; "?" is not in that table,
// so such a text would be refused on decoding.
std::string_view letter(AttachmentErrorKind k) noexcept {
  switch (k) {
    case AttachmentErrorKind::Incomplete: return "i";
    case AttachmentErrorKind::NotFound: return "f";
    case AttachmentErrorKind::NotAllowed: return "a";
    case AttachmentErrorKind::Busy: return "b";
  }
  return "?";
}

std::string_view BlobMessage::kind_name() const {
  static constexpr std::string_view kNames[] = {"AttachmentGet", "AttachmentChunk", "AttachmentErr",
                                                "AttachmentAvailabilityData", "AttachmentAvailabilityIds"};
  return kNames[v_.index()];
}

std::string_view BlobMessage::tag() const {
  // Case matters: "F" is the encoded filter and "f" the list of ids.
  static constexpr std::string_view kTags[] = {"g", "c", "e", "F", "f"};
  return kTags[v_.index()];
}

std::string BlobMessage::debug() const {
  return std::visit(
      types::Overloaded{
          [](const AttachmentGetPayload& p) {
            std::string ranges;
            // The separator depends on what has been written so far, so (0, 4) and (8, 2) print as
            // "(0, 4), (8, 2)".
            for (const auto& [a, b] : p.ranges) ranges += fmt::format("{}({}, {})", ranges.empty() ? "" : ", ", a, b);
            return fmt::format("AttachmentGet(AttachmentGetPayload {{ id: {}, ranges: [{}] }})", p.id.debug(), ranges);
          },
          [](const AttachmentChunkPayload& p) {
            return fmt::format("AttachmentChunk(AttachmentChunkPayload {{ id: {}, offset: {}, chunk: {} }})",
                               p.id.debug(), p.offset, p.chunk.size());
          },
          [](const AttachmentErrPayload& p) {
            return fmt::format("AttachmentErr(AttachmentErrPayload {{ id: {}, err: {} }})", p.id.debug(),
                               to_string(p.err));
          },
          [](const AttachmentAvailabilityDataPayload& p) {
            return fmt::format("AttachmentAvailabilityData(AttachmentAvailabilityDataPayload {{ data: {} }})",
                               p.data().size());
          },
          [](const AttachmentAvailabilityIdsPayload& p) {
            std::string ids;
            for (const auto& id : p.ids) ids += (ids.empty() ? "" : ", ") + id.debug();
            return fmt::format("AttachmentAvailabilityIds(AttachmentAvailabilityIdsPayload {{ ids: [{}] }})", ids);
          },
      },
      v_);
}

BlobMessage BlobMessage::to_owned() const {
  // The chunk is the one payload field that can be a borrowed view. A chunk sharing a buffer keeps
  // that buffer alive and needs no copy here.
  if (const auto* c = get_if<AttachmentChunkPayload>(); c && c->chunk.is_borrowed()) {
    return BlobMessage(AttachmentChunkPayload{c->id, c->offset, c->chunk.to_owned()});
  }
  return *this;
}

std::ostream& operator<<(std::ostream& os, const BlobMessage& m) { return os << m.debug(); }
std::ostream& operator<<(std::ostream& os, AttachmentErrorKind k) { return os << to_string(k); }

}  // namespace zelto::peer::transfer::message
