// What a datasource tells the planner about one collection. Plan nodes keep it behind a shared
// pointer and hand it back to to_collection_access when the plan runs, so it must stay valid for
// as long as any plan holds it.
#pragma once

namespace zelto::zql::access {

class CollectionDescriptor {
 public:
  virtual ~CollectionDescriptor() = default;

  // Whether the collection scan itself applies the scan's filter, LIMIT and OFFSET.
  virtual bool push_filters() const = 0;
  // Whether the collection's results are gathered from remote nodes as well as read here.
  virtual bool coalesce_remote() const = 0;
};

}  // namespace zelto::zql::access
