#include "core/store_access/feature_flags.h"

#include <string>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "service_registry/service_registry.h"

namespace zelto::core::store_access {

CoreFeatureFlags core_feature_flags(const service_registry::ServiceRegistry& services) {
  const auto params = services.get<configuration::ParameterStore>();
  // Only bits 30 and 31 of the test word survive, as flag bits 62 and 63.
  const auto test_word = static_cast<std::uint64_t>(params->get<std::uint32_t>("test_zql_feature_flags"));
  std::uint64_t bits = FeatureFlags::from(test_word << 32).bits();
  if (params->get<bool>("zql_enable_preview_mode")) bits |= kPreviewMode;
  if (params->get<bool>("zql_use_legacy_projection")) bits |= kLegacyProjection;

  bool select_not_strict = true;
  bool object_default_map = true;
  if (params->get<bool>("zql_strict_mode")) {
    const bool select_strict = params->get<bool>("zql_select_strict_mode");
    const std::string object_default = params->get<std::string>("zql_object_default");
    if (object_default == "MAP") {
      object_default_map = true;
    } else {
      object_default_map = false;
      if (object_default != "REGISTER") {
        ZLOG_WARN("zelto_core::zql::access", "Ignoring invalid value for ZQL_OBJECT_DEFAULT system parameter",
                  logging::field("object_type_str", object_default));
      }
    }
    if (!select_strict) bits |= kSelectNotStrict;
    select_not_strict = !select_strict;
  } else {
    bits |= kSelectNotStrict;
  }
  if (params->get<bool>("zql_index_default_include_missing")) bits |= kIndexDefaultIncludeMissing;
  if (params->get<bool>("zql_use_legacy_dml")) bits |= kLegacyDml;
  // Every road to the engine takes its object default from here, so none can forget it.
  if (object_default_map) bits |= kObjectDefaultMap;
  bits |= kAlwaysOn;
  return CoreFeatureFlags{FeatureFlags::from(bits), select_not_strict, object_default_map};
}

}  // namespace zelto::core::store_access
