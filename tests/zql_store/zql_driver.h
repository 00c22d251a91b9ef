// Runs one ZQL statement end to end over a store adapter: the text is parsed and resolved, the
// statement planned, the plan instantiated with this build's operators and run, and the rows that
// leave the root are collected.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "types/value/value.h"
#include "zql_store/store_adapter.h"

namespace zelto::zql_store {

struct Outcome {
  // Each row as an object, in the order the root sent them (the end of stream left out).
  std::vector<types::Value> rows;
  // Plan node kinds of the statement that this build has no operator for; when not empty the
  // statement did not run.
  std::vector<std::string> missing_operators;
};

using Arguments = std::map<std::string, types::Value, std::less<>>;

// The outcome, or the text of the first failure (of parsing, planning, instantiating or running).
// Runs on the current runtime.
runtime::Task<std::expected<Outcome, std::string>> run_statement(std::shared_ptr<StoreAdapter> store,
                                                                 std::string text, Arguments arguments = {});

}  // namespace zelto::zql_store
