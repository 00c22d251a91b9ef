// What the connections of an instance tell its host about their conditions: a service of the
// instance's registry through which a connection manager reports a condition without holding a
// sender of its own. The transport subsystem points it at its condition queue when it starts.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "transports/model/ids.h"

namespace zelto::transports {

// A peer as its certificate names it: the SHA-256 digest of the certificate's public key.
using CertificateKeyDigest = std::array<std::uint8_t, 32>;

class ConditionReports {
 public:
  static constexpr std::string_view kServiceName = "zelto_transports::ConditionReports";
  // How many refused peers are remembered; the oldest is forgotten (and would be reported
  // again) past it.
  static constexpr std::size_t kRememberedRefusals = 1024;

  using Sink = std::function<void(std::uint32_t source, TransportCondition condition)>;

  ConditionReports();

  // Where reports go from now on; nothing is sent before, and nothing after shutdown.
  void set_sink(Sink sink) const;
  void report(std::uint32_t source, TransportCondition condition) const;
  // `CannotEstablishConnection` the first time this instance refuses the certificate of the peer
  // it names, and nothing at every later refusal of the same peer: a peer that keeps dialling, or
  // is dialled again, is one peer to the host. True when it reported.
  bool report_refused_certificate(std::uint32_t source, const CertificateKeyDigest& peer) const;

  // Drops the sink.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  struct State {
    std::mutex mutex;
    Sink sink;
    bool shut_down = false;
    std::set<CertificateKeyDigest> refused;
    std::deque<CertificateKeyDigest> order;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zelto::transports
