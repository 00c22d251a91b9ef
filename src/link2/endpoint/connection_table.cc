/*
 * Maintains two indexes that must agree: contexts by handle, and handles by address pair. Each
 * context lists the pairs it is registered under, which lets a removal clean the second index
 * without scanning it. A pair is added to both sides together, and its entry is erased with its
 * last handle.
 */
#include "link2/endpoint/connection_table.h"

#include <algorithm>

namespace zelto::link2::endpoint {

void ConnectionTable::register_connection(quic::ConnectionHandle handle, ConnectionContext context,
                                          std::optional<transports::InterfaceAddressPair> identifier) {
  // Removing first also takes the old context's pairs out of the address index; overwriting the
  // entry alone would leave them naming this handle.
  if (auto old = remove(handle)) old.reset();
  if (identifier) context.identifiers = {*identifier};
  else context.identifiers.clear();
  connections_.insert_or_assign(handle, std::move(context));
  if (identifier) identifiers_[*identifier].push_back(handle);
}

bool ConnectionTable::add_identifier(quic::ConnectionHandle handle, const transports::InterfaceAddressPair& pair) {
  auto it = connections_.find(handle);
  if (it == connections_.end()) return false;
  auto& ids = it->second.identifiers;
  if (std::find(ids.begin(), ids.end(), pair) != ids.end()) return true;
  ids.push_back(pair);
  identifiers_[pair].push_back(handle);
  return true;
}

std::optional<ConnectionContext> ConnectionTable::remove(quic::ConnectionHandle handle) {
  auto it = connections_.find(handle);
  if (it == connections_.end()) return std::nullopt;
  auto context = std::move(it->second);
  connections_.erase(it);
  for (const auto& pair : context.identifiers) {
    auto entry = identifiers_.find(pair);
    if (entry == identifiers_.end()) continue;
    auto& list = entry->second;
    // The last handle fills the gap, so order is not kept: removing 4 from [4, 7, 9] leaves [9,
    // 7], and first_handle then returns 9.
    if (auto pos = std::find(list.begin(), list.end(), handle); pos != list.end()) {
      *pos = list.back();
      list.pop_back();
    }
    if (list.empty()) identifiers_.erase(entry);
  }
  return context;
}

// The pointer stays valid until this handle is removed, because std::map does not move its nodes.
ConnectionContext* ConnectionTable::find(quic::ConnectionHandle handle) {
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : &it->second;
}

std::optional<quic::ConnectionHandle> ConnectionTable::first_handle(const transports::InterfaceAddressPair& pair) const {
  auto it = identifiers_.find(pair);
  if (it == identifiers_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

const std::vector<quic::ConnectionHandle>* ConnectionTable::handles_for(
    const transports::InterfaceAddressPair& pair) const {
  auto it = identifiers_.find(pair);
  return it == identifiers_.end() ? nullptr : &it->second;
}

std::vector<quic::ConnectionHandle> ConnectionTable::handles() const {
  std::vector<quic::ConnectionHandle> out;
  out.reserve(connections_.size());
  for (const auto& [h, _] : connections_) out.push_back(h);
  return out;
}

}  // namespace zelto::link2::endpoint
