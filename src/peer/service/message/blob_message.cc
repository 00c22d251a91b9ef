/*
 * Gives attachment-transfer messages their readable names and log text, and lets a payload's bytes
 * be taken out of shared storage. debug renders whichever alternative the message holds, and the
 * stream operator prints the same text.
 */
#include "peer/service/message/blob_message.h"

#include <fmt/format.h>

#include "types/overloaded.h"

namespace zelto::peer::service::message {

std::string_view to_string(AttachmentErrKind k) noexcept {
  switch (k) {
    case AttachmentErrKind::Incomplete: return "Incomplete";
    case AttachmentErrKind::NotFound: return "NotFound";
    case AttachmentErrKind::NotAllowed: return "NotAllowed";
    case AttachmentErrKind::Busy: return "Busy";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer.
  return "Unknown";
}

std::vector<std::uint8_t> AttachmentAvailabilityDataPayload::into_bytes() && {
  // The sole owner can hand over the buffer without copying. A fresh empty vector takes its place,
  // so data_ still points to a valid vector. With other owners the bytes are copied, as they must
  // keep seeing them.
  if (data_.use_count() == 1) {
    auto out = std::move(*data_);
    data_ = std::make_shared<std::vector<std::uint8_t>>();
    return out;
  }
  return *data_;
}

std::string_view BlobMessage::kind_name() const {
  // Indexed by the variant's position, so the names must stay in the order of its alternatives,
  // one for each; a missing name would mean a read past the end.
  static constexpr std::string_view kNames[] = {"AttachmentGet", "AttachmentChunk", "AttachmentErr",
                                                "AttachmentAvailabilityFilter", "AttachmentAvailability"};
  return kNames[v_.index()];
}

std::string BlobMessage::debug() const {
  return std::visit(
      types::Overloaded{
          [](const AttachmentGetPayload& p) {
            std::string ranges;
            // The separator depends on whether text is already there: (0, 4) and (8, 12) give "(0,
            // 4), (8, 12)", and no ranges give "[]".
            for (const auto& [a, b] : p.ranges) ranges += fmt::format("{}({}, {})", ranges.empty() ? "" : ", ", a, b);
            return fmt::format("AttachmentGet {{ id: {}, ranges: [{}] }}", p.id.debug(), ranges);
          },
          [](const AttachmentChunkPayload& p) {
            // Only the size of the data is printed, which keeps log lines short however large the
            // chunk is.
            return fmt::format("AttachmentChunk {{ id: {}, offset: {}, len: {} }}", p.id.debug(), p.offset,
                               p.bytes.size());
          },
          [](const AttachmentErrPayload& p) {
            return fmt::format("AttachmentErr {{ id: {}, kind: {} }}", p.id.debug(), to_string(p.kind));
          },
          [](const AttachmentAvailabilityDataPayload& p) {
            return fmt::format("AttachmentAvailabilityFilter {{ len: {} }}", p.data().size());
          },
          [](const AttachmentAvailabilityIdsPayload& p) {
            std::string ids;
            for (const auto& id : p.ids) ids += (ids.empty() ? "" : ", ") + id.debug();
            return fmt::format("AttachmentAvailability {{ ids: [{}] }}", ids);
          },
      },
      v_);
}

std::ostream& operator<<(std::ostream& os, const BlobMessage& m) { return os << m.debug(); }

}  // namespace zelto::peer::service::message
