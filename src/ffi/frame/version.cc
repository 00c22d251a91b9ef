// The version functions and the build-metadata constants.
#include <string_view>

#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "sdk_version/sdk_version.h"
#include "zelto.h"

#ifndef ZELTO_BUILD_HOST
#error "the build metadata comes from src/ffi/CMakeLists.txt"
#endif

namespace mf = zelto::movel_ffi;

extern "C" {

ZELTO_EXPORT void zelto_init_sdk_version(ZeltoPlatform_t platform, ZeltoLanguage_t language,
                                         char_p_ref_t semantic_version) {
  // A null version changes nothing, not even platform and language.
  if (!mf::check_non_null(semantic_version, "semantic_version", "char_p_ref")) return;
  // The numbers are cast without a range check and must keep their full width: a platform of 257
  // cut down to one byte would turn into 1, which is another value.
  zelto::sdk_version::init_sdk_version(static_cast<zelto::types::Platform>(platform),
                                       static_cast<zelto::types::Language>(language),
                                       std::string_view(semantic_version));
}

// The host owns the returned string and releases it with zelto_c_string_free.
ZELTO_EXPORT char_p_boxed_t zelto_get_sdk_version(void) {
  return mf::CharPBoxed::from_text(zelto::sdk_version::human_readable_sdk_version()).release();
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_get_sdk_semver(void) {
  // The string is built inside the callback, while the record is at hand, so no reference to the
  // record leaves it.
  return zelto::sdk_version::with_sdk_version(
      [](const zelto::types::SdkVersion& v) { return mf::CharPBoxed::from_text(v.version).release(); });
}

// Declared extern in the header, so these keep external linkage, and exported there: g++ ignores the
// export attribute on the definition of an array first declared without its length (-Wattributes).
char const zelto_build_host[] = ZELTO_BUILD_HOST;
// Each macro must expand to a string literal, since it initialises a char array.
char const zelto_build_target[] = ZELTO_BUILD_TARGET;
char const zelto_build_opt_level[] = ZELTO_BUILD_OPT_LEVEL;
char const zelto_build_profile[] = ZELTO_BUILD_PROFILE;
char const zelto_build_compiler[] = ZELTO_BUILD_COMPILER;
char const zelto_build_compiler_version[] = ZELTO_BUILD_COMPILER_VERSION;
char const zelto_build_doc_tool[] = ZELTO_BUILD_DOC_TOOL;
char const zelto_build_doc_tool_version[] = ZELTO_BUILD_DOC_TOOL_VERSION;
char const zelto_build_language_edition[] = ZELTO_BUILD_LANGUAGE_EDITION;
char const zelto_pkg_name[] = ZELTO_PKG_NAME;
// Must stay equal to the major, minor and patch texts below joined by dots, which the tests
// compare.
char const zelto_pkg_version[] = ZELTO_PKG_VERSION;
char const zelto_pkg_version_major[] = ZELTO_PKG_VERSION_MAJOR;
char const zelto_pkg_version_minor[] = ZELTO_PKG_VERSION_MINOR;
char const zelto_pkg_version_patch[] = ZELTO_PKG_VERSION_PATCH;
char const zelto_pkg_version_pre[] = ZELTO_PKG_VERSION_PRE;
char const zelto_pkg_license[] = ZELTO_PKG_LICENSE;
char const zelto_pkg_authors[] = "";
char const zelto_pkg_description[] = "";
char const zelto_pkg_homepage[] = "";
char const zelto_pkg_repository[] = "";

}  // extern "C"
