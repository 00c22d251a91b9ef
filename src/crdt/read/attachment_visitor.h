#pragma once
// Receives the attachment references of a document as a walk finds them (decoded or archived).
#include <cstdint>
#include <span>

namespace zelto::crdt {

class AttachmentVisitor {
 public:
  virtual ~AttachmentVisitor() = default;
  // One attachment handle: its id bytes and its length.
  virtual void visit(std::span<const std::uint8_t> id, std::uint64_t len) = 0;
};

}  // namespace zelto::crdt
