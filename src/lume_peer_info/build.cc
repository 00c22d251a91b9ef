/*
 * Reads what this peer has recorded about itself from the system info store and shapes it into one
 * document value. The work has two stages: gather_lume_peer_info awaits the reads one after
 * another into a Gathered, and assemble_lume_peer_info turns that into the document without
 * further reads. build_lume_peer_info chains them and passes a failed read on as its own error. An
 * absent entry is no failure: it stays an empty optional and appears as null. Nearly all top-level
 * members are wrapped as typed registers or maps of registers, so a new member needs the same
 * wrapping.
 */
#include "lume_peer_info/build.h"

#include <chrono>
#include <limits>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "lume_peer_info/namespaces.h"
#include "types/value/value_json.h"

namespace zelto::lume_peer_info::publish {

namespace {

using system_info::Folder;
using system_info::IndexedFolder;
using types::Value;
using namespace namespaces;

// A function-local static is built on the first call and then shared. It also outlives the
// coroutine that hands out a reference to it, so the reference stays valid while a read is
// suspended.
const IndexedFolder<std::uint64_t>& collection_num_docs() {
  static const IndexedFolder<std::uint64_t> folder("collection_num_docs");
  return folder;
}
const IndexedFolder<system_info::LocalSubscriptionEntry>& local_subscriptions() {
  static const IndexedFolder<system_info::LocalSubscriptionEntry> folder(system_info::kLocalSubscriptionsFolder);
  return folder;
}
const IndexedFolder<system_info::SyncScopeEntries>& sync_scopes() {
  static const IndexedFolder<system_info::SyncScopeEntries> folder(system_info::kSyncScopesFolder);
  return folder;
}

std::string text_of(Instant at) { return system_info::datetime_text(at); }
// UtcDateTime is unwrapped to its instant, so both overloads give the same text for the same
// moment.
std::string text_of(const UtcDateTime& at) { return system_info::datetime_text(at.at); }

template <class T>
Value or_null(const std::optional<T>& v) {
  // An empty optional becomes an explicit null, so the member keeps its place in the document. The
  // branches below are chosen at compile time by the type held; a type without a branch of its own
  // must be one that Value can be constructed from.
  if (!v) return Value::null();
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return Value::u64(*v);
  } else if constexpr (std::is_same_v<T, UtcDateTime>) {
    return Value(text_of(*v));
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    // The object already holds a document value, so it is returned without conversion.
    return v->value;
  } else {
    return Value(*v);
  }
}

// Wraps a value in an object of two members, the type number under the marker key and the content
// under the value key. The number tells the kinds apart: reg passes 1, map_of passes
// kRwMapTypeNumber.
Value typed(std::uint64_t type, Value inner) {
  Value::Object o;
  o.emplace(std::string(Value::kTypeMarkerKey), Value::u64(type));
  o.emplace(std::string(Value::kTypedValueKey), std::move(inner));
  return Value(std::move(o));
}
Value reg(Value inner) { return typed(1, std::move(inner)); }
// A map of registers, one per member.
Value map_of(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value::Object inner;
  // Elements of an initializer list are const, so each value is copied into its register here and
  // cannot be moved out. Callers therefore pass plain values; one already wrapped by reg would end
  // up wrapped twice.
  for (const auto& [key, value] : members) inner.emplace(std::string(key), reg(value));
  return typed(Value::kRwMapTypeNumber, Value(std::move(inner)));
}

template <class T, class F>
Value array_of(const T& items, F&& convert) {
  // The result keeps the order of the items, and no items give an empty array, not null.
  Value::Array out;
  for (const auto& item : items) out.push_back(convert(item));
  return Value::array(std::move(out));
}

// The first failed read ends the build with its error.
#define ZELTO_READ_INTO(target, read)                                  \
  {                                                                    \
    auto zelto_read_result = co_await (read);                          \
    if (!zelto_read_result) co_return std::unexpected(std::move(zelto_read_result.error())); \
    target = std::move(*zelto_read_result);                            \
  }

// A stored null reads as none, as a missing entry does.
std::optional<std::uint64_t> flatten(std::optional<std::optional<std::uint64_t>> v) {
  // Three inputs become two: no entry and an entry holding null both give none, while an entry
  // holding 7 gives 7. The distinction is lost on purpose of the return type, which has a single
  // empty state.
  return v ? *v : std::nullopt;
}

}  // namespace

