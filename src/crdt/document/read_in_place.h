#pragma once
// A stored container read where it lies, for a scan that decides whether it wants a row before it
// pays for the row: Document::from_tlv reads the same bytes with every check, into a document of
// its own.
#include <expected>

#include "crdt/document/document.h"
#include "crdt/error.h"
#include "tlv/envelope.h"

namespace zelto::crdt::document {

class DocumentAccess {
 public:
  // The document of a container whose member is slim, its member borrowing `tlv`'s bytes (the
  // document must not outlive them, nor be kept) and its digest not checked. Any other form, and
  // any container from_tlv would refuse for its shape, is an error.
  static std::expected<Document, Error> read_slim_in_place(const tlv::RawTLV& tlv);
  // The same with the container's digest checked, for a reader whose answer outlives the read
  // (an index build writes postings from it): a mismatch is an error, not logged here; a caller
  // that reports it reads the row again with from_tlv, which logs and names it.
  static std::expected<Document, Error> read_slim_checked_in_place(const tlv::RawTLV& tlv);

 private:
  static std::expected<Document, Error> slim_in_place(const tlv::RawTLV& tlv, bool checked);
};

}  // namespace zelto::crdt::document
