// Running the scan of one statement on another peer: the datasource's access to one remote node.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "runtime/task.h"
#include "zql/access/collection_access.h"

namespace zelto::zql::access {

struct ScanDescriptor;

class RemoteNodeAccess {
 public:
  virtual ~RemoteNodeAccess() = default;

  // The remote node's result rows for the scan, streamed as the node sends them.
  virtual runtime::Task<std::expected<ScanReceiverPtr, errors::Error>> execute_remote(
      std::string request_id, const access::ScanDescriptor& scan) = 0;
};

}  // namespace zelto::zql::access
