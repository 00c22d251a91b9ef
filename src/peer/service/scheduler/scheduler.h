// The order in which a unified session asks its machines for the next message to send.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zelto::peer::service::scheduler {

// One byte per machine.
enum class MachineId : std::uint8_t { Docs = 0, Attachments = 1 };

// A preference order: every machine once, the favoured one first.
using Preference = std::span<const MachineId>;

inline constexpr std::array<MachineId, 2> kDocsFirst{MachineId::Docs, MachineId::Attachments};
inline constexpr std::array<MachineId, 2> kAttachmentsFirst{MachineId::Attachments, MachineId::Docs};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // The preference order for the next message; views one of the static orders above.
  virtual Preference next() = 0;
};

}  // namespace zelto::peer::service::scheduler
