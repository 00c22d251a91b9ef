// What a rendered plan shows of the run it belongs to: the statistics of each node, by node id.
// The request record keeps them; a plan rendered on its own (EXPLAIN) shows none.
#pragma once

#include <cstdint>
#include <optional>

#include "types/value/value.h"

namespace zelto::zql::plan {

class RunStatistics {
 public:
  // The node's statistics as "#stats" shows them; none for a node without a record, or while a
  // writer holds the record (rendering never waits for the run).
  virtual std::optional<types::Value> node_statistics(std::uint64_t node_id) const = 0;

 protected:
  ~RunStatistics() = default;
};

}  // namespace zelto::zql::plan
