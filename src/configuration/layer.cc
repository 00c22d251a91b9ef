#include "configuration/layer.h"

#include <unistd.h>

#include <fmt/format.h>

#include "configuration/config_snapshot.h"
#include "configuration/index.h"
#include "configuration/library_variables.h"
#include "configuration/lowercase.h"
#include "logging/log.h"
#include "shutdown/runtime.h"
#include "shutdown/values.h"
#include "text_utils/utf8.h"
#include "types/debug_text.h"

extern char** environ;

namespace zelto::configuration {

namespace {
constexpr std::string_view kTarget = "zelto_configuration::layer";

// What a variable for the parameter must hold, in the words of the person who sets it.
std::string expected_form(const ParameterIndexRecord& record) {
  switch (record.type_id) {
    case TypeId::U8:
    case TypeId::U16:
    case TypeId::U32:
    case TypeId::U64:
    case TypeId::Usize: return "a whole number";
    case TypeId::Milliseconds: return "a whole number of milliseconds";
    case TypeId::Seconds: return "a whole number of seconds";
    case TypeId::Minutes: return "a whole number of minutes";
    case TypeId::Hours: return "a whole number of hours";
    case TypeId::Bytes: return "a whole number of bytes";
    case TypeId::Megabytes: return "a whole number of megabytes";
    case TypeId::TransportWifiAwareBackgroundMode: return "0 (BestEffortOn), 1 (OffOnBatteryOnly) or 2 (Off)";
    case TypeId::AtCapacityAction: return "0 (Reject), 1 (DropOldest), 2 (DropNewest) or 3 (Accept)";
    case TypeId::F64: return "a number";
    case TypeId::Bool: return "true or false";
    case TypeId::String: return "a text (given as it is, or in double quotes when it would read as JSON)";
    case TypeId::ValueMap:
    case TypeId::SyncScopeMap: return "a JSON object";
    case TypeId::ValueList:
    case TypeId::StringList:
    case TypeId::DiscoveredPeerList: return "a JSON array";
    case TypeId::I64:
    case TypeId::Binary: break;
  }
  return std::string("a value of type ") + std::string(record.type_name);
}

// A variable's value is JSON; for a text parameter, a value that is no JSON at all is the text
// itself, so that an address or a path needs no quotes around it (a quoted text still reads as
// JSON, for a text that would otherwise read as a number, a boolean or null).
std::expected<Value, types::JsonError> environment_value(const ParameterIndexRecord& record, std::string_view text) {
  auto value = Value::from_json_str(text);
  if (!value && record.type_id == TypeId::String) return Value(std::string(text));
  return value;
}

}  // namespace

std::string UpdateEvent::debug_string() const { return "Changed(" + types::debug_quote(name) + ")"; }

std::string_view persist_mode_name(PersistMode mode) noexcept {
  return mode == PersistMode::MemoryOnly ? "MemoryOnly" : "Persist";
}

// ------------------------------------------------------------------ MapLayer

std::expected<MapLayer, Error> MapLayer::create(const types::ValueObject& map) {
  MapLayer layer;
  for (const auto& [key, value] : map) layer.values_.insert_or_assign(unicode_lowercase(key), value);
  for (const auto& [name, value] : layer.values_) {
    const auto* record = find_parameter(name);
    if (!record) return std::unexpected(Error::unknown_parameter(name));
    auto validated = record->validate_value(value);
    if (!validated) return std::unexpected(std::move(validated.error()));
  }
  return layer;
}

MapLayer MapLayer::from_environment() {
  std::vector<std::string_view> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return from_environment_entries(entries);
}

MapLayer MapLayer::from_environment_entries(const std::vector<std::string_view>& entries) {
  static constexpr std::string_view kPrefix = "ZELTO_";
  MapLayer layer;
  for (std::string_view entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view var = entry.substr(0, eq);
    std::string_view text = entry.substr(eq + 1);
    if (!text_utils::is_utf8(var) || !text_utils::is_utf8(text) || !var.starts_with(kPrefix)) continue;
    std::string name = unicode_lowercase(var.substr(kPrefix.size()));
    const auto* record = find_parameter(name);
    if (!record) {
      if (is_library_variable(var)) continue;
      ZLOG_WARN(kTarget, fmt::format("The Zelto environment variable {} is set, but it is not a known system "
                                     "parameter, so it is being ignored for the purposes of `ALTER SYSTEM` "
                                     "configuration.",
                                     name));
      continue;
    }
    auto value = environment_value(*record, text);
    if (!value) {
      ZLOG_ERROR(kTarget, fmt::format("The Zelto system parameter environment variable {} is set, but it could not "
                                      "be parsed as a JSON value, so it is being ignored! {} takes {}. The parse "
                                      "error is: {}.",
                                      var, record->name, expected_form(*record), value.error().message));
      continue;
    }
    // Checked here rather than only at resolution, which cannot tell which variable a refused
    // value came from; resolution would pass over it all the same.
    auto validated = record->validate_value(*value);
    if (!validated) {
      // The validator's text shows the value, which a secret's variable must not put in a log.
      std::string reason = is_secret_parameter_name(record->name) ? std::string("the value is refused")
                                                                  : validated.error().to_string();
      ZLOG_ERROR(kTarget, fmt::format("The Zelto system parameter environment variable {} is set, but its value "
                                      "cannot be used, so it is being ignored! {} takes {}; {}.",
                                      var, record->name, expected_form(*record), reason));
      continue;
    }
    layer.values_.insert_or_assign(std::move(name), std::move(*value));
  }
  return layer;
}

std::expected<std::optional<Value>, Error> MapLayer::get(std::string_view name) const {
  // The opening resolves every declared parameter through every layer, which most often holds
  // nothing: no key is made for a lookup that cannot find one.
  if (values_.empty()) return std::optional<Value>();
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<Value>();
  return std::optional<Value>(it->second);
}

runtime::Task<shutdown::Residue> MapLayer::shutdown() const { return shutdown::shutdown_fields(values_); }

// ------------------------------------------------------------------ InMemoryLayer

std::shared_ptr<InMemoryLayer> InMemoryLayer::with_capacity(std::size_t capacity) {
  return std::make_shared<InMemoryLayer>(capacity);
}

InMemoryLayer::InMemoryLayer(std::size_t capacity)
    : sender_(runtime::broadcast::channel<UpdateEvent>(capacity).first) {}

std::expected<std::optional<Value>, Error> InMemoryLayer::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (values_.empty()) return std::optional<Value>();
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::optional<Value>();
  return std::optional<Value>(it->second);
}

std::optional<UpdateReceiver> InMemoryLayer::observe() const { return sender_.subscribe(); }

runtime::Task<shutdown::Residue> InMemoryLayer::shutdown() const {
  // The values behind their blocking lock (neither taken nor walked), the change sender (left
  // open) and the version.
  return shutdown::shutdown_fields(mu_, sender_, version_);
}

}  // namespace zelto::configuration
