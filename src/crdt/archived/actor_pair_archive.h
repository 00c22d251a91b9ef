#pragma once

// The archive of a document member made from a complete diff, written from borrowed bytes.
// Apart from archived_document.h so that the few writers of such members see it alone.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "crdt/error.h"

namespace zelto::crdt::v5::document {

// The bytes archive_actor_pair writes for {actor, nested}, without an owned copy of `nested`
// first and into a buffer sized for them at once: every document a bulk brings in becomes such a
// member, and its diff's archive is a kilobyte or more.
std::expected<std::vector<std::uint8_t>, Error> archive_actor_pair(const ActorId& actor,
                                                                   std::span<const std::uint8_t> nested);

}  // namespace zelto::crdt::v5::document
