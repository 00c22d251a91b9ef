#pragma once
// The one entry point that attaches the metrics exporters of the process to
// a newly built instance. Every exporter kind is process-wide: the first
// instance whose parameters enable it installs it, later ones find it in
// place. Nothing reaches the caller; each installer logs its outcome.
#include <filesystem>
#include <optional>
#include <string>

#include "configuration/store.h"

namespace zelto::metrics_exporters {

// Runs on a thread of the instance's runtime (the exporters' tasks run
// there). `metrics_dir`, `server_url` and `app_id` serve the exporters that
// need them.
void install_with_server_url(std::filesystem::path metrics_dir, const configuration::ParameterStore& parameters,
                             std::optional<std::string> server_url, std::optional<std::string> app_id);

}  // namespace zelto::metrics_exporters
