#include "core/store_access/feature_flags.h"

#include <atomic>
#include <mutex>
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
// parameter (see Names) giving its value. `warned` is set when the values drew a warning.
template <class Read>
CoreFeatureFlags flags_from(const Read& read, bool* warned = nullptr) {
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
        if (warned != nullptr) *warned = true;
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

// Each value from a subscription made once, and the word they last gave. Every subscription tells
// one flag of each new value, so that a read finds the word still current without a lock on each
// parameter: the flag is set before the change that set it returns, and so before any statement
// that follows it. A read that finds the flag clear and a word kept takes neither lock: the word
// is dropped before the flag is taken, so a reader that finds the flag clear after a change was
// taken finds the word dropped, or made again from the new values.
struct FeatureFlagWatch::Parameters {
  explicit Parameters(const configuration::ParameterStore& p)
      : test_word_(p.watch<std::uint32_t>(Names::test_word)),
        preview_mode_(p.watch<bool>(Names::preview_mode)),
        legacy_projection_(p.watch<bool>(Names::legacy_projection)),
        strict_mode_(p.watch<bool>(Names::strict_mode)),
        select_strict_mode_(p.watch<bool>(Names::select_strict_mode)),
        object_default_(p.watch<std::string>(Names::object_default)),
        index_default_include_missing_(p.watch<bool>(Names::index_default_include_missing)),
        legacy_dml_(p.watch<bool>(Names::legacy_dml)) {
    test_word_.notify_on(changed_);
    preview_mode_.notify_on(changed_);
    legacy_projection_.notify_on(changed_);
    strict_mode_.notify_on(changed_);
    select_strict_mode_.notify_on(changed_);
    object_default_.notify_on(changed_);
    index_default_include_missing_.notify_on(changed_);
    legacy_dml_.notify_on(changed_);
  }

  std::uint32_t test_word() const { return *test_word_.borrow(); }
  bool preview_mode() const { return *preview_mode_.borrow(); }
  bool legacy_projection() const { return *legacy_projection_.borrow(); }
  bool strict_mode() const { return *strict_mode_.borrow(); }
  bool select_strict_mode() const { return *select_strict_mode_.borrow(); }
  std::string object_default() const { return *object_default_.borrow(); }
  bool index_default_include_missing() const { return *index_default_include_missing_.borrow(); }
  bool legacy_dml() const { return *legacy_dml_.borrow(); }

  CoreFeatureFlags current() const {
    if (!changed_.is_set()) {
      if (const std::uint64_t kept = word_.load(std::memory_order_acquire); kept != 0) return unpacked(kept);
    }
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      take_change();
      if (const std::uint64_t kept = word_.load(std::memory_order_relaxed); kept != 0) return unpacked(kept);
      generation = generation_;
    }
    bool warned = false;
    const CoreFeatureFlags flags = flags_from(*this, &warned);
    // A word that drew a warning is made again by each read, which warns again. One read
    // before a change that another read has taken since is not kept: it may be the older, and
    // so is one read while a change waits to be taken.
    if (!warned) {
      std::lock_guard lock(mutex_);
      if (!changed_.is_set() && generation == generation_) word_.store(packed(flags), std::memory_order_release);
    }
    return flags;
  }

 private:
  // A kept word in one atomic: the flag bits, which never use bits 12 to 61, the two switches
  // beside them and a bit that tells a kept word from none (0).
  static constexpr std::uint64_t kSelectNotStrict = 1ull << 12;
  static constexpr std::uint64_t kObjectDefaultMap = 1ull << 13;
  static constexpr std::uint64_t kKept = 1ull << 14;
  static_assert((FeatureFlags::kKeptBits & (kSelectNotStrict | kObjectDefaultMap | kKept)) == 0);

  static std::uint64_t packed(const CoreFeatureFlags& f) noexcept {
    return f.flags.bits() | (f.select_not_strict ? kSelectNotStrict : 0) | (f.object_default_map ? kObjectDefaultMap : 0) |
           kKept;
  }
  static CoreFeatureFlags unpacked(std::uint64_t w) noexcept {
    return CoreFeatureFlags{FeatureFlags::from(w), (w & kSelectNotStrict) != 0, (w & kObjectDefaultMap) != 0};
  }

  runtime::watch::Receiver<std::uint32_t> test_word_;
  runtime::watch::Receiver<bool> preview_mode_;
  runtime::watch::Receiver<bool> legacy_projection_;
  runtime::watch::Receiver<bool> strict_mode_;
  runtime::watch::Receiver<bool> select_strict_mode_;
  runtime::watch::Receiver<std::string> object_default_;
  runtime::watch::Receiver<bool> index_default_include_missing_;
  runtime::watch::Receiver<bool> legacy_dml_;
  // Under the mutex: a change that came since the flag was last taken drops the word, before the
  // flag is taken (see above).
  void take_change() const {
    if (!changed_.is_set()) return;
    word_.store(0, std::memory_order_relaxed);
    if (changed_.try_take()) ++generation_;
  }

  runtime::Notify changed_;
  mutable std::mutex mutex_;
  // The changes taken so far (under the mutex), and the word of the values since the last one,
  // written under the mutex and read without it.
  mutable std::uint64_t generation_ = 0;
  mutable std::atomic<std::uint64_t> word_{0};
};

FeatureFlagWatch::FeatureFlagWatch(const service_registry::ServiceRegistry& services)
    : parameters_(std::make_unique<const Parameters>(*services.get<configuration::ParameterStore>())) {}

FeatureFlagWatch::~FeatureFlagWatch() = default;

CoreFeatureFlags FeatureFlagWatch::current() const { return parameters_->current(); }

}  // namespace zelto::core::store_access
