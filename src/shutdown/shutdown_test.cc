/*
 * Runs shutdown operations on an io_context and checks two things: the order in which parts stop,
 * and the shape of the residue each kind of holder hands back. Order is read from a log the parts
 * share, where a name with "+" marks a start and with "-" an end. Residues are unpacked by the
 * composite and list helpers and compared by name. Tests that need to see a half-finished or
 * immediate completion step the operation with Driven, while the rest use run, which needs an
 * operation that can finish by itself. Objects under test are passed by reference and must outlive
 * the operation that reads them.
 */
#include "shutdown/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include <boost/json/parse.hpp>

#include "shutdown/json.h"
#include "shutdown/net.h"
#include "shutdown/test_support.h"
#include "shutdown/values.h"
#include "test_support/temp_dir.h"

namespace zelto::shutdown {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Driven;
using testing::Gate;
using testing::names_of;
using testing::Part;
using testing::run;

// A residue of another kind records a failure and yields a static empty composite, so the caller
// can go on without a null check. The result otherwise refers into `r`, so `r` has to stay alive
// and unreleased while it is used.
const CompositeResidue& composite(const Residue& r) {
  const auto* c = r.peek<CompositeResidue>();
  EXPECT_NE(c, nullptr) << "not a composite residue";
  static const CompositeResidue kNone;
  return c ? *c : kNone;
}

// An empty residue fails here too, because make_list turns a vector without items into Residue{}
// and not into an empty list. Tests that expect no items therefore check empty() instead.
const ResidueList& list(const Residue& r) {
  const auto* l = r.peek<ResidueList>();
  EXPECT_NE(l, nullptr) << "not a residue list";
  static const ResidueList kNone;
  return l ? *l : kNone;
}

// A record composed from its declaration, fields listed in declaration order.
struct Record final : Shutdown {
  // Default-constructed parts have a null log, which Part::shutdown dereferences, so each part
  // must be assigned before the record is shut down.
  Part a, b, c;
  Task<Residue> shutdown() const override { return shutdown_fields(a, b, c); }
};

TEST(CompositeShutdown, FieldsRunOneAtATimeInDeclarationOrder) {
  boost::asio::io_context ctx;
  std::vector<std::string> log;
  // The gate needs the same io_context that Driven polls, since the cancelled wait is resumed by a
  // handler queued there.
  Gate gate(ctx);
  Record rec;
  rec.a = Part{"a", &log, nullptr, true};
  rec.b = Part{"b", &log, &gate, false};
  rec.c = Part{"c", &log, nullptr, true};

  Driven op(ctx, rec.shutdown());
  EXPECT_FALSE(op.poll());
  // a has completed, b is pending, c has not been started.
  EXPECT_THAT(log, ElementsAre("a+", "a-", "b+"));

  // Cancelling the timer only queues the waiter's resumption. The cancellation error is redirected
  // into a local code, so `b` resumes normally, but not before the next poll.
  gate.open();
  ASSERT_TRUE(op.poll());
  EXPECT_THAT(log, ElementsAre("a+", "a-", "b+", "b-", "c+", "c-"));
  Residue residue = op.take();
  // `b` left nothing, yet its slot stays: a composite keeps one part per field, so positions match
  // the declaration order.
  EXPECT_THAT(names_of(composite(residue).parts), ElementsAre("a", "", "c"));
}

TEST(CompositeShutdown, ThroughTheInterfaceAndSharedPointers) {
  std::vector<std::string> log;
  auto rec = std::make_shared<Record>();
  rec->a = Part{"a", &log};
  rec->b = Part{"b", &log};
  rec->c = Part{"c", &log};
  // Only the interface type is visible from here, so the call reaches Record through virtual
  // dispatch. The shared pointer adds no layer: the residue below is the record's own composite.
  std::shared_ptr<const Shutdown> erased = rec;
  Residue residue = run(shutdown_of(erased));
  EXPECT_EQ(composite(residue).parts.size(), 3u);
  EXPECT_THAT(log, ElementsAre("a+", "a-", "b+", "b-", "c+", "c-"));
}

TEST(CompositeShutdown, AnUnawaitedOperationDoesNothing) {
  std::vector<std::string> log;
  Record rec;
  rec.a = Part{"a", &log};
  rec.b = Part{"b", &log};
  rec.c = Part{"c", &log};
  { Task<Residue> dropped = rec.shutdown(); }
  { Task<Residue> dropped = shutdown_of(std::vector<Part>{Part{"v", &log}}); }
  // Coroutine bodies start only when awaited, so neither the field loop nor the sequence walk
  // reached its first part. The second operation held only a reference to a temporary vector that
  // was gone at the end of its statement; such an operation may be dropped but not awaited.
  EXPECT_THAT(log, IsEmpty());
}

TEST(CompositeShutdown, RecordsAndVariantsWithoutFieldsLeaveAnEmptyComposite) {
  enum class Mode { kOff, kOn };
  // A default-constructed variant holds its first alternative, here std::monostate.
  std::variant<std::monostate, Part> none;
  std::vector<Task<Residue>> ops;
  ops.push_back(shutdown_fields());
  ops.push_back(shutdown_of(none));
  // Enumerations are not treated as plain values: they take the run_fields path with no fields and
  // leave a composite, where an integer would leave the empty residue.
  ops.push_back(shutdown_of(Mode::kOn));
  for (Task<Residue>& op : ops) {
    boost::asio::io_context ctx;
    Driven d(ctx, std::move(op));
    ASSERT_TRUE(d.poll());
    Residue r = d.take();
    // A composite without parts still counts as a residue, so a sequence of such values would keep
    // every one of them.
    ASSERT_FALSE(r.empty());
    EXPECT_THAT(composite(r).parts, IsEmpty());
  }
}

TEST(CompositeShutdown, AVariantShutsDownOnlyTheAlternativeItHolds) {
  std::vector<std::string> log;
  struct Other {
    std::vector<std::string>* log;
    Task<Residue> shutdown() const {
      log->push_back("other");
      co_return Residue{};
    }
  };
  std::variant<Other, Part> value = Part{"held", &log, nullptr, true};
  // The alternative is picked when shutdown_of is called, not when the operation is awaited, and
  // its address is kept. The variant must not change in between.
  Residue r = run(shutdown_of(value));
  EXPECT_THAT(log, ElementsAre("held+", "held-"));
  EXPECT_THAT(names_of(composite(r).parts), ElementsAre("held"));
}

TEST(CompositeShutdown, APairOfPlainValuesHoldsTwoEmptyResidues) {
  std::pair<std::uint64_t, std::string> pair{7, "x"};
  boost::asio::io_context ctx;
  Driven d(ctx, shutdown_of(pair));
  ASSERT_TRUE(d.poll());
  Residue r = d.take();
  // Both halves are plain, but a pair follows the field rule and not the sequence rule, so the two
  // empty residues are kept.
  ASSERT_EQ(composite(r).parts.size(), 2u);
  EXPECT_TRUE(composite(r).parts[0].empty());
  EXPECT_TRUE(composite(r).parts[1].empty());
}

TEST(ForwardingShutdown, OptionalForwardsOnlyWhenPresent) {
  std::vector<std::string> log;
  std::optional<Part> absent;
  boost::asio::io_context ctx;
  Driven d(ctx, shutdown_of(absent));
  ASSERT_TRUE(d.poll());
  EXPECT_TRUE(d.take().empty());

  std::optional<Part> present = Part{"p", &log, nullptr, true};
  Residue r = run(shutdown_of(present));
  ASSERT_NE(r.peek<std::string>(), nullptr);  // exactly the value's residue, not wrapped
  EXPECT_EQ(*r.peek<std::string>(), "p");
}

TEST(ForwardingShutdown, WeakPointerHoldsTheObjectOnlyDuringItsShutdown) {
  std::vector<std::string> log;
  auto part = std::make_shared<Part>(Part{"w", &log, nullptr, true});
  long count_during = 0;
  // Captured by reference so that the callback adds no owner. A copy stored inside the part would
  // raise the count to 3 and keep the part alive in a cycle, and the expiry check after the reset
  // would fail.
  part->during = [&] { count_during = part.use_count(); };
  std::weak_ptr<Part> weak = part;

  Residue r = run(shutdown_of(weak));
  // One owner is `part`, the other is the temporary strong pointer taken by forward_weak, which is
  // dropped again before the operation completes.
  EXPECT_EQ(count_during, 2);
  EXPECT_EQ(part.use_count(), 1);
  EXPECT_EQ(*r.peek<std::string>(), "w");

  // A weak pointer that was never bound and one whose object has died both fail to lock, so they
  // give the same empty residue. The log shows that the part ran only once.
  std::weak_ptr<Part> never;
  EXPECT_TRUE(run(shutdown_of(never)).empty());
  part.reset();
  EXPECT_TRUE(run(shutdown_of(weak)).empty());
  EXPECT_THAT(log, ElementsAre("w+", "w-"));
}

TEST(ForwardingShutdown, TheSameSharedObjectIsShutDownThroughEveryHolder) {
  std::vector<std::string> log;
  auto shared = std::make_shared<Part>(Part{"s", &log});
  struct Holders {
    std::shared_ptr<Part> first, second;
    Task<Residue> shutdown() const { return shutdown_fields(first, second); }
  } holders{shared, shared};
  run(holders.shutdown());
  // Nothing remembers what was already stopped, so two holders mean two full runs. This is why a
  // shutdown has to tolerate being repeated.
  EXPECT_THAT(log, ElementsAre("s+", "s-", "s+", "s-"));
}

TEST(SequenceShutdown, KeepsOnlyNonEmptyResiduesInOrder) {
  std::vector<std::string> log;
  std::vector<Part> parts{Part{"a", &log}, Part{"b", &log, nullptr, true}, Part{"c", &log}};
  Residue r = run(shutdown_of(parts));
  // Unlike a composite, a list drops empty residues, so an item's index says nothing about the
  // element it came from. All three elements were still shut down.
  EXPECT_THAT(names_of(list(r).items), ElementsAre("b"));
  EXPECT_THAT(log, ElementsAre("a+", "a-", "b+", "b-", "c+", "c-"));
}

TEST(SequenceShutdown, EmptyOrPlainSequencesLeaveTheEmptyResidue) {
  std::vector<Part> empty;
  std::vector<std::uint8_t> bytes{1, 2, 3};
  // Three strings exceed the inline capacity of 2, so this covers a small_vector that has moved to
  // heap storage.
  boost::container::small_vector<std::string, 2> texts{"a", "b", "c"};
  std::array<double, 2> numbers{1.0, 2.0};
  std::vector<Task<Residue>> ops;
  ops.push_back(shutdown_of(empty));
  ops.push_back(shutdown_of(bytes));
  ops.push_back(shutdown_of(texts));
  ops.push_back(shutdown_of(numbers));
  for (Task<Residue>& op : ops) {
    boost::asio::io_context ctx;
    Driven d(ctx, std::move(op));
    ASSERT_TRUE(d.poll());
    EXPECT_TRUE(d.take().empty());
  }
}

TEST(SequenceShutdown, DequeGoesFromFrontToBack) {
  std::vector<std::string> log;
  // The pushes give 2, then 1 2, then 1 2 3, then 0 1 2 3, so the names match the final positions
  // and not the insertion order.
  std::deque<Part> queue;
  queue.push_back(Part{"2", &log});
  queue.push_front(Part{"1", &log});
  queue.push_back(Part{"3", &log});
  queue.push_front(Part{"0", &log});
  run(shutdown_of(queue));
  EXPECT_THAT(log, ElementsAre("0+", "0-", "1+", "1-", "2+", "2-", "3+", "3-"));
}

TEST(SequenceShutdown, APendingElementHoldsBackTheRest) {
  boost::asio::io_context ctx;
  std::vector<std::string> log;
  Gate never_opened(ctx);
  std::vector<Part> parts{Part{"stuck", &log, &never_opened}, Part{"later", &log}};
  Driven d(ctx, shutdown_of(parts));
  EXPECT_FALSE(d.poll());
  // A second poll shows that the wait does not lapse by itself, since the gate's timer has no
  // reachable expiry.
  EXPECT_FALSE(d.poll());
  EXPECT_THAT(log, ElementsAre("stuck+"));
}

struct Key {
  std::string name;
  std::vector<std::string>* log;
  // Only the name takes part in the ordering, so the walk order does not depend on the log
  // pointer.
  bool operator<(const Key& o) const { return name < o.name; }
  Task<Residue> shutdown() const {
    log->push_back("key " + name);
    co_return Residue{};
  }
};

TEST(MapShutdown, OrderedMapGoesInKeyOrderKeyBeforeValue) {
  std::vector<std::string> log;
  std::map<Key, Part> map;
  // Inserted as b, a, c so that a walk in insertion order would be told apart from one in key
  // order.
  for (const char* k : {"b", "a", "c"}) map.emplace(Key{k, &log}, Part{k, &log});
  Residue r = run(shutdown_of(map));
  EXPECT_THAT(log, ElementsAre("key a", "a+", "a-", "key b", "b+", "b-", "key c", "c+", "c-"));
  // Pairs always leave a residue, so the list has one element per entry.
  ASSERT_EQ(list(r).items.size(), 3u);
  EXPECT_EQ(composite(list(r).items[0]).parts.size(), 2u);
}

TEST(MapShutdown, HashMapWalksEveryEntryOneAfterAnother) {
  std::vector<std::string> log;
  std::unordered_map<std::string, Part> map;
  for (const char* k : {"x", "y", "z"}) map.emplace(k, Part{k, &log});
  Residue r = run(shutdown_of(map));
  EXPECT_EQ(list(r).items.size(), 3u);
  ASSERT_EQ(log.size(), 6u);
  // Hash order is unspecified, so only adjacency is checked: each "+" entry must be followed
  // directly by the "-" entry of the same name, such as "x+" then "x-". String keys are plain and
  // log nothing.
  for (std::size_t i = 0; i < log.size(); i += 2) {
    EXPECT_EQ(log[i].back(), '+');
    EXPECT_EQ(log[i + 1], log[i].substr(0, log[i].size() - 1) + "-");
  }
}

TEST(MapShutdown, EmptyMapsCompleteAtOnceWithTheEmptyResidue) {
  std::map<int, Part> ordered;
  std::unordered_map<int, Part> hashed;
  std::vector<Task<Residue>> ops;
  ops.push_back(shutdown_of(ordered));
  ops.push_back(shutdown_of(hashed));
  for (Task<Residue>& op : ops) {
    boost::asio::io_context ctx;
    Driven d(ctx, std::move(op));
    ASSERT_TRUE(d.poll());
    EXPECT_TRUE(d.take().empty());
  }
}

TEST(MapShutdown, JsonObjectLeavesOnePairPerEntryWithoutWalkingValues) {
  boost::json::object empty;
  boost::asio::io_context ctx;
  Driven first(ctx, shutdown_of(empty));
  ASSERT_TRUE(first.poll());
  EXPECT_TRUE(first.take().empty());

  auto object = boost::json::parse(R"({"b": {"x": 1}, "B": [1, 2], "a": null})").as_object();
  Residue r = run(shutdown_of(object));
  ASSERT_EQ(list(r).items.size(), 3u);
  for (const Residue& pair : list(r).items) {
    ASSERT_EQ(composite(pair).parts.size(), 2u);
    // The first value is itself an object and would leave a list of pairs if it were walked, so an
    // empty second part shows that values are not entered.
    EXPECT_TRUE(composite(pair).parts[1].empty());
  }
}

TEST(PlainShutdown, BlockingLocksAreNotTakenAndCompleteAtOnce) {
  std::mutex mutex;
  std::shared_mutex rw;
  std::scoped_lock held(mutex);  // held by someone else: the shutdown must not wait for it
  // Held exclusively, so even a shared lock attempt could not succeed while the operation is
  // polled.
  std::unique_lock held_rw(rw);
  std::vector<Task<Residue>> ops;
  ops.push_back(shutdown_of(mutex));
  ops.push_back(shutdown_of(rw));
  for (Task<Residue>& op : ops) {
    boost::asio::io_context ctx;
    Driven d(ctx, std::move(op));
    ASSERT_TRUE(d.poll());
    EXPECT_TRUE(d.take().empty());
  }
}

TEST(PlainShutdown, ValuesAddressesAndKeysCompleteAtOnceUntouched) {
  const types::Value document = types::Value(types::ValueObject{{"a", types::Value::array({types::Value("x")})}});
  const std::uint8_t key_bytes[] = {2, 7, 9};
  const base::PeerPubkey key(key_bytes);
  const auto address = boost::asio::ip::make_address("fd00::1");
  const boost::asio::ip::tcp::endpoint tcp(address, 4040);
  const boost::asio::ip::udp::endpoint udp(boost::asio::ip::make_address_v4("127.0.0.1"), 53);
  const boost::urls::url url("wss://example.invalid/sync?x=1");
  const time::Instant instant(12, 34);
  // A record of them all: every field is shut down, and none leaves a residue.
  struct Holder {
    const types::Value& document;
    const base::PeerPubkey& key;
    const boost::asio::ip::address& address;
    // to_v6() returns a new value, so it is stored by value; the reference members name locals of
    // the test, which lets the checks at the end look at the very objects that were shut down.
    const boost::asio::ip::address_v6 address_v6;
    const boost::asio::ip::tcp::endpoint& tcp;
    const boost::asio::ip::udp::endpoint& udp;
    const boost::urls::url& url;
    // The view refers to the characters owned by `url`, which must therefore outlive the holder.
    const boost::urls::url_view view;
    const time::Instant& instant;
    Task<Residue> shutdown() const {
      return shutdown_fields(document, key, address, address_v6, tcp, udp, url, view, instant);
    }
  } holder{document, key, address, address.to_v6(), tcp, udp, url, url, instant};
  boost::asio::io_context ctx;
  Driven op(ctx, holder.shutdown());
  ASSERT_TRUE(op.poll());
  Residue residue = op.take();
  ASSERT_EQ(composite(residue).parts.size(), 9u);
  for (const Residue& part : composite(residue).parts) EXPECT_TRUE(part.empty());
  EXPECT_EQ(document, types::Value(types::ValueObject{{"a", types::Value::array({types::Value("x")})}}));
  EXPECT_EQ(key.size(), 3u);
  EXPECT_EQ(tcp.port(), 4040);
  EXPECT_EQ(url.buffer(), "wss://example.invalid/sync?x=1");
  EXPECT_EQ(instant, time::Instant(12, 34));
}

TEST(PlainShutdown, IdentifiersDirectoryAndEncryptionSettingsCompleteAtOnceUntouched) {
  std::vector<std::uint8_t> id_bytes{17 * 4 + 1, 32 * 2 + 1};  // BLAKE3 type tag, length 32
  // Two header bytes plus these 32 make the 34 bytes that the size check below expects.
  id_bytes.insert(id_bytes.end(), 32, 0x5a);
  const types::AttachmentId attachment = types::AttachmentId::from_bytes(id_bytes).value();
  const std::uint8_t key_bytes[] = {4, 1, 2};
  const types::PeerId peer{base::PeerPubkey(key_bytes)};
  test_support::TempDir temp("zelto-shutdown-dir");
  const types::PersistenceDirectory dir = types::PersistenceDirectory::create_from_path(temp.path() / "state").value();
  const types::EncryptionConfig encryption(std::string("hunter2"));
  const types::QlKind language = types::QlKind::Zql;
  struct Holder {
    const types::AttachmentId& attachment;
    const types::PeerId& peer;
    const types::PersistenceDirectory& dir;
    const types::EncryptionConfig& encryption;
    const types::QlKind& language;
    Task<Residue> shutdown() const { return shutdown_fields(attachment, peer, dir, encryption, language); }
  } holder{attachment, peer, dir, encryption, language};
  boost::asio::io_context ctx;
  Driven op(ctx, holder.shutdown());
  ASSERT_TRUE(op.poll());
  Residue residue = op.take();
  ASSERT_EQ(composite(residue).parts.size(), 5u);
  // The first four fields are plain and leave empty parts. Index 4 is the enumeration, which
  // leaves a composite and is checked separately.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(composite(residue).parts[i].empty()) << i;
  // An enumeration is a value without fields.
  EXPECT_TRUE(composite(composite(residue).parts[4]).parts.empty());
  EXPECT_EQ(attachment.bytes().size(), 34u);
  EXPECT_EQ(peer.key.size(), 3u);
  // Shutting the directory value down must not remove anything from disk.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
  EXPECT_EQ(*encryption.passphrase(), "hunter2");
}

TEST(Residue, KeepsWhatItHoldsAliveUntilReleased) {
  auto tracked = std::make_shared<int>(1);
  std::weak_ptr<int> watch = tracked;
  struct Lock {
    // Mutable because shutdown is const yet has to move the handle out. After the first run the
    // member is null, so a repeated shutdown hands back a null handle.
    mutable std::shared_ptr<int> handle;
    Task<Residue> shutdown() const { co_return Residue::hold(std::move(handle)); }
  } lock{std::move(tracked)};
  struct Owner {
    Lock lock;
    Task<Residue> shutdown() const { return shutdown_fields(lock); }
  } owner{std::move(lock)};

  // The moves above left a single strong reference, and the run transfers it from the lock into
  // the residue nested in the owner's composite. Releasing the outer residue then frees it while
  // `owner` still exists.
  Residue r = run(owner.shutdown());
  EXPECT_FALSE(watch.expired());
  r.release();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zelto::shutdown
