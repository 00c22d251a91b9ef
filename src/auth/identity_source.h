// Who the local peer is, for the parts of an instance that label what they write or log with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "types/ids/peer_id.h"

namespace zelto::auth::identity_source {

class IdentitySourceIfc {
 public:
  virtual ~IdentitySourceIfc() = default;
  // The local peer's id (its public key).
  virtual const types::PeerId& peer_id() const = 0;
  virtual const std::string& app_id() const = 0;
};

// The registered identity source of an instance (a shared handle).
class IdentitySource {
 public:
  static constexpr std::string_view kServiceName = "zelto_auth::identity_source::IdentitySource";

  explicit IdentitySource(std::shared_ptr<const IdentitySourceIfc> source) : source_(std::move(source)) {}
  const IdentitySourceIfc& operator*() const noexcept { return *source_; }
  const IdentitySourceIfc* operator->() const noexcept { return source_.get(); }
  // Nothing of its own to stop; the client behind it is shut down by its owner.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  std::shared_ptr<const IdentitySourceIfc> source_;
};

}  // namespace zelto::auth::identity_source
