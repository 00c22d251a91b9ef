/*
 * Builds collection scan nodes that own their scan descriptor and storage path, and renders the
 * two merged into one "descriptor" field.
 */
#include "zql/plan/scan/scan.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_scan(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                    std::string collection, std::string alias, access::ScanDescriptor scan, Value path) {
  return PlanOperator(std::make_shared<const scan::ScanOperator>(
      scan::ScanOperator{id, std::move(descriptor), std::move(datasource), std::move(collection), std::move(alias),
                         std::move(scan), std::move(path)}));
}

Value::Object scan::ScanOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("scan");
  render::add_collection(o, datasource, collection, alias);
  // The path is handed to the descriptor's own rendering; if that yields no fields, "descriptor"
  // is left out instead of shown as an empty object.
  if (auto d = scan.to_value(path); !d.empty()) o.emplace("descriptor", Value::object(std::move(d)));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
