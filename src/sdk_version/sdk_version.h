// The one record per process of the SDK that hosts the library. The host sets it once, while
// its platform is still Unknown; components read it (the version file, HTTP requests,
// metrics, diagnostics) through `with_sdk_version`.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "types/ids/sdk_version.h"

namespace zelto::sdk_version {

// The library's source revision: ten characters compiled in.
std::string_view core_commit() noexcept;

namespace detail {
struct Record {
  std::mutex mutex;
  types::SdkVersion version;
};
Record& record();
}  // namespace detail

// Sets platform, language and version unless a known platform was set before; a call with
// platform Unknown leaves the record open to the next one.
void init_sdk_version(types::Platform platform, types::Language language, std::string_view semver);

// Runs `reader` on the record under its lock and returns what the reader returns.
template <class F>
decltype(auto) with_sdk_version(F&& reader) {
  auto& r = detail::record();
  std::lock_guard lock(r.mutex);
  return std::forward<F>(reader)(std::as_const(r.version));
}

// The readers in use.
types::SdkVersion sdk_version_copy();
std::string human_readable_sdk_version();
// {"core_commit", "language", "platform", "sdk_semver"}, display names for the enumerations.
boost::json::object sdk_version_diagnostics();

// Puts the record back to its first state (tests only: the record is process-wide).
void reset_sdk_version_for_testing();

}  // namespace zelto::sdk_version
