#include "zql/access/scan_descriptor.h"

#include "zql/expression/analysis.h"
#include <boost/url/parse.hpp>

#include "zql/resolver/records/node_from_url.h"
#include "zql/access/planned_span.h"

namespace zelto::zql::access {

using types::Value;

DeduplicateScan deduplicate_scan_from(std::string_view text) noexcept {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "id") return DeduplicateScan::Id;
  if (lower == "hash" || lower == "true") return DeduplicateScan::Hash;
  return DeduplicateScan::Off;
}

std::string_view deduplicate_scan_name(DeduplicateScan d) noexcept {
  switch (d) {
    case DeduplicateScan::Hash:
      return "Hash";
    case DeduplicateScan::Id:
      return "Id";
    case DeduplicateScan::Off:
      return "Off";
  }
  return "Off";
}

std::string_view diff_scan_condition_text(DiffScanCondition c) noexcept {
  switch (c) {
    case DiffScanCondition::WithoutEpochChange:
      return "without_epoch_change";
    case DiffScanCondition::WithoutRemoval:
      return "without_removal";
    case DiffScanCondition::Never:
      return "never";
  }
  return "never";
}

IndexScanOperation::IndexScanOperation(zql_shared::IndexDescriptor index_,
                                       std::vector<std::vector<access::PlannedSpan>> spans_, bool covering_,
                                       bool with_ids_, DeduplicateScan deduplicate_)
    : index(std::move(index_)),
      spans(std::move(spans_)),
      covering(covering_),
      with_ids(with_ids_),
      deduplicate(deduplicate_) {}
IndexScanOperation::IndexScanOperation(const IndexScanOperation&) = default;
IndexScanOperation::IndexScanOperation(IndexScanOperation&&) noexcept = default;
IndexScanOperation& IndexScanOperation::operator=(const IndexScanOperation&) = default;
IndexScanOperation& IndexScanOperation::operator=(IndexScanOperation&&) noexcept = default;
IndexScanOperation::~IndexScanOperation() = default;

ScanOperation ScanOperation::collection(zql_shared::ScalarExpr condition, zql_shared::OnUnknownType type_rule) {
  return ScanOperation{Collection{std::move(condition), type_rule}};
}

std::string_view ScanOperation::name() const noexcept {
  switch (node.index()) {
    case 0:
      return "Collection";
    case 1:
      return "IndexScan";
    default:
      return "RemoteQuery";
  }
}

zql_shared::CompiledExpr ScanDescriptor::compiled_pred() const {
  const auto* c = operation.if_collection();
  if (c == nullptr) return zql_shared::CompiledExpr::true_expr();
  auto [top_paths, id_guard] = expression::extract_top_paths_and_id_guard(c->condition);
  return zql_shared::CompiledExpr(
      zql_shared::CompiledExprInner{c->condition, std::move(top_paths), c->type_rule, std::move(id_guard)});
}

namespace {

Value index_spans(const IndexScanOperation& op) {
  Value::Array ranges;
  ranges.reserve(op.spans.size());
  for (const auto& range : op.spans) {
    Value::Array spans;
    spans.reserve(range.size());
    for (std::size_t j = 0; j < range.size(); ++j) {
      Value::Object s;
      s.emplace("range", range[j].to_value_object());
      if (j < op.index.keys.size()) s.emplace("index_key", op.index.keys[j].to_value_object());
      spans.push_back(Value::object(std::move(s)));
    }
    ranges.push_back(Value::array(std::move(spans)));
  }
  return Value::array(std::move(ranges));
}

std::string node_label(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return node_from_url(boost::urls::url_view());
  return node_from_url(*parsed);
}

}  // namespace

Value::Object ScanDescriptor::to_value(const Value& path) const {
  Value::Object o;
  if (const auto* c = operation.if_collection()) {
    if (!expression::is_true_expr(c->condition)) o.emplace("condition", expression::to_value(c->condition));
    o.emplace("diff_scan_condition", Value::string(std::string(diff_scan_condition_text(diff_scan_condition))));
  } else if (const auto* index = operation.if_index_scan()) {
    o.emplace("spans", index_spans(*index));
    o.emplace("index", Value::string(index->index.index_name));
    if (index->covering) o.emplace("covering", Value(true));
    if (index->deduplicate == DeduplicateScan::Hash) o.emplace("deduplicate", Value::string("hash"));
    if (index->deduplicate == DeduplicateScan::Id) o.emplace("deduplicate", Value::string("id"));
  } else if (const auto* remote = operation.if_remote_query()) {
    o.emplace("statement", Value::string(remote->stmt));
    if (!remote->args.empty()) {
      Value::Object args;
      for (const auto& [k, v] : remote->args) args.emplace(k, v);
      o.emplace("args", Value::object(std::move(args)));
    }
    o.emplace("node", Value::string(node_label(remote->node)));
    if (remote->node_filter) o.emplace("node_filter", expression::to_value(*remote->node_filter));
  }
  if (limit) o.emplace("limit", Value::u64(*limit));
  if (offset) o.emplace("offset", Value::u64(*offset));
  if (!path.is_null()) o.insert_or_assign("path", path);
  return o;
}

}  // namespace zelto::zql::access
