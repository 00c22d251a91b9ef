#pragma once
// The two parties of a session and the five subscription priority tiers that the per-document
// records of a session (summaries, invalidated ids, id subscriptions, scan marks) are kept by.
//
// Tiers are always walked in one order: system (399), 400, 600, 800, 900. A user level other than
// those four, read back from storage or from a peer, counts as 600.
//
// The priority's stored form is the subscription priority's wire form: the text "s" for the
// system tier, the one-entry map {"u": level} for a user level. Inside a metadata path those
// bytes sort system first ("s" is a text head 0x61, a map head 0xA1 sorts after it), then the
// user levels ascending.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cbor/error.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "sync_docs/metadata/database/cache_types.h"
#include "types/ids/priority.h"

namespace zelto::sync_docs::metadata {

using types::Priority;

// "l" for Local, "r" for Remote: the record key of a party's summary.
std::string_view party_key(Party party) noexcept;
// "Local", "Remote".
std::string_view party_name(Party party) noexcept;

// The five tiers in tier order (kPriorityTiers as priorities).
inline constexpr std::array<Priority, 5> kTiers{Priority{Priority::kSystem}, Priority{Priority::kHigh},
                                                Priority{Priority::kNormal}, Priority{Priority::kLow},
                                                Priority{Priority::kBulk}};

// The tier's bit in a one-byte tier mask: system 0x01, 400 0x02, 600 0x04, 800 0x08, 900 0x10.
std::optional<std::uint8_t> tier_bit(Priority priority) noexcept;
// A level read from storage or a peer: 399 and the four user levels keep their code, anything
// else becomes 600.
Priority normalise_tier(Priority priority) noexcept;
// "system" for 399, else the number.
std::string priority_label(Priority priority);

// The stored form of a priority is the subscription priority's wire form (PriorityDto):
// "s" or {"u": code}.
void write_priority_dto(cbor::Writer& w, Priority priority);
std::vector<std::uint8_t> priority_dto_bytes(Priority priority);
// Reads one priority in its stored form whose head `head` was just read; the level is kept as
// written (callers normalise).
std::expected<Priority, cbor::Error> read_priority_dto(cbor::Reader& r, const cbor::Item& head);
// Exactly one priority in its stored form, nothing after it; normalised to a tier.
std::expected<Priority, cbor::Error> priority_tier_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zelto::sync_docs::metadata
