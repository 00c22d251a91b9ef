// The routing sessions' data-stream endpoint over the hosts' one (the QUIC bus): bound topics,
// candidates, open streams and connects in the sessions' terms.
#pragma once

#include <memory>

#include "link2/host/datastreams.h"
#include "peer/network/service/datastreams.h"

namespace zelto::peer::network::service {

// Opens a host stream candidate in the sessions' terms: its messages go to `inbox`, which ends
// when the stream closes. Nothing when the candidate was opened before.
std::unique_ptr<StreamSender> open_stream_candidate(link2::host::IStreamCandidate& candidate, StreamInbox inbox);

class BusDatastreams final : public DataStreamEndpoint {
 public:
  // `open_timeout_ms` bounds each connect's open.
  explicit BusDatastreams(std::shared_ptr<link2::host::IEndpoint> endpoint, std::uint32_t open_timeout_ms = 10'000)
      : endpoint_(std::move(endpoint)), open_timeout_ms_(open_timeout_ms) {}

  std::expected<std::unique_ptr<TopicBinding>, DatastreamError> bind_exact(std::string_view topic,
                                                                           StreamAcceptor acceptor) override;
  runtime::Task<std::expected<std::unique_ptr<StreamSender>, DatastreamError>> connect(base::PeerPubkey peer,
                                                                                       std::string topic,
                                                                                       StreamInbox inbox) override;

 private:
  std::shared_ptr<link2::host::IEndpoint> endpoint_;
  std::uint32_t open_timeout_ms_;
};

}  // namespace zelto::peer::network::service
