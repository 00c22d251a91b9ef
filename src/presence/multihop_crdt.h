// Writing the local peer's own record into its stored document in `__presence`: each field as a
// last-writer-wins register, written only when the stored value differs, so an unchanged field
// costs no operation; the time is always written, so every write reaches the subscribers.
#pragma once

#include <expected>

#include "crdt/document/document.h"
#include "presence/multihop_record.h"
#include "types/ids/document_id.h"

namespace zelto::presence {

// The document id of a peer: its key's bytes as a binary value.
types::DocumentId multihop_doc_id(const base::PeerPubkey& key);

// The first failing write or removal ends it with CRDTError; earlier writes stay.
std::expected<void, Error> update_crdt(const MultihopPeerV3& update, crdt::document::Document& doc);

}  // namespace zelto::presence
