/*
 * Takes traces from creation or receipt through to the information sent on, using a fake
 * propagator and exporter with predictable ids, so that expected contexts can be written as
 * literals such as "50-100". The exporter notes parents, links and ended spans, and the tests
 * compare these notes directly. The installed export is process-wide state, so tests that need it
 * install it first and the fixture takes it out again afterwards. The ids come from counters, so
 * the order in which a test opens its traces decides the numbers it expects.
 */
#include "store/propagation.h"

#include <gtest/gtest.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

namespace zelto::store::propagation {
namespace {

using logging::trace_export::Extractor;
using logging::trace_export::Injector;

// Writes "<trace id byte 15>-<span id>" under "tp"; reads it back as a remote context.
class TestPropagator final : public logging::trace_export::TextMapPropagator {
 public:
  void inject(const SpanContext& c, Injector& carrier) const override {
    // Byte 15 is enough here because TestExporter fills no other byte of the trace id: trace 50
    // with span 100 is written as "50-100".
    carrier.set("tp", fmt::format("{}-{}", c.trace_id[15], c.span_id));
  }
  SpanContext extract(const Extractor& carrier) const override {
    auto v = carrier.get("tp");
    if (!v) return {};
    auto dash = v->find('-');
    unsigned trace = 0;
    std::uint64_t span = 0;
    // The dash is tested first because the later operands add its position to the data pointer. A
    // missing dash, or no number on either side of it, yields the default context, just as a
    // missing "tp" does.
    if (dash == std::string_view::npos ||
        std::from_chars(v->data(), v->data() + dash, trace).ec != std::errc() ||
        std::from_chars(v->data() + dash + 1, v->data() + v->size(), span).ec != std::errc()) {
      return {};
    }
    SpanContext c;
    c.trace_id[15] = static_cast<std::uint8_t>(trace);
    c.span_id = span;
    c.remote = true;
    return c;
  }
};

// Numbers spans 100, 101, ...; a span without a valid parent starts trace 50, 51, ...
class TestExporter final : public logging::trace_export::SpanExporter {
 public:
  SpanContext start(const logging::Span&, const SpanContext& parent) override {
    std::lock_guard lock(mu);
    SpanContext c;
    // A child keeps its parent's trace id. A root starts from the default id and has byte 15 set
    // below, so the first root is in trace 50 and the next in 51.
    c.trace_id = parent.is_valid() ? parent.trace_id : SpanContext{}.trace_id;
    if (!parent.is_valid()) c.trace_id[15] = next_trace++;
    c.span_id = next_span++;
    // Roots are stored too, with their invalid parent. A test can thus tell a root from a span
    // that was never started, for which at() throws.
    parents[c.span_id] = parent;
    return c;
  }
  void add_link(const SpanContext& span, const SpanContext& target, std::vector<logging::Field> attributes) override {
    std::lock_guard lock(mu);
    links.push_back({span.span_id, target.span_id, std::move(attributes)});
  }
  void end(const SpanContext& span) override {
    std::lock_guard lock(mu);
    ended.push_back(span.span_id);
  }

