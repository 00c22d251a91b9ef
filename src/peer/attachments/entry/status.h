#pragma once
// What is known about one attachment: the answer to a status request and the event a host's fetch
// callback hears.
#include <cstdint>
#include <variant>

#include "peer/attachments/entry/entry.h"

namespace zelto::peer::attachments {

struct AttachmentStatus {
  // The attachment is complete; the handle keeps it readable while the status is held.
  struct Completed {
    AttachmentHandle handle;
  };
  // Known but incomplete.
  struct Progress {
    std::uint64_t held = 0;
    std::uint64_t len = 0;
  };
  // Gone, or no document references it.
  struct Deleted {};

  std::variant<Completed, Progress, Deleted> value;

  static AttachmentStatus completed(AttachmentHandle handle) { return {Completed{std::move(handle)}}; }
  static AttachmentStatus progress(std::uint64_t held, std::uint64_t len) { return {Progress{held, len}}; }
  static AttachmentStatus deleted() { return {Deleted{}}; }

  const Completed* as_completed() const noexcept { return std::get_if<Completed>(&value); }
  const Progress* as_progress() const noexcept { return std::get_if<Progress>(&value); }
  bool is_deleted() const noexcept { return std::holds_alternative<Deleted>(value); }
};

}  // namespace zelto::peer::attachments
