/*
 * Asks a peer one remote query over a channel of its own and turns each way of getting no response
 * into a text for the caller.
 */
#include "peer/remote_query/requester.h"

#include <utility>

namespace zelto::peer::remote_query {

// `repo` is held by reference, so it must stay alive while the task runs; the peer key and the
// bytes belong to the task.
runtime::Task<std::expected<ServiceResponse, std::string>> query_peer_with(channels::ChannelRepo& repo,
                                                                           base::PeerPubkey peer,
                                                                           std::vector<std::uint8_t> request) {
  auto channel = co_await repo.open_channel(channels::kRemoteQueryServiceId, std::move(peer));
  if (!channel) co_return std::unexpected("the channel did not open: " + channel.error().debug());
  channels::SharedBytes payload(std::move(request));
  auto sent = co_await channel->send(std::move(payload));
  if (!sent) co_return std::unexpected(std::string("the request was not sent"));
  // One response per channel; whatever might follow it is never read.
  auto answer = co_await channel->next();
  if (!answer) co_return std::unexpected(std::string("the channel ended without an answer"));
  // The span points into `answer`, which lives in this coroutine until decoding is done.
  co_return read_response(answer->data.span());
}

runtime::Task<std::expected<ServiceResponse, std::string>> query_peer(channels::ChannelRepo& repo,
                                                                      base::PeerPubkey peer,
                                                                      const ServiceRequest& request) {
  // The request is encoded before the exchange begins, so only its bytes are handed on.
  co_return co_await query_peer_with(repo, std::move(peer), write_request(request));
}

}  // namespace zelto::peer::remote_query
