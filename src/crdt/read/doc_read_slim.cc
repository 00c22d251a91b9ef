// Reads over the bytes of a slim document record, without decoding the document.
//
// The record is indexed once (ucbor); the walks then move between the indexed items and decode
// only the value they end on. Slim record shapes read here:
//   document     {"a": actor, "v": summary, "r": root entry}
//   entry        {"d": dots, "t": tombstone, "v": embedded CRDT}   ("v" only with a value)
//   embedded     {tag: record}: "m" map, "r" register, others not walked
//   map record   {"v": {key: entry, [key, CrdtType]: entry, ...}}  (a bare key is a register)
//   register     {"v": value, "d": dot, "b": bottom}
// Members are also found by their field position as an unsigned key.
#include "cbor/reader.h"

#include <deque>

#include "crdt/read/doc_read_internal.h"
#include "crdt/read/eval_document.h"
#include "crdt/read/eval_views.h"
#include "crdt/records/map_records.h"
#include "crdt/read/materialise.h"
#include "crdt/records/slim_cbor.h"
#include "ql/eval.h"
#include "types/value/value_cbor.h"

namespace zelto::crdt::document::detail {

using types::EvalValue;
using types::Value;

namespace {

// One indexed item.
struct Item {
  std::span<const std::uint8_t> in;
  std::span<const ucbor::PartLink> entries;
  std::uint32_t i = 0;

  const ucbor::PartLink& link() const { return entries[i]; }
  ucbor::Kind kind() const { return link().kind; }
  Item at(std::uint32_t j) const { return Item{in, entries, j}; }

  // Calls f(key, value) for each member of a map, in order; stops when f returns false.
  template <class F>
  void for_each_member(F&& f) const {
    const std::uint32_t end = link().next;
    std::uint32_t k = i + 1;
    while (k < end) {
      const std::uint32_t v = entries[k].next;
      if (v >= end) return;
      if (!f(at(k), at(v))) return;
      k = entries[v].next;
    }
  }
  bool map_empty() const { return link().next == i + 1; }

  // The member under the text key `key` or the unsigned key `position`; the first one wins.
  std::optional<Item> member(std::string_view key, std::uint64_t position) const {
    std::optional<Item> found;
    for_each_member([&](const Item& k, const Item& v) {
      if ((k.kind() == ucbor::Kind::TextString && k.link().eq_str(in, key)) ||
          (k.kind() == ucbor::Kind::UnsignedInt && k.link().as_u64(in) == position)) {
        found = v;
        return false;
      }
      return true;
    });
    return found;
  }

