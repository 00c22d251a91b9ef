#pragma once
// A stored container read where it lies, for a scan that decides whether it wants a row before it
// pays for the row: Document::from_tlv reads the same bytes with every check, into a document of
// its own.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "crdt/document/document.h"
#include "crdt/error.h"
#include "tlv/envelope.h"

namespace zelto::crdt::document {

class DocumentAccess {
 public:
  // The document of a stored row (the bytes of its envelope) at version `target` whose member is
  // slim, read where it lies: the member borrows `row`, so the document must neither outlive it
  // nor be kept. With `digest_checked` the container's digest is checked first, for a reader
  // whose answer outlives the read (an index build writes postings from it); without, it is not,
  // for a scan that checks the rows it keeps. None for every other row (another form or version,
  // a container from_tlv would refuse, a digest that fails): the caller reads that one with
  // from_tlv, which reports what is wrong. The document is made in `into` (empty before): each move
  // of a document copies its holder, and every row a read hands on is read here.
  static bool slim_row_in_place(std::span<const std::uint8_t> row, CRDTVersion target, bool digest_checked,
                                std::optional<Document>& into);

 private:
  static bool slim_in_place(const tlv::RawTLV& tlv, CRDTVersion target, bool checked, std::optional<Document>& into);
};

}  // namespace zelto::crdt::document