Value to_value(const GromPeerConnectionEvent& event) {
  // The two states become fixed words, so a reader of the document sees text instead of an enum
  // number.
  return Value::object({{"event", Value(event.event == GromPeerConnectionEvent::Event::Connected ? "connected" : "disconnected")},
                        {"timestamp", Value(text_of(event.timestamp))}});
}

Value to_value(const TransportConfigRecord& record) {
  // The JSON form redacts the secret keys: this history replicates to other peers.
  auto json = record.cfg.to_json();
  // If the configuration cannot be rendered as JSON, cfg is null but the record and its timestamp
  // stay, so the history keeps its length.
  return Value::object({{"cfg", json ? types::from_json_value(*json) : Value::null()},
                        {"timestamp", Value(text_of(record.timestamp))}});
}

// The registry is taken by value because a coroutine may suspend: the copy lives in its frame,
// where a reference to a caller's object could dangle. Every read must succeed; on the first error
// the partly filled Gathered is dropped and the later reads are not started.
runtime::Task<Result<Gathered>> gather_lume_peer_info(service_registry::ServiceRegistry registry) {
  Gathered g;
  // Taken before the first read, so last_updated_at in the document marks the start of the
  // gathering and no later moment.
  g.started = time::datetime();
  // This shared pointer keeps the store alive across all the suspensions below; the plain
  // reference on the next line owns nothing and depends on it.
  const std::shared_ptr<system_info::SystemInfo> info_ptr = registry.get<system_info::SystemInfo>();
  const system_info::SystemInfo& info = *info_ptr;

  // Each use of the macro opens its own block, so the result name can repeat, and awaits its read
  // before the next begins. The template argument picks the namespace the entry is read from, so
  // the same folder name under another namespace is a different entry.
  ZELTO_READ_INTO(g.sdk_version, (lume_peer_single<Core>(info, Folder<std::string>{"zelto_sdk_version"})));
  ZELTO_READ_INTO(g.sdk_language, (lume_peer_single<Core>(info, Folder<std::string>{"zelto_sdk_language"})));
  ZELTO_READ_INTO(g.sdk_commit, (lume_peer_single<Core>(info, Folder<std::string>{"zelto_sdk_commit"})));
  ZELTO_READ_INTO(g.sdk_platform, (lume_peer_single<Core>(info, Folder<std::string>{"zelto_sdk_platform"})));
  ZELTO_READ_INTO(g.metadata, (lume_peer_single<Core>(info, Folder<JsonObject>{"metadata"})));
  // The extra parentheses around the read are required: the commas between template arguments
  // would otherwise split it into several macro arguments. The stored type and the record type
  // differ here, as each configuration is paired with its timestamp.
  ZELTO_READ_INTO(g.transport_history,
                  (lume_peer_series_n<Core, types::TransportConfig, TransportConfigRecord>(
                      info, Folder<types::TransportConfig>{"transport_config"}, kTransportHistoryLength)));
  ZELTO_READ_INTO(g.disk.device_total, (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_device_total"})));
  ZELTO_READ_INTO(g.disk.device_available, (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_device_available"})));
  ZELTO_READ_INTO(g.disk.total, (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_usage_total"})));
  ZELTO_READ_INTO(g.disk.store, (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_usage_store"})));
  ZELTO_READ_INTO(g.disk.store_db_sql, (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_usage_store_db_sql"})));
  ZELTO_READ_INTO(g.disk.store_db_sql_wal,
                  (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_usage_store_db_sql_wal"})));
  ZELTO_READ_INTO(g.disk.store_db_sql_shm,
                  (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_usage_store_db_sql_shm"})));
  ZELTO_READ_INTO(g.disk.auth, (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_usage_auth"})));
  ZELTO_READ_INTO(g.disk.replication, (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_usage_replication"})));
  ZELTO_READ_INTO(g.disk.attachments, (lume_peer_single<Core>(info, Folder<std::uint64_t>{"fs_usage_attachment"})));
  ZELTO_READ_INTO(g.logs_enabled, (lume_peer_single<Logs>(info, Folder<bool>{"enabled"})));

  ZELTO_READ_INTO(g.minimum_level, (lume_peer_single<Logs>(info, Folder<std::string>{"minimum_level"})));
  ZELTO_READ_INTO(g.last_reap_time, (lume_peer_single<Reaper>(info, Folder<UtcDateTime>{"last_reap_time"})));
  ZELTO_READ_INTO(g.tombstones_reaped, (lume_peer_single<Reaper>(info, Folder<std::uint64_t>{"num_tombstones_reaped"})));
  // The stored values are plain booleans, and the read delivers them as events with a timestamp.
  // The history is limited to kCloudHistoryLength.
  ZELTO_READ_INTO(g.cloud_history, (lume_peer_series_n<Presence, bool, GromPeerConnectionEvent>(
                                       info, Folder<bool>{"is_connected_to_zelto_cloud"}, kCloudHistoryLength)));
  ZELTO_READ_INTO(g.connections_bluetooth,
                  (lume_peer_single<Presence>(info, Folder<std::uint64_t>{"connections_bluetooth"})));
  ZELTO_READ_INTO(g.connections_websocket,
                  (lume_peer_single<Presence>(info, Folder<std::uint64_t>{"connections_websocket"})));
  ZELTO_READ_INTO(g.connections_accesspoint,
                  (lume_peer_single<Presence>(info, Folder<std::uint64_t>{"connections_accesspoint"})));
  ZELTO_READ_INTO(g.connections_p2pwifi, (lume_peer_single<Presence>(info, Folder<std::uint64_t>{"connections_p2pwifi"})));
  ZELTO_READ_INTO(g.device_name, (lume_peer_single<Presence>(info, Folder<std::string>{"device_name"})));
  ZELTO_READ_INTO(g.peer_metadata, (lume_peer_single<Auth>(info, Folder<JsonObject>{"peer_metadata"})));
  ZELTO_READ_INTO(g.identity_service_metadata,
                  (lume_peer_single<Auth>(info, Folder<JsonObject>{"identity_service_metadata"})));
  // One variable serves the three nullable reads below. Each read replaces it, so it has to be
  // flattened into its own field before the next read, or the earlier value is lost.
  std::optional<std::optional<std::uint64_t>> maybe_null;
  ZELTO_READ_INTO(maybe_null, (lume_peer_single<BackendSqlite3>(info, Folder<std::optional<std::uint64_t>>{"auto_vacuum"})));
  g.auto_vacuum = flatten(maybe_null);
  ZELTO_READ_INTO(g.last_reclaim_time, (lume_peer_single<BackendSqlite3>(info, Folder<UtcDateTime>{"last_reclaim_time"})));
  ZELTO_READ_INTO(g.pages_reclaimed,
                  (lume_peer_single<BackendSqlite3>(info, Folder<std::uint64_t>{"pages_reclaimed_total"})));
  ZELTO_READ_INTO(g.reclaim_failures,
                  (lume_peer_single<BackendSqlite3>(info, Folder<std::uint64_t>{"reclaim_failure_count"})));
  ZELTO_READ_INTO(g.last_reclaim_us, (lume_peer_single<BackendSqlite3>(info, Folder<std::uint64_t>{"last_reclaim_us"})));
  ZELTO_READ_INTO(g.total_reclaim_us, (lume_peer_single<BackendSqlite3>(info, Folder<std::uint64_t>{"total_reclaim_us"})));
  ZELTO_READ_INTO(maybe_null,
                  (lume_peer_single<BackendSqlite3>(info, Folder<std::optional<std::uint64_t>>{"reclaimable_bytes"})));
  // This and the page count come from the BackendSqlite3 namespace but go into the disk fields,
  // because the document lists them under device_disk_usage beside the Core sizes.
  g.disk.store_freelist_bytes = flatten(maybe_null);
  ZELTO_READ_INTO(maybe_null,
                  (lume_peer_single<BackendSqlite3>(info, Folder<std::optional<std::uint64_t>>{"db_page_count_bytes"})));
  g.disk.store_page_count_bytes = flatten(maybe_null);

  const std::shared_ptr<configuration::ParameterStore> params = registry.get<configuration::ParameterStore>();
  // Internal collections take a place only when asked for, read anew for every entry.
  const auto keep_collection = [params](const std::string& name, std::uint64_t) {
    // The parameter is asked first, so when it is on, all names pass; when it is off, a name such
    // as __x is left out and x is kept.
    return params->get<bool>("lume_peer_info_collection_stats_include_internal") || !name.starts_with("__");
  };
  // Counted down from the top rather than negated: a count past the signed range, read back
  // from the file, must neither overflow nor rank among the smallest.
  const auto largest_first = [](const std::string&, std::uint64_t n) { return std::numeric_limits<std::uint64_t>::max() - n; };
  const auto keep_all = [](const std::string&, const auto&) { return true; };
  // The limit is read once for this index and passed along as a number, so a parameter change
  // during the read does not affect it, unlike the filter above.
  std::size_t limit = params->get<std::uint64_t>("lume_peer_info_collection_stats_limit");
  // For counts 5 and 9 the sort keys are the maximum less 5 and the maximum less 9; the second is
  // smaller, so the larger collection ranks ahead in ascending key order.
  ZELTO_READ_INTO(g.collections,
                  (lume_peer_indexed<StoreInfo>(info, collection_num_docs(), limit, keep_collection, largest_first)));
  ZELTO_READ_INTO(g.contains_arkv, (lume_peer_single<StoreInfo>(info, Folder<bool>{"store_might_contain_arkv"})));
  limit = params->get<std::uint64_t>("lume_peer_info_local_subscriptions_limit");
  ZELTO_READ_INTO(g.subscriptions,
                  (lume_peer_indexed<Replication>(
                      info, local_subscriptions(), limit, keep_all,
                      [](const std::string&, const system_info::LocalSubscriptionEntry& e) -> const std::string& {
                        // The lambda's declared return type makes this a reference to the entry's
                        // own query, so no string is copied for the sort key. It stays valid only
                        // as long as the entry does.
                        return e.query;
                      })));
  // Unlike the connection and transport histories, this read is given no length, and it yields
  // pairs of text and instant.
  ZELTO_READ_INTO(g.deletions, (lume_peer_series<Zql>(info, Folder<std::string>{"deletions"})));
  // Read again because the variable now holds the subscriptions limit. Sync scopes share the
  // parameter of the collection counts, so changing it affects both lists.
  limit = params->get<std::uint64_t>("lume_peer_info_collection_stats_limit");
  ZELTO_READ_INTO(g.sync_scopes,
                  (lume_peer_indexed<SyncScopes>(info, sync_scopes(), limit, keep_all,
                                                 [](const std::string& name, const auto&) -> const std::string& {
                                                   return name;
                                                 })));
  co_return g;
}

#undef ZELTO_READ_INTO

// Takes the gathered data by value and awaits nothing, so the document depends only on its
// argument and can be built from a hand-made Gathered. Empty optionals turn into nulls, so the
// top-level members are the same for each input.
Value assemble_lume_peer_info(Gathered g) {
  Value::Object doc;
  const auto put = [&doc](std::string_view key, Value v) { doc.emplace(std::string(key), std::move(v)); };
  put("version", reg(Value::u64(kFormatVersion)));
  put("last_updated_at", reg(Value(system_info::datetime_text(g.started))));
  put("zelto_sdk_version", reg(or_null(g.sdk_version)));
  put("zelto_sdk_language", reg(or_null(g.sdk_language)));
  put("zelto_sdk_commit", reg(or_null(g.sdk_commit)));
  put("zelto_sdk_platform", reg(or_null(g.sdk_platform)));
  // The whole history sits in one register as a plain array; its events are not registers of their
  // own.
  put("grom_peer_connection_history",
      reg(array_of(g.cloud_history, [](const GromPeerConnectionEvent& e) { return to_value(e); })));
  put("metadata", reg(or_null(g.metadata)));
  put("device_name", reg(or_null(g.device_name)));
  put("transport_config_change_events",
      reg(array_of(g.transport_history, [](const TransportConfigRecord& r) { return to_value(r); })));
  // Here one register holds all four counts as a plain object, whereas map_of would give each
  // count its own. A transport without a recorded count shows null, which is distinct from a
  // recorded 0.
  put("connections_by_transport", reg(Value::object({{"AccessPoint", or_null(g.connections_accesspoint)},
                                                     {"Bluetooth", or_null(g.connections_bluetooth)},
                                                     {"P2PWiFi", or_null(g.connections_p2pwifi)},
                                                     {"WebSocket", or_null(g.connections_websocket)}})));
  put("peer_metadata", reg(or_null(g.peer_metadata)));
  put("identity_service_metadata", reg(or_null(g.identity_service_metadata)));
  const DiskUsage& d = g.disk;
  // Each size gets its own register. The names on the left belong to the document and differ from
  // the fields: total is published as zelto_total, while device_total keeps its name.
  put("device_disk_usage", map_of({{"device_total", or_null(d.device_total)},
                                   {"device_available", or_null(d.device_available)},
                                   {"zelto_total", or_null(d.total)},
                                   {"zelto_attachments", or_null(d.attachments)},
                                   {"zelto_replication", or_null(d.replication)},
                                   {"zelto_store", or_null(d.store)},
                                   {"zelto_store_db_sql", or_null(d.store_db_sql)},
                                   {"zelto_store_db_sql_wal", or_null(d.store_db_sql_wal)},
                                   {"zelto_store_db_sql_shm", or_null(d.store_db_sql_shm)},
                                   {"zelto_auth", or_null(d.auth)},
                                   {"zelto_store_freelist_bytes", or_null(d.store_freelist_bytes)},
                                   {"zelto_store_page_count_bytes", or_null(d.store_page_count_bytes)}}));
  Value::Object collections;
  for (const auto& [name, count] : g.collections.entries) {
    // Each count is wrapped in an object under num_docs, so a collection users with 12 documents
    // reads {"users":{"num_docs":12}}. With no entries the object is empty.
    collections.emplace(name, Value::object({{"num_docs", Value::u64(count)}}));
  }
  // Three namespaces meet in this map: the collections and contains_arkv_data come from StoreInfo,
  // the vacuum and reclaim figures from BackendSqlite3. The collections object is moved in and
  // must not be used afterwards.
  put("store", map_of({{"truncated", Value(g.collections.truncated)},
                       {"user_collections", Value(std::move(collections))},
                       {"contains_arkv_data", or_null(g.contains_arkv)},
                       {"auto_vacuum", or_null(g.auto_vacuum)},
                       {"last_reclaim_time", or_null(g.last_reclaim_time)},
                       {"pages_reclaimed", or_null(g.pages_reclaimed)},
                       {"reclaim_failures", or_null(g.reclaim_failures)},
                       {"last_reclaim_duration_us", or_null(g.last_reclaim_us)},
                       {"total_reclaim_duration_us", or_null(g.total_reclaim_us)}}));
  // The index names (subscription ids) stay out of the document.
  const auto query_entry = [](const std::pair<std::string, system_info::LocalSubscriptionEntry>& e) {
    Value::Object q;
    q.emplace("query", Value(e.second.query));
    // A query without parameters gets no args member at all, unlike the optional fields elsewhere,
    // which appear as null.
    if (e.second.params) q.emplace("args", *e.second.params);
    return Value(std::move(q));
  };
  // The total travels beside the list, because the list is subject to the limit and its length
  // alone need not give the number of subscriptions.
  put("local_subscriptions", map_of({{"truncated", Value(g.subscriptions.truncated)},
                                     {"total", Value::u64(g.subscriptions.total)},
                                     {"queries", array_of(g.subscriptions.entries, query_entry)}}));
  put("logs_config", map_of({{"enabled", or_null(g.logs_enabled)}, {"minimum_level", or_null(g.minimum_level)}}));
  put("reaper", map_of({{"last_reap_time", or_null(g.last_reap_time)},
                        {"num_tombstones_reaped", or_null(g.tombstones_reaped)}}));
  put("zql", map_of({{"deletions", array_of(g.deletions, [](const std::pair<std::string, Instant>& e) {
                        // In each pair the text comes first and the instant second; the text is
                        // published as value, the instant as timestamp.
                        return Value::object({{"timestamp", Value(text_of(e.second))}, {"value", Value(e.first)}});
                      })}}));
  Value::Object scoped;
  for (const auto& [name, entries] : g.sync_scopes.entries) {
    // Each scope name maps to an array, as one name can carry several entries. The names do appear
    // here, as keys, unlike the subscription ids.
    scoped.emplace(name, array_of(entries, [](const system_info::SyncScopeEntry& e) { return system_info::to_json_value(e); }));
  }
  put("sync_scopes", map_of({{"truncated", Value(g.sync_scopes.truncated)},
                             {"total", Value::u64(g.sync_scopes.total)},
                             {"collections", Value(std::move(scoped))}}));
  return Value(std::move(doc));
}

// The only step that can fail with a read error is the gathering, and its error is returned
// unchanged. On success the data is moved on, so the gathered lists are not copied between the
// stages.
runtime::Task<Result<Value>> build_lume_peer_info(service_registry::ServiceRegistry registry) {
  auto gathered = co_await gather_lume_peer_info(std::move(registry));
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  co_return assemble_lume_peer_info(std::move(*gathered));
}

}  // namespace zelto::lume_peer_info::publish
