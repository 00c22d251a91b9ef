// A read of the documents whose ids an index access path that is not covering delivers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::fetch {

struct FetchOperator {
  std::uint64_t id = 0;
  DescriptorPtr descriptor;
  std::string datasource;
  std::string collection;
  std::string alias;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::fetch
