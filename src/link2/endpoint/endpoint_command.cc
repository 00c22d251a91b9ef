#include "link2/endpoint/endpoint_command.h"

namespace zelto::link2::endpoint {

std::string target_debug(const ConnectTarget& target) {
  if (const auto* c = std::get_if<ClientTarget>(&target)) return "Client(" + c->peer.to_string() + ")";
  return "Link(" + std::get<LinkTarget>(target).pair.debug() + ")";
}

}  // namespace zelto::link2::endpoint
