#include "core/device_info.h"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "configuration/store.h"
#include "jsonstr_validator/jsonstr_validator.h"
#include "logging/log.h"
#include "peer/composition/peer.h"
#include "transports/announce/announce.h"
#include "types/value/value_json.h"

namespace zelto::core::device_info {

namespace {

constexpr std::string_view kDeviceInfoTarget = "zelto_core::device_info";

std::string_view scope_name(types::SyncScope scope) {
  switch (scope) {
    case types::SyncScope::AllPeers: return "AllPeers";
    case types::SyncScope::LocalPeerOnly: return "LocalPeerOnly";
    case types::SyncScope::LumePeersOnly: return "LumePeersOnly";
    case types::SyncScope::GromPeerOnly: return "GromPeerOnly";
  }
  return "AllPeers";
}

}  // namespace

bool is_enabled(const ZeltoCore& core) { return core.lume_peer_info_is_enabled(); }

void set_enabled(const ZeltoCore& core, bool enabled) { core.set_lume_peer_info_is_enabled(enabled); }

runtime::Task<std::string> metadata_json(const ZeltoCore& core) {
  auto metadata = co_await core.get_lume_peer_info_metadata();
  if (!metadata) co_return std::string("{}");
  co_return types::to_json_string(types::Value::object(std::move(*metadata)));
}

runtime::Task<std::expected<void, MetadataError>> set_metadata_json(const ZeltoCore& core, std::string text) {
  if (text.size() > kMaxMetadataBytes) {
    co_return std::unexpected(MetadataError{MetadataRefusal::TooLarge,
                                            "metadata size " + std::to_string(text.size()) + " exceeds max of " +
                                                std::to_string(kMaxMetadataBytes) + " bytes"});
  }
  if (auto valid = jsonstr_validator::depth_validation(std::string_view(text), kMaxMetadataDepth); !valid) {
    std::string message = "failed metadata validation: " + valid.error().message();
    ZLOG_DEBUG(kDeviceInfoTarget, message);
    co_return std::unexpected(MetadataError{MetadataRefusal::Invalid, std::move(message)});
  }
  // The parser's own bound is lower than the validator's; the validator's is the one in force.
  boost::json::parse_options options;
  options.max_depth = kMaxMetadataDepth + 1;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec, {}, options);
  if (ec || !parsed.is_object()) {
    const std::string why = ec ? ec.message() : std::string("not a JSON object");
    co_return std::unexpected(MetadataError{MetadataRefusal::NotAnObject, "invalid JSON object: " + why});
  }
  auto value = types::from_json_value(parsed);
  co_await core.set_lume_peer_info_metadata(value.object_ref());
  co_return std::expected<void, MetadataError>{};
}

LumePeerInfoSyncScope reported_scope(types::SyncScope scope) {
  LumePeerInfoSyncScope reported = LumePeerInfoSyncScope::GromPeerOnly;
  switch (scope) {
    case types::SyncScope::LocalPeerOnly: return LumePeerInfoSyncScope::LocalPeerOnly;
    case types::SyncScope::GromPeerOnly: return LumePeerInfoSyncScope::GromPeerOnly;
    case types::SyncScope::LumePeersOnly: reported = LumePeerInfoSyncScope::LocalPeerOnly; break;
    case types::SyncScope::AllPeers: reported = LumePeerInfoSyncScope::GromPeerOnly; break;
  }
  ZLOG_WARN(kDeviceInfoTarget, std::string(scope_name(scope)) + " for lume peer info collection should not be possible. Using " +
                         (reported == LumePeerInfoSyncScope::LocalPeerOnly ? "LocalPeerOnly" : "GromPeerOnly"));
  return reported;
}

std::expected<LumePeerInfoSyncScope, shutdown::UntilShutdownError> sync_scope(const ZeltoCore& core) {
  auto store = core.store("get lume peer info sync scope");
  if (!store) return std::unexpected(std::move(store.error()));
  // Later pairs win, as when the scopes are collected into a map.
  std::optional<types::SyncScope> found;
  for (auto& entry : (*store)->sync_scopes().get().into_iter()) {
    if (entry.first == kLumePeerInfoCollection) found = entry.second;
  }
  if (!found) return LumePeerInfoSyncScope::LocalPeerOnly;
  return reported_scope(*found);
}

std::expected<void, shutdown::UntilShutdownError> set_sync_scope(const ZeltoCore& core, LumePeerInfoSyncScope scope) {
  auto store = core.store("set lume peer info sync scope");
  if (!store) return std::unexpected(std::move(store.error()));
  (*store)->set_sync_scope(std::string(kLumePeerInfoCollection), scope == LumePeerInfoSyncScope::LocalPeerOnly
                                                                       ? types::SyncScope::LocalPeerOnly
                                                                       : types::SyncScope::GromPeerOnly);
  return {};
}

std::string device_name_cut(std::string_view name) {
  return std::string(transports::truncate(name, kDeviceNameBytes));
}

runtime::Task<std::string> set_device_name(const ZeltoCore& core, std::string name) {
  std::string stored = device_name_cut(name);
  auto peer = co_await core.peer();
  if (peer) co_await peer->set_device_name(stored);
  co_return stored;
}

std::expected<std::vector<std::uint8_t>, fs::Error> disk_usage(const ZeltoCore& core, fs::FsComponent component) {
  const auto& monitor = core.disk_usage_monitor();
  if (!monitor) return std::unexpected(fs::Error::MonitoringStopped);
  auto tree = monitor->immediate_fs_repr(component);
  if (!tree) return std::unexpected(tree.error());
  return fs::to_cbor(*tree);
}

std::expected<std::shared_ptr<fs::DiskUsageMonitor::Receiver>, fs::Error> monitor_disk_usage(
    const ZeltoCore& core, fs::FsComponent component, fs::DiskUsageMonitor::Receiver report) {
  const auto& monitor = core.disk_usage_monitor();
  if (!monitor) return std::unexpected(fs::Error::MonitoringStopped);
  return monitor->monitor_path(component, std::make_shared<fs::DiskUsageMonitor::Receiver>(std::move(report)));
}

}  // namespace zelto::core::device_info
