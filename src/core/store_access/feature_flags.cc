#include "core/store_access/feature_flags.h"

#include <string>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "service_registry/service_registry.h"

namespace zelto::core::store_access {

namespace {

// The parameters, by name; `Read` maps each name to its current value.
struct Names {
  static constexpr std::string_view test_word = "test_zql_feature_flags";
  static constexpr std::string_view preview_mode = "zql_enable_preview_mode";
  static constexpr std::string_view legacy_projection = "zql_use_legacy_projection";
  static constexpr std::string_view strict_mode = "zql_strict_mode";
  static constexpr std::string_view select_strict_mode = "zql_select_strict_mode";
  static constexpr std::string_view object_default = "zql_object_default";
  static constexpr std::string_view index_default_include_missing = "zql_index_default_include_missing";
  static constexpr std::string_view legacy_dml = "zql_use_legacy_dml";
};

// The word from the parameters' current values, however they are read: `read` has a member per
// parameter (see Names) giving its value.
template <class Read>
CoreFeatureFlags flags_from(const Read& read) {
  // Only bits 30 and 31 of the test word survive, as flag bits 62 and 63.
  const auto test_word = static_cast<std::uint64_t>(read.test_word());
  std::uint64_t bits = FeatureFlags::from(test_word << 32).bits();
  if (read.preview_mode()) bits |= kPreviewMode;
  if (read.legacy_projection()) bits |= kLegacyProjection;

  bool select_not_strict = true;
  bool object_default_map = true;
  if (read.strict_mode()) {
    const bool select_strict = read.select_strict_mode();
    const std::string object_default = read.object_default();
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
  if (read.index_default_include_missing()) bits |= kIndexDefaultIncludeMissing;
  if (read.legacy_dml()) bits |= kLegacyDml;
  // Every road to the engine takes its object default from here, so none can forget it.
  if (object_default_map) bits |= kObjectDefaultMap;
  bits |= kAlwaysOn;
  return CoreFeatureFlags{FeatureFlags::from(bits), select_not_strict, object_default_map};
}

// Each value looked up by name in the store.
struct LookedUp {
  const configuration::ParameterStore& p;
  std::uint32_t test_word() const { return p.get<std::uint32_t>(Names::test_word); }
  bool preview_mode() const { return p.get<bool>(Names::preview_mode); }
  bool legacy_projection() const { return p.get<bool>(Names::legacy_projection); }
  bool strict_mode() const { return p.get<bool>(Names::strict_mode); }
  bool select_strict_mode() const { return p.get<bool>(Names::select_strict_mode); }
  std::string object_default() const { return p.get<std::string>(Names::object_default); }
  bool index_default_include_missing() const { return p.get<bool>(Names::index_default_include_missing); }
  bool legacy_dml() const { return p.get<bool>(Names::legacy_dml); }
};

}  // namespace

CoreFeatureFlags core_feature_flags(const service_registry::ServiceRegistry& services) {
  return flags_from(LookedUp{*services.get<configuration::ParameterStore>()});
}

// Each value from a subscription made once.
struct FeatureFlagWatch::Parameters {
  explicit Parameters(const configuration::ParameterStore& p)
      : test_word_(p.cached<std::uint32_t>(Names::test_word)),
        preview_mode_(p.cached<bool>(Names::preview_mode)),
        legacy_projection_(p.cached<bool>(Names::legacy_projection)),
        strict_mode_(p.cached<bool>(Names::strict_mode)),
        select_strict_mode_(p.cached<bool>(Names::select_strict_mode)),
        object_default_(p.cached<std::string>(Names::object_default)),
        index_default_include_missing_(p.cached<bool>(Names::index_default_include_missing)),
        legacy_dml_(p.cached<bool>(Names::legacy_dml)) {}

  std::uint32_t test_word() const { return test_word_.get(); }
  bool preview_mode() const { return preview_mode_.get(); }
  bool legacy_projection() const { return legacy_projection_.get(); }
  bool strict_mode() const { return strict_mode_.get(); }
  bool select_strict_mode() const { return select_strict_mode_.get(); }
  std::string object_default() const { return object_default_.get(); }
  bool index_default_include_missing() const { return index_default_include_missing_.get(); }
  bool legacy_dml() const { return legacy_dml_.get(); }

 private:
  configuration::CachedParameter<std::uint32_t> test_word_;
  configuration::CachedParameter<bool> preview_mode_;
  configuration::CachedParameter<bool> legacy_projection_;
  configuration::CachedParameter<bool> strict_mode_;
  configuration::CachedParameter<bool> select_strict_mode_;
  configuration::CachedParameter<std::string> object_default_;
  configuration::CachedParameter<bool> index_default_include_missing_;
  configuration::CachedParameter<bool> legacy_dml_;
};

FeatureFlagWatch::FeatureFlagWatch(const service_registry::ServiceRegistry& services)
    : parameters_(std::make_unique<const Parameters>(*services.get<configuration::ParameterStore>())) {}

FeatureFlagWatch::~FeatureFlagWatch() = default;

CoreFeatureFlags FeatureFlagWatch::current() const { return flags_from(*parameters_); }

}  // namespace zelto::core::store_access