  std::span<const std::uint8_t> from_here() const { return in.subspan(link().offset); }
};

std::expected<Value, Error> read_value(const Item& it) {
  cbor::Reader r(it.from_here());
  auto v = types::read_cbor(r);
  if (!v) return std::unexpected(Error::invalid_cbor(std::move(v.error())));
  return std::move(*v);
}

std::expected<EmbeddedCrdt, Error> read_embedded(const Item& it) {
  cbor::Reader r(it.from_here());
  auto head = r.next();
  if (!head) return std::unexpected(Error::invalid_cbor(std::move(head.error())));
  auto v = read_embedded_crdt(r, *head);
  if (!v) return std::unexpected(Error::invalid_cbor(std::move(v.error())));
  return std::move(*v);
}

// The tag of an embedded CRDT record and its inner record.
struct Embedded {
  std::string_view tag;
  Item record;
};

std::expected<Embedded, Error> embedded_of(const Item& it) {
  if (it.kind() != ucbor::Kind::Map || it.map_empty()) return std::unexpected(Error::invalid_eval_cbor());
  const Item key = it.at(it.i + 1);
  if (key.kind() != ucbor::Kind::TextString) return std::unexpected(Error::invalid_eval_cbor());
  auto text = key.link().as_str_bytes(it.in);
  if (!text || text->is_owned()) {
    // An indefinite-length tag never comes from our writers; let the full reader judge it.
    return Embedded{std::string_view(), it.at(key.link().next)};
  }
  return Embedded{text->str(), it.at(key.link().next)};
}

// The entry values of `key` in a map record ("m"), of the declared type when one is given.
struct VariantSearch {
  std::optional<Item> counted;  // the value of the one variant that counts
  bool several = false;         // more than one counts: the latest-variant rule must choose
};

std::expected<VariantSearch, Error> find_variant(const Item& map_record, std::string_view key,
                                                 std::optional<CrdtType> declared) {
  VariantSearch out;
  if (map_record.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
  const auto values = map_record.member("v", 0);
  if (!values || (values->kind() == ucbor::Kind::Map && values->map_empty())) return out;
  if (values->kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
  std::optional<Error> failed;
  values->for_each_member([&](const Item& k, const Item& entry) {
    std::uint64_t type = static_cast<std::uint64_t>(CrdtType::Register);
    if (k.kind() == ucbor::Kind::TextString) {
      if (!k.link().eq_str(k.in, key)) return true;
    } else if (k.kind() == ucbor::Kind::Array) {
      const std::uint32_t end = k.link().next;
      const std::uint32_t first = k.i + 1;
      if (first >= end) return true;
      const Item name = k.at(first);
      if (name.kind() != ucbor::Kind::TextString || !name.link().eq_str(k.in, key)) return true;
      const std::uint32_t second = name.link().next;
      const auto t = second < end ? k.at(second).link().as_u64(k.in) : std::nullopt;
      if (!t || *t > 5) {
        failed = Error::invalid_eval_cbor();
        return false;
      }
      type = *t;
    } else {
      return true;
    }
    if (declared && static_cast<std::uint64_t>(*declared) != type) return true;
    if (entry.kind() != ucbor::Kind::Map) return true;
    const auto v = entry.member("v", 2);
    if (!v) return true;
    if (out.counted) {
      out.several = true;
      return false;
    }
    out.counted = *v;
    return true;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// Index capacity kept between reads (about 1.5 MB); larger indexes are released after use.
constexpr std::size_t kKeepEntries = 1 << 17;

// The item index of one record. It is scratch space: one per thread is reused, so that large
// records do not pay for fresh pages on every read (one item per four bytes is reserved).
class ScratchIndex {
 public:
  ScratchIndex() { entries().clear(); }
  ~ScratchIndex() {
    if (entries().capacity() > kKeepEntries) std::vector<ucbor::PartLink>().swap(entries());
  }
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;

  // The root entry's value of a slim document record: InvalidCbor for bytes that do not parse,
  // InvalidEvalCbor without a root entry, EmptyCRDT when the root has no value.
  std::expected<Item, Error> root_value(std::span<const std::uint8_t> record) {
    auto atom = parse(record);
    if (!atom) return std::unexpected(std::move(atom.error()));
    const Item doc{atom->input(), atom->entries(), atom->index()};
    if (doc.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
    const auto root = doc.member("r", 2);
    if (!root || root->kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
    const auto value = root->member("v", 2);
    if (!value) return std::unexpected(Error::empty_crdt());
    return *value;
  }

  // The record indexed; the atom borrows this index's entries.
  std::expected<ucbor::Atom, Error> parse(std::span<const std::uint8_t> record) {
    entries().reserve(record.size() / 4 + 1);
    return slim_cbor::parse(record, entries());
  }

 private:
  static std::vector<ucbor::PartLink>& entries() {
    thread_local std::vector<ucbor::PartLink> e;
    return e;
  }
};

using Outcome = std::expected<std::optional<EvalValue<Value>>, Error>;
const Outcome kHandOver = std::optional<EvalValue<Value>>();
EvalValue<Value> missing() { return EvalValue<Value>::missing(); }

// Continues the remaining segments inside a plain value (a declared type leads nowhere there).
EvalValue<Value> walk_plain(Value v, std::span<const zql_shared::CrdtPathSegment> rest) {
  for (const auto& seg : rest) {
    Value::Object* o = v.if_object();
    if (!o || seg.declared) return missing();
    auto it = o->find(seg.key);
    if (it == o->end()) return missing();
    Value next = std::move(it->second);
    v = std::move(next);
  }
  return EvalValue<Value>(std::move(v));
}

}  // namespace

namespace {

// The typed-path walk from the record's root value. `strict_view` hands over a final CRDT value
// that has no query-result view instead of answering MISSING, for reads that fall back to the
// untyped view there.
Outcome walk_from_root(Item cur, std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
                       zql_shared::OnUnknownType rule, bool strict_view) {
  for (std::size_t s = 0; s < path.size(); ++s) {
    const auto& seg = path[s];
    auto emb = embedded_of(cur);
    if (!emb) return std::unexpected(std::move(emb.error()));
    if (emb->tag.size() != 1) return kHandOver;
    if (emb->tag == "m") {
      auto found = find_variant(emb->record, seg.key, seg.declared);
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->several) return kHandOver;
      if (!found->counted) return std::optional(missing());
      cur = *found->counted;
      continue;
    }
    if (emb->tag == "r") {
      if (emb->record.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
      const auto value = emb->record.member("v", 0);
      if (!value) return std::unexpected(Error::invalid_eval_cbor());
      if (value->kind() != ucbor::Kind::Map || seg.declared) return std::optional(missing());
      std::optional<Item> member;
      value->for_each_member([&](const Item& k, const Item& v) {
        if (k.kind() == ucbor::Kind::TextString && k.link().eq_str(k.in, seg.key)) {
          member = v;
          return false;
        }
        return true;
      });
      if (!member) return std::optional(missing());
      auto plain = read_value(*member);
      if (!plain) return std::unexpected(std::move(plain.error()));
      return std::optional(walk_plain(std::move(*plain), path.subspan(s + 1)));
    }
    return kHandOver;
  }

  auto emb = embedded_of(cur);
  if (!emb) return std::unexpected(std::move(emb.error()));
  if (emb->tag == "r") {
    if (emb->record.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
    const auto value = emb->record.member("v", 0);
    if (!value) return std::unexpected(Error::invalid_eval_cbor());
    auto plain = read_value(*value);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return std::optional(EvalValue<Value>(std::move(*plain)));
  }
  auto whole = read_embedded(cur);
  if (!whole) return std::unexpected(std::move(whole.error()));
  auto r = to_zql_result_value(*whole, declared, rule);
  if (!r) return strict_view ? kHandOver : std::optional(missing());
  return std::optional(EvalValue<Value>(std::move(*r)));
}

}  // namespace

std::expected<std::optional<EvalValue<Value>>, Error> slim_materialize_crdt_path(
    std::span<const std::uint8_t> record, std::span<const zql_shared::CrdtPathSegment> path,
    zql_shared::CrdtMapRef declared, zql_shared::OnUnknownType rule) {
  ScratchIndex index;
  auto root_value = index.root_value(record);
  if (!root_value) return std::unexpected(std::move(root_value.error()));
  return walk_from_root(*root_value, path, declared, rule, false);
}

std::optional<SlimFieldValues> slim_field_values(std::span<const std::uint8_t> record,
                                                 std::span<const zql_shared::CrdtPath> paths) {
  ScratchIndex index;
  auto doc = index.parse(record);
  if (!doc) return std::nullopt;
  // The tombstone test of the stored member, on the same index.
  auto root = slim_cbor::record_member(*doc, "r", 2);
  if (!root || !*root) return std::nullopt;
  auto tombstone = slim_cbor::entry_is_pure_tombstone(**root);
  if (!tombstone) return std::nullopt;
  SlimFieldValues out;
  out.tombstone = *tombstone;
  if (*tombstone) return out;
  const Item top{doc->input(), doc->entries(), doc->index()};
  if (top.kind() != ucbor::Kind::Map) return std::nullopt;
  const auto entry = top.member("r", 2);
  if (!entry || entry->kind() != ucbor::Kind::Map) return std::nullopt;
  // A root without a value: the decoded read says what that gives.
  const auto value = entry->member("v", 2);
  if (!value) return std::nullopt;
  out.values.reserve(paths.size());
  for (const auto& path : paths) {
    auto v = walk_from_root(*value, path, zql_shared::CrdtMapRef::none(), zql_shared::OnUnknownType::LatestVariant, true);
    if (!v || !*v) return std::nullopt;
    out.values.push_back(std::move(**v));
  }
  return out;
}

namespace {

// The older query language on the record's items. Map keys are entered while exactly one variant
// of the key holds a value; register values are read member by member; anything else is decoded
// where the walk meets it (only that value), and projections, flattening and function calls work
// on views of such decoded values. A key with several live variants needs the legacy rule, which
// asks the variants' content: the evaluation hands over to the decoded document then.
class SlimEvalContext {
 public:
  struct Node {
    enum class Kind : std::uint8_t { Root, Crdt, Plain, View };
    Kind kind = Kind::View;
    std::uint32_t item = 0;  // Crdt: an embedded CRDT record; Plain: a plain value
    ValueLike view = ValueLike::null();
  };
  using Error = crdt::Error;
  // Absent fields, indexes and wrong kinds are errors, as on the decoded document (eval_views.h).
  static constexpr bool kRightOverrulesLeftError = true;

  SlimEvalContext(Item root, const Value& overlay) : root_(root), overlay_(overlay) {}

  bool handed_over() const noexcept { return handed_over_; }
  Node root() const { return Node{Node::Kind::Root, root_.i, ValueLike::null()}; }

  std::expected<Node, Error> field(const Node& n, std::string_view name) {
    switch (n.kind) {
      case Node::Kind::Root: {
        if (const Value* m = overlay_.get_field(name)) return view_node(view(*m));
        return field(crdt_node(root_.i), name);
      }
      case Node::Kind::Crdt: {
        auto emb = embedded_of(root_.at(n.item));
        if (!emb) return std::unexpected(std::move(emb.error()));
        if (emb->tag == "m") {
          auto found = find_variant(emb->record, name, std::nullopt);
          if (!found) return std::unexpected(std::move(found.error()));
          if (found->several) return hand_over();
          if (!found->counted) return std::unexpected(Error::invalid_pointer());
          return crdt_node(found->counted->i);
        }
        if (emb->tag == "r") {
          auto v = register_value(*emb);
          if (!v) return std::unexpected(std::move(v.error()));
          return field(*v, name);
        }
        auto v = as_view(n);
        if (!v) return std::unexpected(std::move(v.error()));
        return field(view_node(*v), name);
      }
      case Node::Kind::Plain: {
        const Item it = root_.at(n.item);
        if (it.kind() != ucbor::Kind::Map) return std::unexpected(Error::wrong_type());
        std::optional<Item> member;
        it.for_each_member([&](const Item& k, const Item& v) {
          if (k.kind() == ucbor::Kind::TextString && k.link().eq_str(k.in, name)) member = v;
          return true;  // the last duplicate wins, as when the value is decoded
        });
        if (!member) return std::unexpected(Error::invalid_pointer());
        return plain_node(member->i);
      }
      case Node::Kind::View: {
        auto r = views_.field(n.view, name);
        if (!r) return std::unexpected(std::move(r.error()));
        return view_node(*r);
      }
    }
    return std::unexpected(Error::wrong_type());
  }

  std::expected<Node, Error> index(const Node& n, std::int32_t i) {
    if (n.kind == Node::Kind::Plain) {
      const Item it = root_.at(n.item);
      if (it.kind() != ucbor::Kind::Array) return std::unexpected(Error::wrong_type());
      std::vector<std::uint32_t> elements;
      for (std::uint32_t k = it.i + 1; k < it.link().next; k = it.entries[k].next) elements.push_back(k);
      const std::int64_t at = i < 0 ? static_cast<std::int64_t>(elements.size()) + i : i;
      if (at < 0 || at >= static_cast<std::int64_t>(elements.size())) return std::unexpected(Error::invalid_index());
      return plain_node(elements[static_cast<std::size_t>(at)]);
    }
    if (n.kind == Node::Kind::Crdt) {
      auto emb = embedded_of(root_.at(n.item));
      if (!emb) return std::unexpected(std::move(emb.error()));
      if (emb->tag == "m") return std::unexpected(Error::wrong_type());
      if (emb->tag == "r") {
        auto v = register_value(*emb);
        if (!v) return std::unexpected(std::move(v.error()));
        return index(*v, i);
      }
    }
    if (n.kind == Node::Kind::Root) return std::unexpected(Error::wrong_type());
    auto v = as_view(n);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = views_.index(*v, i);
    if (!r) return std::unexpected(std::move(r.error()));
    return view_node(*r);
  }

  std::expected<Node, Error> literal(const ql::Ast& a) {
    auto r = views_.literal(a);
    if (!r) return std::unexpected(std::move(r.error()));
    return view_node(*r);
  }
  Node boolean(bool b) { return view_node(ValueLike::boolean(b)); }
  Node null() { return view_node(ValueLike::null()); }

  bool is_truthy(const Node& n) {
    auto v = as_view(n);
    if (!v) {
      failed_ = std::move(v.error());
      return false;
    }
    return old_builder_is_truthy(*v);
  }

  std::expected<std::optional<bool>, Error> compare(ql::Comparator op, const Node& l, const Node& r) {
    auto a = as_view(l);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = as_view(r);
    if (!b) return std::unexpected(std::move(b.error()));
    return views_.compare(op, *a, *b);
  }

  Error unsupported(const ql::Ast& a) { return views_.unsupported(a); }
  Error condition_false(const ql::Ast& a) { return views_.condition_false(a); }

  // Projections, flattening and function calls decode only the value they work on (the array,
  // the arguments) and go on over views of it, as the decoded evaluation does.
  std::expected<std::vector<Node>, Error> elements(const Node& n, const ql::Ast& at) {
    auto v = as_view(n);
    if (!v) return std::unexpected(std::move(v.error()));
    auto items = views_.elements(*v, at);
    if (!items) return std::unexpected(std::move(items.error()));
    return view_nodes(std::move(*items));
  }
  std::optional<std::vector<Node>> as_array(const Node& n) {
    auto v = as_view(n);
    if (!v) {
      failed_ = std::move(v.error());
      return std::nullopt;
    }
    auto items = views_.as_array(*v);
    if (!items) return std::nullopt;
    return view_nodes(std::move(*items));
  }
  Node make_array(std::vector<Node> items) {
    auto views = as_views(items);
    if (!views) {
      failed_ = std::move(views.error());
      return null();
    }
    return view_node(views_.make_array(std::move(*views)));
  }
  std::expected<Node, Error> call(const ql::Ast& fn, std::vector<Node> args) {
    auto views = as_views(args);
    if (!views) return std::unexpected(std::move(views.error()));
    auto r = views_.call(fn, std::move(*views));
    if (!r) return std::unexpected(std::move(r.error()));
    return view_node(*r);
  }

  // The node's value as a view; plain and CRDT values are decoded here (only that value).
  std::expected<ValueLike, Error> as_view(const Node& n) {
    if (failed_) return std::unexpected(*failed_);
    switch (n.kind) {
      case Node::Kind::View:
        return n.view;
      case Node::Kind::Plain: {
        auto v = read_value(root_.at(n.item));
        if (!v) return std::unexpected(std::move(v.error()));
        values_.push_back(std::move(*v));
        return view(values_.back());
      }
      case Node::Kind::Crdt: {
        auto emb = embedded_of(root_.at(n.item));
        if (!emb) return std::unexpected(std::move(emb.error()));
        if (emb->tag == "r") {
          auto v = register_value(*emb);
          if (!v) return std::unexpected(std::move(v.error()));
          return as_view(*v);
        }
        auto c = read_embedded(root_.at(n.item));
        if (!c) return std::unexpected(std::move(c.error()));
        crdts_.push_back(std::move(*c));
        return view(crdts_.back());
      }
      case Node::Kind::Root: {
        auto r = as_view(crdt_node(root_.i));
        if (!r) return std::unexpected(std::move(r.error()));
        return ValueLike::object(static_cast<const ObjectLike*>(&overlays_.emplace_back(overlay_, *r)));
      }
    }
    return ValueLike::null();
  }

  // A failure met where the evaluator has no room for it (truthiness).
  const std::optional<Error>& failed() const noexcept { return failed_; }

 private:
  Node crdt_node(std::uint32_t item) const { return Node{Node::Kind::Crdt, item, ValueLike::null()}; }
  Node plain_node(std::uint32_t item) const { return Node{Node::Kind::Plain, item, ValueLike::null()}; }
  Node view_node(ValueLike v) const { return Node{Node::Kind::View, 0, v}; }

  std::vector<Node> view_nodes(std::vector<ValueLike> views) const {
    std::vector<Node> out;
    out.reserve(views.size());
    for (const auto& v : views) out.push_back(view_node(v));
    return out;
  }
  std::expected<std::vector<ValueLike>, Error> as_views(const std::vector<Node>& nodes) {
    std::vector<ValueLike> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) {
      auto v = as_view(n);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(*v);
    }
    return out;
  }

  std::unexpected<Error> hand_over() {
    handed_over_ = true;
    return std::unexpected(Error::noop());
  }

  std::expected<Node, Error> register_value(const Embedded& emb) {
    if (emb.record.kind() != ucbor::Kind::Map) return std::unexpected(Error::invalid_eval_cbor());
    const auto v = emb.record.member("v", 0);
    if (!v) return std::unexpected(Error::invalid_eval_cbor());
    return plain_node(v->i);
  }

  Item root_;
  const Value& overlay_;
  ViewEvalContext views_;
  std::deque<Value> values_;
  std::deque<EmbeddedCrdt> crdts_;
  std::deque<OverlayObject> overlays_;
  std::optional<Error> failed_;
  bool handed_over_ = false;
};

static_assert(ql::CollectionContext<SlimEvalContext>);

// The pair's evaluator over the record (the members eval_query_pair asks for).
class SlimEval {
 public:
  explicit SlimEval(SlimEvalContext& ctx) : ctx_(ctx) {}
  std::expected<Value, Error> with_feed_old_builder_query_to(const ql::Ast& expr) const {
    auto r = ql::evaluate(ctx_, expr, ctx_.root());
    if (!r) return std::unexpected(std::move(r.error()));
    if (ctx_.failed()) return std::unexpected(*ctx_.failed());
    auto v = ctx_.as_view(*r);
    if (!v) return std::unexpected(std::move(v.error()));
    return to_value(*v);
  }
  // Never asked: pairs with ZQL expressions are not evaluated here.
  std::expected<EvalValue<Value>, Error> feed_zql_to(const zql_shared::ScalarExpr&) const {
    return std::unexpected(Error::noop());
  }

 private:
  SlimEvalContext& ctx_;
};

}  // namespace

std::expected<std::optional<Value>, Error> slim_eval_with_overlay(std::span<const std::uint8_t> record,
                                                                 const Value& overlay,
                                                                 const zql_shared::QueryExprPair& pair) {
  if (pair.main.is_zql() || (pair.condition && pair.condition->is_zql())) return std::optional<Value>();
  ScratchIndex index;
  auto root = index.root_value(record);
  if (!root) return std::unexpected(std::move(root.error()));
  SlimEvalContext ctx(*root, overlay);
  auto r = eval_query_pair(SlimEval(ctx), pair);
  if (ctx.handed_over()) return std::optional<Value>();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Value>(std::move(*r));
}

}  // namespace zelto::crdt::document::detail
