// The system parameter overrides file, which users may edit: loading never ends the process,
// and the overrides it yields, written back the way the layer persists them, load again as
// the same overrides.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "configuration/persistable_file.h"
#include "harness.h"
#include "logging/dispatch.h"
#include "types/value/value_json.h"
#include "value_util.h"

namespace {
using namespace zelto;
using Layer = configuration::PersistableFileLayer;

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path p = [] {
    // Loading an unparsable file logs it; the harness has no use for the lines.
    logging::set_sinks({});
    return std::filesystem::temp_directory_path() /
           ("zelto-fuzz-overrides-" + std::to_string(::getpid()) + ".json");
  }();
  return p;
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

ZELTO_FUZZ_TARGET(param_overrides) {
  const auto& path = scratch_file();
  // Gone after every input, the unparsable ones included, so that no run leaves it behind.
  struct Removed {
    const std::filesystem::path& path;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } removed{path};
  write_file(path, fuzz::text(data, size));
  auto loaded = Layer::load_persisted_values(path);
  FUZZ_CHECK(loaded.has_value());
  if (loaded->unparsable) return 0;
  types::ValueObject sorted(loaded->values.begin(), loaded->values.end());
  write_file(path, types::to_json_pretty(types::Value(std::move(sorted))));
  auto again = Layer::load_persisted_values(path);
  FUZZ_CHECK(again.has_value() && !again->unparsable);
  FUZZ_CHECK(again->values.size() == loaded->values.size());
  for (const auto& [k, v] : loaded->values) {
    auto it = again->values.find(k);
    FUZZ_CHECK_MSG(it != again->values.end(), k);
    FUZZ_CHECK_MSG(fuzz::same_value(it->second, v), k);
  }
  return 0;
}
