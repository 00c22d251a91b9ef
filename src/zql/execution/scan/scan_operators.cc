#include "zql/execution/scan/scan_operators.h"

#include <utility>
#include <variant>

namespace zelto::zql::execution::scan {

std::unique_ptr<ExecutionOperator> build_scan_operator(OperatorParts& parts) {
  (void)parts;
  return nullptr;
}

}  // namespace zelto::zql::execution::scan
