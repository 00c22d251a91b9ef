// The stored forms under testdata/: how each kind of file is read and the text it is compared
// with. Shared by the generator (which writes the bytes once) and the read-back test.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zelto::testdata {

// The folders of testdata/, one per kind of stored bytes.
inline constexpr std::string_view kKinds[] = {
    "document_tlv",     // a stored document: container (slim or archived member) or older single TLV
    "diff_tlv",         // a diff as peers send it: container or single TLV
    "diff_record",      // a sync record's diff field: one CBOR byte string holding the diff TLV
    "slim_document",    // a bare slim document record (CBOR)
    "slim_diff",        // a bare slim diff record (CBOR)
    "archived_document",
    "archived_diff",
    "legacy_document_cbor",
    "legacy_document_json",
    "legacy_diff_cbor",
    "legacy_diff_json",
};

// What reading the bytes as `kind` gives, as text: the decoded content's debug text and views,
// or the error. Deterministic for a given build of the readers.
std::string describe(std::string_view kind, std::span<const std::uint8_t> bytes);

}  // namespace zelto::testdata
