/*
 * Turns the build's error into text by visiting the alternative it holds: message() puts a fixed
 * prefix before the cause's message, and debug() wraps the cause in the alternative's name.
 */
#include "lume_peer_info/error.h"

#include "types/overloaded.h"

namespace zelto::lume_peer_info::publish {

std::string_view Error::name() const {
  static constexpr std::string_view kNames[] = {"PeerIdToDocId", "Store", "SystemInfo"};
  // The names must stay in the order of the Variant's alternatives: index 1 gives "Store".
  return kNames[v_.index()];
}

std::string Error::message() const {
  // There is no catch-all handler, so a new alternative does not compile until it gets one here.
  return std::visit(types::Overloaded{
                        [](const PeerIdToDocId& e) { return "could not convert peer ID string to document ID: " + e.error.to_string(); },
                        [](const Store& e) { return "store error: " + e.error.message(); },
                        [](const SystemInfo& e) { return "error getting system info: " + e.error.message(); },
                    },
                    v_);
}

std::string Error::debug() const {
  const std::string cause = std::visit(types::Overloaded{
                                           [](const PeerIdToDocId& e) { return e.error.debug(); },
                                           [](const Store& e) { return e.error.debug(); },
                                           [](const SystemInfo& e) {
                                             // Built from name and message, which gives nested
                                             // parentheses: SystemInfo(name(message)).
                                             return std::string(e.error.name()) + "(" + e.error.message() + ")";
                                           },
                                       },
                                       v_);
  return std::string(name()) + "(" + cause + ")";
}

}  // namespace zelto::lume_peer_info::publish