  // `from` is the span that carries the link and `to` is the span it points at.
  struct Link {
    std::uint64_t from, to;
    std::vector<logging::Field> attributes;
  };
  // Held by start, add_link and end while they change the counters and lists. The tests read the
  // lists without it, once those calls have returned.
  std::mutex mu;
  std::uint8_t next_trace = 50;
  std::uint64_t next_span = 100;
  std::map<std::uint64_t, SpanContext> parents;
  std::vector<Link> links;
  // One entry per call of end, in call order, so a span ended twice would appear twice.
  std::vector<std::uint64_t> ended;
};

// Each call allocates its own collection string, yet two keys with the same name compare equal,
// because DocChangeKey compares names through SharedNameEq and not by pointer. The tests rely on
// this when they compare a sent key with a fresh key().
DocChangeKey key(std::string collection = "cars") {
  return DocChangeKey{std::make_shared<const std::string>(std::move(collection)), types::DocumentId::from_trusted_str("d1"),
                      crdt::Dot(crdt::ActorId::from_siteid64_epoch64(1, 2), 7)};
}
PropagationTraceInfo info(std::optional<TraceContextMap> context) { return {key(), std::move(context)}; }

// The empty key stands for a peer without an identity; a trace given it leaves out the matching
// peer field.
const base::PeerPubkey kNoKey;
const base::PeerPubkey kLocal = base::PeerPubkey::from_bytes(std::vector<std::uint8_t>{1, 2, 3});
const base::PeerPubkey kSender = base::PeerPubkey::from_bytes(std::vector<std::uint8_t>{4, 5, 6});

class PropagationTest : public ::testing::Test {
 protected:
  // Without this the exporter of one test would stay installed for the tests that run after it in
  // the same process.
  ~PropagationTest() override { logging::trace_export::install(nullptr); }
  // Trace export on: the test propagator and exporter.
  void export_on() {
    logging::trace_export::install(std::make_shared<const logging::trace_export::TraceExport>(
        logging::trace_export::TraceExport{std::make_shared<const TestPropagator>(), exporter}));
  }
  // Only the propagator: spans get no context, as on a peer that does not export.
  void propagator_only() {
    logging::trace_export::install(std::make_shared<const logging::trace_export::TraceExport>(
        logging::trace_export::TraceExport{std::make_shared<const TestPropagator>(), nullptr}));
  }
  // Also held by the installed export, so what the spans report can be read here. GoogleTest
  // builds a new fixture for each test, which restarts the numbering at span 100 and trace 50.
  std::shared_ptr<TestExporter> exporter = std::make_shared<TestExporter>();
};

// In these cases the own span has no context, so the received map is the only thing to hand on.
// "9-77" is readable by the test propagator as trace 9, span 77, and still the whole map goes out,
// "vendor" entry included, which a freshly injected context would not contain.
TEST_F(PropagationTest, WithoutExportContextsAreOnlyRelayed) {
  const TraceContextMap received{{"tp", "9-77"}, {"vendor", "x"}};
  const TraceContextMap unreadable{{"something", "else"}};
  struct Case {
    std::string what;
    bool propagator;
    std::optional<TraceContextMap> in;
    std::optional<TraceContextMap> out;
  };
  for (const Case& c : std::vector<Case>{
           {"no context received, none sent", false, std::nullopt, std::nullopt},
           {"a context the no-op propagator cannot read is relayed", false, received, received},
           {"a valid context is relayed when the own span has none", true, received, received},
           {"an unreadable context is relayed", true, unreadable, unreadable},
           {"an empty map is relayed as it came", true, TraceContextMap{}, TraceContextMap{}},
       }) {
    SCOPED_TRACE(c.what);
    // The setting outlasts an iteration, so it is cleared each time to keep a case from depending
    // on the one before it.
    logging::trace_export::install(nullptr);
    if (c.propagator) propagator_only();
    auto trace = PropagationTrace::extend_from_trace_info(info(c.in), kLocal, kSender);
    EXPECT_FALSE(trace.span_context().is_valid());
    auto sent = std::move(trace).into_trace_info();
    EXPECT_EQ(sent.key, key());
    EXPECT_EQ(sent.trace_context, c.out);
  }
  // A trace started here carries nothing either.
  EXPECT_EQ(PropagationTrace::create(key(), kLocal).into_trace_info().trace_context, std::nullopt);
}

TEST_F(PropagationTest, WithExportTheReceiverJoinsTheSendersTrace) {
  export_on();
  // Sender: a local trace, whose span roots a new trace and travels with the change.
  auto local = PropagationTrace::create(key(), kLocal);
  EXPECT_TRUE(local.span_context().is_valid());
  // Consuming the trace ends its span, which is why 100 is already in the ended list below while
  // the test goes on.
  auto sent = std::move(local).into_trace_info();
  ASSERT_TRUE(sent.trace_context);
  EXPECT_EQ(*sent.trace_context, (TraceContextMap{{"tp", "50-100"}}));
  EXPECT_EQ(exporter->ended, std::vector<std::uint64_t>{100});

  // Receiver: its span is the child of the sender's, and what it sends on names its own span.
  auto received = PropagationTrace::extend_from_trace_info(std::move(sent), kLocal, kSender);
  // The sender's span took 100, so this one is 101. It stays in trace 50 because "50-100" was read
  // back as a valid parent.
  EXPECT_EQ(received.span_context().span_id, 101u);
  EXPECT_EQ(exporter->parents.at(101).span_id, 100u);
  EXPECT_EQ(received.received_from(), kSender);
  auto relayed = std::move(received).into_trace_info();
  EXPECT_EQ(relayed.trace_context, (TraceContextMap{{"tp", "50-101"}}));

  // An unreadable context: the span starts a trace of its own, and the map goes on unchanged.
  auto odd = PropagationTrace::extend_from_trace_info(info(TraceContextMap{{"x", "y"}}), kLocal, kNoKey);
  // This is span 102, the root of trace 51, but neither number enters the map: the span is no
  // child of what was received, so its own context is not sent in its place.
  EXPECT_FALSE(exporter->parents.at(odd.span_context().span_id).is_valid());
  EXPECT_FALSE(odd.received_from());
  EXPECT_EQ(std::move(odd).into_trace_info().trace_context, (TraceContextMap{{"x", "y"}}));
}

// Both traces are roots, span 100 in trace 50 and span 101 in trace 51, so the link joins spans of
// two separate traces.
TEST_F(PropagationTest, RedundantTraceLinksToTheOneThatSupersedesIt) {
  export_on();
  auto first = PropagationTrace::create(key(), kLocal);
  auto second = PropagationTrace::create(key(), kLocal);
  first.link_redundant_to(second);
  ASSERT_EQ(exporter->links.size(), 1u);
  EXPECT_EQ(exporter->links[0].from, first.span_context().span_id);
  EXPECT_EQ(exporter->links[0].to, second.span_context().span_id);
  EXPECT_EQ(exporter->links[0].attributes,
            (std::vector<logging::Field>{logging::field("zelto.propagation.relationship", "redundant_with")}));
  // A dropped trace ends its span too, once.
  auto moved = std::move(first);
  { auto gone = std::move(moved); }
  // Span 100 passed through two moves before `gone` was destroyed, and neither move may end it.
  // Span 101 is absent because `second` is still alive.
  EXPECT_EQ(exporter->ended, std::vector<std::uint64_t>{100});
}

TEST_F(PropagationTest, SpanNamesTheChangeAndThePeers) {
  // Puts the two field lists of the span's record one after the other, so a single comparison
  // checks names, order and that no further field is present.
  auto names_of = [](const PropagationTrace& t) {
    std::vector<std::string> out;
    for (const auto& f : t.span().record()->fields()) out.push_back(f.name);
    for (const auto& f : t.span().record()->recorded_fields()) out.push_back(f.name);
    return out;
  };
  auto local = PropagationTrace::create(key(), kLocal);
  EXPECT_EQ(local.span().record()->name(), "doc_trace");
  EXPECT_EQ(local.span().record()->level(), logging::Level::Error);
  EXPECT_EQ(names_of(local), (std::vector<std::string>{"collection", "document_id", "dot", "local.peer_id"}));
  EXPECT_EQ(local.span().record()->fields()[0].value, logging::FieldValue(logging::Display{"cars"}));
  auto anonymous = PropagationTrace::extend_from_trace_info(info(std::nullopt), kNoKey, kNoKey);
  EXPECT_EQ(names_of(anonymous), (std::vector<std::string>{"collection", "document_id", "dot"}));
  // Only the sender has a key here, which shows that the two peer fields are left out
  // independently of each other.
  auto received = PropagationTrace::extend_from_trace_info(info(std::nullopt), kNoKey, kSender);
  EXPECT_EQ(names_of(received),
            (std::vector<std::string>{"collection", "document_id", "dot", "received_from.remote.peer_id"}));
}

// "b" is written first and twice: the map ends with its later value "3", and keys() gives "a"
// before "b" because the order is the map's and not that of writing. Both adapters refer to `map`,
// so it has to outlive them.
TEST(PropagationCarrier, InjectorReplacesAndExtractorReadsInOrder) {
  TraceContextMap map;
  span_context::TraceContextInjector injector(map);
  injector.set("b", "1");
  injector.set("a", "2");
  injector.set("b", "3");
  EXPECT_EQ(map, (TraceContextMap{{"a", "2"}, {"b", "3"}}));
  span_context::TraceContextExtractor extractor(map);
  EXPECT_EQ(extractor.get("b"), "3");
  EXPECT_EQ(extractor.get("c"), std::nullopt);
  EXPECT_EQ(extractor.keys(), (std::vector<std::string_view>{"a", "b"}));
}

TEST(PropagationDebug, KeyAndInfo) {
  auto k = key();
  // The id and dot parts come from their own debug(), so the test fixes only the layout around
  // them.
  const auto prefix = "DocChangeKey { coll_name: \"cars\", doc_id: " + k.doc_id.debug() + ", dot: " + k.dot.debug() + " }";
  EXPECT_EQ(k.debug(), prefix);
  EXPECT_EQ(info(std::nullopt).debug(), "PropagationTraceInfo { key: " + prefix + ", trace_context: None }");
  EXPECT_EQ(info(TraceContextMap{{"tp", "1-2"}}).debug(),
            "PropagationTraceInfo { key: " + prefix + ", trace_context: Some({\"tp\": \"1-2\"}) }");
}

}  // namespace
}  // namespace zelto::store::propagation
