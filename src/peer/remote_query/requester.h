// The requesting side of a remote query, as a server-side peer asks a device: a fresh channel of
// the remote-query service to the peer, the one request on it and the one response back. The
// serving peer answers a requester that does not hold the wildcard app identity with a refusal.
#pragma once

#include <expected>
#include <cstdint>
#include <string>
#include <vector>

#include "base/peer_pubkey.h"
#include "channels/repo.h"
#include "peer/remote_query/messages.h"
#include "runtime/task.h"

namespace zelto::peer::remote_query {

// The peer's response, or why none came: the channel did not open, the request could not be
// sent, the channel ended unanswered (the serving peer drops it without an answer when the two
// identities agree on no application) or the answer did not decode. Waits for the channel as
// `ChannelRepo::open_channel` does, then for as long as the channel lives.
runtime::Task<std::expected<ServiceResponse, std::string>> query_peer(channels::ChannelRepo& repo,
                                                                      base::PeerPubkey peer,
                                                                      const ServiceRequest& request);
// The same exchange for a request already in its envelope (a JSON one, say).
runtime::Task<std::expected<ServiceResponse, std::string>> query_peer_with(channels::ChannelRepo& repo,
                                                                           base::PeerPubkey peer,
                                                                           std::vector<std::uint8_t> payload);

}  // namespace zelto::peer::remote_query
