// The fulfillers a peer answers remote file requests with, all working in one directory.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "peer/remote_files/fulfiller.h"

namespace zelto::peer::remote_files {

std::vector<std::shared_ptr<const RemoteFileFulfiller>> default_fulfillers(const std::filesystem::path& working_directory);

}  // namespace zelto::peer::remote_files
