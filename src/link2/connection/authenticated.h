#pragma once
// The last stage of a link: it owns every data stream of the connection (through a `StreamSet`)
// and turns the connection's QUIC events, the commands of its channel and its expiry pass into
// stream operations, until the link has been idle for a whole pass or its command channel closes.
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "base/peer_pubkey.h"
#include "link2/connection/command.h"
#include "link2/connection/driver.h"
#include "link2/connection/stage.h"
#include "link2/streams/seams.h"
#include "link2/streams/stream_set.h"

namespace zelto::link2::connection {

inline constexpr std::string_view kAuthenticatedStage = "zelto_link2::connection::stages::authenticated::Authenticated";

// The stage's output: the link ended normally.
struct LinkEnded {};

struct AuthenticatedPoll {
  struct Command {
    ConnectionCommand command;
  };
  struct TimerFired {};
  struct ChannelClosed {};
  std::variant<Command, TimerFired, ChannelClosed> kind;
};

class Authenticated final : public Stage<LinkEnded, AuthenticatedPoll> {
 public:
  Authenticated(ConnectionDriver& driver, base::PeerPubkey peer, CommandReceiver commands);
  ~Authenticated() override;

  std::string_view stage_name() const override { return kAuthenticatedStage; }
  runtime::Task<StageResult<LinkEnded>> startup(ConnectionDriver& driver) override;
  runtime::Task<StageResult<LinkEnded>> handle_norvel(const quic::Event& event, ConnectionDriver& driver) override;
  std::optional<AuthenticatedPoll> next_poll(const runtime::Notify& wake) override;
  runtime::Task<StageResult<LinkEnded>> on_polled(AuthenticatedPoll poll, ConnectionDriver& driver) override;

  const streams::StreamSet& streams() const { return *set_; }

 private:
  StageResult<LinkEnded> result(streams::StreamSet::Result r);
  StageResult<LinkEnded> on_command(ConnectionCommand command);
  void publish_counters();
  LinkSnapshot snapshot() const;

  ConnectionDriver& driver_;
  base::PeerPubkey peer_;
  CommandReceiver commands_;
  bool watching_ = false;
  bool channel_closed_ = false;
  std::unique_ptr<streams::StreamConnection> connection_;
  std::unique_ptr<streams::StreamHost> host_;
  std::unique_ptr<streams::StreamSet> set_;
  streams::LinkCounters published_;
};

// Refuses further commands and settles those still queued: a send's handle fails, an opened
// stream closes, a connect's continuation answers by itself.
void settle_queued_commands(CommandReceiver& commands);

// The authenticated stage as the driver's stage runners take it.
runtime::Task<std::expected<void, ConnectionError>> run_authenticated(ConnectionDriver& driver, base::PeerPubkey peer,
                                                                      CommandReceiver commands);

}  // namespace zelto::link2::connection
