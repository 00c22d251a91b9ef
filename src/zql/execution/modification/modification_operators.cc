#include "zql/execution/modification/modification_operators.h"

#include <utility>
#include <variant>

namespace zelto::zql::execution::modification {

std::unique_ptr<ExecutionOperator> build_modification_operator(OperatorParts& parts) {
  (void)parts;
  return nullptr;
}

}  // namespace zelto::zql::execution::modification
