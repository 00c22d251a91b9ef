/*
 * Collects row ids from the input into an ordered map and, at an end of stream, has the nodes
 * remove them one node after another. execute() owns the receive loop and the list of reported
 * ids, while removal_run() works through the nodes and answers with a RunEnd that says whether to
 * go on reading. Both share the map: an id leaves it when a node reports it, so a later node is
 * asked for what remains. An error inside a node's stream is passed on and the run continues, but
 * a failed call ends the operator.
 */
#include "zql/execution/modification/remote_remove.h"

#include <utility>

#include "logging/log.h"
#include "zql/access/remote_node_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/modification/remote_node.h"
#include "zql/execution/operator_protocol.h"
#include "zql/plan/modification/remote_remove.h"
#include "zql/access/scan_descriptor.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::modification {

namespace {

constexpr std::string_view kTarget = "zql::execution::modification::remote_remove";
constexpr std::string_view kRemoteRemoveName = "remote_remove";

using exchange::SendOutcome;
using types::Value;

std::string_view mode_word(zql_shared::ast::RemoveMode mode) {
  switch (mode) {
    case zql_shared::ast::RemoveMode::Evict: return "EVICT";
    case zql_shared::ast::RemoveMode::Delete: return "DELETE";
    case zql_shared::ast::RemoveMode::Tombstone: return "TOMBSTONE";
  }
  return "EVICT";
}

// A name between grave accents, each grave accent inside it doubled, as the parser reads it
// back.
void append_quoted(std::string& out, std::string_view name) {
  out += '`';
  for (char c : name) {
    out += c;
    // The second accent escapes the first: a`b comes out as `a``b`.
    if (c == '`') out += '`';
  }
  out += '`';
}

// Whether a gathered row names a node other than `label` under the alias: an object with a
// string "_node" that differs. Anything else leaves the row to every node.
bool names_other_node(const value::Item& row, const std::string& alias, const std::string& label) {
  const value::ScanItem* part = row.find(alias);
  if (part == nullptr) return false;
  if (const auto* m = part->if_materialised()) {
    const Value* node = m->value.get_field("_node");
    const std::string* text = node == nullptr ? nullptr : node->if_string();
    // With the label peer-a:4040, a "_node" of "peer-b:4040" gives true, while the number 5 is no
    // string and gives false.
    return text != nullptr && *text != label;
  }
  auto object = part->to_value_object();
  if (!object) return false;
  auto it = object->find("_node");
  if (it == object->end()) return false;
  const std::string* text = it->second.if_string();
  return text != nullptr && *text != label;
}

}  // namespace

std::string remote_remove_statement(zql_shared::ast::RemoveMode mode, std::string_view datasource,
                                    std::string_view collection) {
  std::string out(mode_word(mode));
  out += " FROM ";
  append_quoted(out, datasource);
  out += ':';
  append_quoted(out, collection);
  out += " USE IDS LIST :ids RETURNING _id";
  return out;
}

RemoteRemoveOperator::RemoteRemoveOperator(std::shared_ptr<const plan::remote_remove::RemoteRemoveOperator> node,
                                           std::shared_ptr<access::RemoteNodeAccess> remote, SenderPtr output,
                                           ReceiverPtr input)
    : node_(std::move(node)), remote_(std::move(remote)), output_(std::move(output)), input_(std::move(input)) {}

Value::Array RemoteRemoveOperator::ids_for(const std::string& label) const {
  Value::Array ids;
  for (const auto& [id, row] : removals_) {
    // Rows are kept only with RETURNING. Without it the row is empty, and the id goes to each node
    // asked, whatever "_node" its row held.
    if (row && names_other_node(*row, node_->alias, label)) continue;
    ids.push_back(id.to_value());
  }
  return ids;
}

runtime::Task<void> RemoteRemoveOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  // The ids the nodes reported as removed, over every run.
  std::vector<types::DocumentId> reported;
  bool eos_sent = false;

  for (;;) {
    profile->set_receiving();
    auto received = co_await input_->receive();
    profile->set_executing();
    if (output_->is_stopped()) break;
    // Ids gathered after the last end of stream are not sent to a node when the input simply ends,
    // because removal_run() is started by an end-of-stream row alone.
    if (!received) break;
    if (!received->has_value()) {
      co_await forward_error(*output_, std::move(received->error()), kTarget);
      break;
    }
    value::Item row = std::move(**received);
    {
      auto receiver_yields = input_->yields();
      co_await budget_.check_budget(*profile, 0, 0, receiver_yields);
    }
    if (!row.is_eos()) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
    eos_sent = false;

    if (row.is_eos()) {
      auto end = co_await removal_run(context, *profile, reported, eos_sent);
      // Closed means that removal_run() has already finished the output and the input, so
      // finish_operator() must not run after it.
      if (end == RunEnd::Closed) {
        // The nodes that answered before the failure did remove their documents.
        co_await context->add_changed_ids(std::move(reported));
        co_return;
      }
      // Finish leaves for the common ending below. NextRun and Abandoned both go on reading, with
      // a map that removal_run() has emptied.
      if (end == RunEnd::Finish) break;
      continue;
    }

    if (output_->maybe_reset()) {
      input_->reset();
      removals_.clear();
      continue;
    }
    types::DocumentId id = row.id();
    // A repeated id overwrites its earlier entry, so a node is asked for it once and RETURNING
    // emits the latest row.
    if (node_->returning) {
      removals_.insert_or_assign(std::move(id), std::optional<value::Item>(std::move(row)));
    } else {
      removals_.insert_or_assign(std::move(id), std::nullopt);
    }
  }

  co_await context->add_changed_ids(std::move(reported));
  profile->set_idle();
  co_await finish_operator(*output_, *input_, eos_sent, kRemoteRemoveName, kTarget);
}

