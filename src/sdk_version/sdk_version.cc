/*
 * Keeps the process-wide SDK record behind one mutex: the first call that names a known platform
 * fills it, and the readers below copy or format it under the same lock. The record is built on
 * first use, with placeholder values and the compiled-in commit.
 */
#include "sdk_version/sdk_version.h"

#include <boost/json/string.hpp>

#ifndef ZELTO_CORE_COMMIT
#define ZELTO_CORE_COMMIT "0000000000"
#endif

namespace zelto::sdk_version {
namespace {

static_assert(std::string_view(ZELTO_CORE_COMMIT).size() == 10, "the core commit has ten characters");

types::SdkVersion initial() {
  return types::SdkVersion{"0.0.0", std::string(core_commit()), types::Platform::Unknown, types::Language::Unknown};
}

}  // namespace

std::string_view core_commit() noexcept { return ZELTO_CORE_COMMIT; }

namespace detail {
Record& record() {
  // Never destroyed: a component may read it while the process exits.
  static Record* r = new Record{{}, initial()};
  return *r;
}
}  // namespace detail

void init_sdk_version(types::Platform platform, types::Language language, std::string_view semver) {
  auto& r = detail::record();
  std::lock_guard lock(r.mutex);
  // The platform alone marks the record as set. A call with Unknown still writes the other fields,
  // and the next call overwrites them.
  if (r.version.platform != types::Platform::Unknown) return;
  r.version.version = std::string(semver);
  r.version.commit = std::string(core_commit());
  r.version.platform = platform;
  r.version.language = language;
}

types::SdkVersion sdk_version_copy() {
  // The lambda returns by value, so the copy is finished before the lock is released and no
  // reference to the record gets out.
  return with_sdk_version([](const types::SdkVersion& v) { return v; });
}

std::string human_readable_sdk_version() {
  return with_sdk_version([](const types::SdkVersion& v) { return v.to_human_readable_string(); });
}

boost::json::object sdk_version_diagnostics() {
  return with_sdk_version([](const types::SdkVersion& v) {
    boost::json::object o;
    o["core_commit"] = v.commit;
    o["language"] = types::language_name(v.language);
    o["platform"] = types::platform_name(v.platform);
    o["sdk_semver"] = v.version;
    return o;
  });
}

void reset_sdk_version_for_testing() {
  auto& r = detail::record();
  std::lock_guard lock(r.mutex);
  r.version = initial();
}

}  // namespace zelto::sdk_version
