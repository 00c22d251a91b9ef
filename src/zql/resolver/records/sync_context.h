// The statement form of the sync context that reads the peers collection.
#pragma once

#include "zql/resolver/records/collection.h"

namespace zelto::zql::resolver::sync_context {

struct Peers {
  // The peers collection: name and alias "peers", no datasource, nothing declared.
  static collection::Collection collection();
};

}  // namespace zelto::zql::resolver::sync_context