runtime::Task<RemoteRemoveOperator::RunEnd> RemoteRemoveOperator::removal_run(
    const std::shared_ptr<ExecutionContext>& context, request::OpProfileData& profile,
    std::vector<types::DocumentId>& reported, bool& eos_sent) {
  profile.set_executing();
  const std::string statement = remote_remove_statement(node_->mode, node_->datasource, node_->collection);

  for (const std::string& url : node_->nodes) {
    const std::string label = node_label(url);
    if (node_->node_filter) {
      // The filter sees {alias: {"_node": label}}.
      Value::Object probe{{node_->alias, Value(Value::Object{{"_node", Value(label)}})}};
      auto document = async_expression::document_of(probe);
      bool passes = co_await node_filter_passes(*node_->node_filter, document, context, profile, kTarget);
      if (!passes) continue;
    }
    // Computed per node and not once per run, because entries leave removals_ as nodes report
    // them. With a, b and c gathered and b reported by the first node, the second is asked for a
    // and c.
    Value::Array ids = ids_for(label);
    if (ids.empty()) continue;

    access::RemoteQueryScanOperation operation;
    operation.auth = node_->auth;
    operation.stmt = statement;
    operation.args.emplace("ids", Value::array(std::move(ids)));
    operation.node = url;
    access::ScanDescriptor descriptor{std::nullopt, std::nullopt, access::ScanOperation{std::move(operation)},
                                    access::DiffScanCondition::Never};

    profile.set_receiving();
    auto request_id = request::format_request_id(context->identity().uuid);
    auto opened = co_await remote_->execute_remote(std::move(request_id), descriptor);
    profile.set_executing();
    if (!opened) {
      co_await finish_on_remote_error(*output_, *input_, std::move(opened.error()), profile, kTarget);
      co_return RunEnd::Closed;
    }
    access::ScanReceiverPtr stream = std::move(*opened);

    for (;;) {
      profile.set_receiving();
      auto next = co_await stream->receive();
      {
        auto heartbeat_yields = output_->heartbeat_yields();
        auto sender_yields = output_->yields();
        auto receiver_yields = input_->yields() + stream->yields();
        co_await budget_.check_budget(profile, heartbeat_yields, sender_yields, receiver_yields);
      }
      if (!next) {
        stream->stop();
        break;
      }
      if (!next->has_value()) {
        // One node's failure leaves the others to do their part.
        co_await forward_error(*output_, std::move(next->error()), kTarget);
        stream->stop();
        break;
      }
      value::ScanItem item = std::move(**next);
      // A refused row, or one without a usable id, costs one error on the output, and the rest of
      // the stream is still read.
      if (auto refused = refuse_remote_row(item)) {
        co_await forward_error(*output_, std::move(*refused), kTarget);
        continue;
      }
      auto built = value::Item::new_from_scan_item(node_->alias, std::move(item));
      if (!built) {
        auto error = Error(value::id_eval_error(built.error()));
        co_await forward_error(*output_, std::move(error), kTarget);
        continue;
      }
      types::DocumentId id = built->id();
      // Recorded before the lookup and the send, so an id still counts as changed when it was not
      // gathered, was already reported by an earlier node, or belongs to a row the consumer does
      // not take.
      reported.push_back(id);
      // The extracted handle is empty for an id that was not gathered or was already reported, and
      // its row is empty without RETURNING. In both cases there is nothing to emit, but the entry
      // is gone for the nodes that follow.
      auto gathered = removals_.extract(id);
      if (gathered.empty() || !gathered.mapped()) continue;

      profile.set_sending();
      auto outcome = co_await output_->send(std::move(*gathered.mapped()));
      if (outcome == SendOutcome::Delivered) {
        profile.documents_out.fetch_add(1, std::memory_order_relaxed);
        profile.set_executing();
        continue;
      }
      // The consumer did not take the row, so the node's stream is stopped first. A stop then ends
      // the operator, while a reset clears both sides and the map so that the next row starts a
      // new run.
      stream->stop();
      if (outcome == SendOutcome::Stopped) co_return RunEnd::Finish;
      input_->reset();
      output_->reset();
      removals_.clear();
      co_return RunEnd::Abandoned;
    }
  }

  // Set before the send, so finish_operator() counts the marker as sent even when the consumer has
  // stopped.
  eos_sent = true;
  auto outcome = co_await output_->send(value::Item::new_eos());
  if (outcome == SendOutcome::Stopped) {
    ZLOG_DEBUG(kTarget, "Failed to forward EOS");
    co_return RunEnd::Finish;
  }
  output_->reset();
  // Ids that no node reported are dropped here and do not carry over into the next run.
  removals_.clear();
  co_return RunEnd::NextRun;
}

}  // namespace zelto::zql::execution::modification
