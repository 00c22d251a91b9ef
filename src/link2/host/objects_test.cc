/*
 * Drives the host's streams, stream candidates, send handles and connection handles with no
 * connection behind them. The objects post their commands into a channel that the test drains
 * itself, so a test can see what was asked for and then play the connection's part by closing a
 * stream, settling a command or dropping it. Callbacks come from a ledger that records calls and
 * counts releases, which is how calls made twice, made in the wrong order or never released show
 * up. Draining the channel consumes it, so a check sees what was posted since the drain before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "link2/host/commands.h"
#include "link2/host/connection_handle.h"
#include "link2/host/datastreams.h"
#include "link2/host/send_handle.h"
#include "link2/host/stream.h"
#include "link2/host/stream_candidate.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/channel.h"

namespace zelto::link2::host {
namespace {

// Counts calls and releases of every callback it makes, so a test can check that each callback
// was released exactly once.
struct Ledger {
  // The counters are atomic and the list has a mutex because a callback may run on another thread
  // than the one that made it, as in the concurrent registration test.
  std::atomic<int> made{0};
  std::atomic<int> released{0};
  std::vector<std::string> calls;
  std::mutex mu;

  // Makes a callback that records its name and the status as a number, so "d:2" is callback d told
  // Sent, and then runs `also` if there is one. Both closures point at this ledger, so it has to
  // outlive the release of each callback it makes.
  template <class T>
  HostCallback<T> callback(std::string name, std::function<void(T)> also = {}) {
    ++made;
    return HostCallback<T>(
        [this, name, also](T v) {
          {
            // The lock ends before `also` runs. `also` may cause another callback of this ledger
            // to run on the same thread, as "reenter" does with "inner", and locking the mutex a
            // second time would hang.
            std::lock_guard lk(mu);
            calls.push_back(name + ":" + std::to_string(static_cast<int>(v)));
          }
          if (also) also(v);
        },
        [this] { ++released; });
  }
  // Returns a copy taken under the lock, so the caller can compare it while callbacks still run.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// The connection's command channel, read back by the test in place of the connection's task.
struct FakeCommands {
  // Both ends sit in optionals: the channel hands them out as a pair inside the constructor's
  // body, and the receiver must be droppable later without losing the sender.
  FakeCommands() {
    auto [t, r] = runtime::mpsc::unbounded_channel<ConnectionCommand>();
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  // Everything posted so far, in order.
  std::vector<ConnectionCommand> take() {
    std::vector<ConnectionCommand> out;
    // Does not wait: it stops at the first empty read, and gives an empty list once `close` has
    // dropped the receiver.
    while (rx) {
      auto v = rx->try_recv();
      if (!v) break;
      out.push_back(std::move(*v));
    }
    return out;
  }
  // Drains the whole channel and expects nothing but commands of kind K. A command of another kind
  // fails the test and is lost, so a test that expects mixed kinds needs `take`.
  template <class K>
  std::vector<K> take_kind() {
    std::vector<K> out;
    for (auto& c : take()) {
      EXPECT_TRUE(std::holds_alternative<K>(c.kind));
      if (auto* k = std::get_if<K>(&c.kind)) out.push_back(std::move(*k));
    }
    return out;
  }
  // Dropping the receiver stands for a connection that is gone: objects still hold working
  // senders, but what they post is refused.
  void close() { rx.reset(); }
  const CommandSender& sender() const { return *tx; }
  std::optional<CommandSender> tx;
  std::optional<connection::CommandReceiver> rx;
};

// The same key on each call, so a getter's answer can be compared with a fresh one.
base::PeerPubkey test_peer() {
  std::vector<std::uint8_t> k(33, 7);
  return base::PeerPubkey(k);
}

// Dereferences the result unchecked, so the text must be a valid topic.
Topic topic(std::string_view t) { return *Topic::try_from(t); }

// Each stream gets a size cell of its own holding `budget`, while its commands go to the given
// channel.
std::shared_ptr<ConcreteStream> make_stream(const FakeCommands& commands, Reliability r, std::uint64_t id,
                                            std::uint64_t budget) {
  return std::make_shared<ConcreteStream>(id, commands.sender(), test_peer(), topic("t"), make_size_cell(budget), r);
}

TEST(Topic, AcceptsOnlyOneToFifteenLettersDigitsSpacesAndUnderscores) {
  struct Case {
    // A std::string and not a C string, because one case has a zero byte in the middle. Read as a
    // C string, "a\0b" would end after "a" and be valid.
    std::string text;
    bool valid;
  } cases[] = {
      {"a", true},
      {"Ab 9_zZ 0123456", true},  // 15 bytes of every allowed class
      {"", false},
      {"abcdefghijklmnop", false},  // 16 bytes
      {"a-b", false},
      {"caf\xc3\xa9", false},  // a non-ASCII letter
      {std::string("a\0b", 3), false},
      {"__zelto_docsync", true},
  };
  for (const auto& c : cases) {
    auto t = Topic::try_from(c.text);
    EXPECT_EQ(t.has_value(), c.valid) << c.text;
    if (t) {
      EXPECT_EQ(t->view(), c.text);
      // The raw form is a length byte followed by the text, so "a-b" never gets here and "a" gives
      // 1, then 'a'.
      auto raw = topic_raw(*t);
      EXPECT_EQ(raw[0], c.text.size());
      EXPECT_EQ(std::string(raw.begin() + 1, raw.begin() + 1 + static_cast<std::ptrdiff_t>(c.text.size())), c.text);
    }
  }
  EXPECT_EQ(topic("x"), topic("x"));
  EXPECT_NE(topic("x"), topic("y"));
  // Equal topics must hash alike, or a lookup in a hash map could miss its key.
  EXPECT_EQ(TopicHash{}(topic("abc")), TopicHash{}(topic("abc")));
}

TEST(HostCallback, IsReleasedExactlyOnceWhateverIsMovedOrReplaced) {
  Ledger l;
  {
    // The first callback goes from a to b to c, then assigning "d" to c releases it. The
    // moved-from a and b must release nothing, which is why the count ends at two, one for each
    // callback made, and the first is released without having been called.
    auto a = l.callback<SendStatus>("a");
    auto b = std::move(a);
    HostCallback<SendStatus> c;
    c = std::move(b);
    c = l.callback<SendStatus>("d");  // releases the first
    EXPECT_EQ(l.released.load(), 1);
    c(SendStatus::Sent);
  }
  EXPECT_EQ(l.made.load(), 2);
  EXPECT_EQ(l.released.load(), 2);
  EXPECT_EQ(l.seen(), (std::vector<std::string>{"d:2"}));
}

TEST(MaxSendSize, LeavesRoomForTypeLengthAndUnreliableStreamId) {
  // Each expected value is the budget less the frame's overhead. For id 5 and budget 1200, one
  // byte goes to the id, one to the type and two to the length, leaving 1196. The length field is
  // sized from the budget, so 127 - 1 - 1 and 128 - 1 - 2 both give 125. A budget smaller than the
  // overhead gives 0 and must not wrap round to a huge unsigned number.
  struct Case {
    Reliability r;
    std::uint64_t id;
    std::uint64_t budget;
    std::uint64_t expected;
  } cases[] = {
      {Reliability::Reliable, 0, kReliableFrameBudget, (63u << 20) - 5},  // 1 + a four-byte length
      {Reliability::Unreliable, 5, 1200, 1196},  // 1200 - 1 (id) - (2 + 1)
      {Reliability::Unreliable, 1000, 1200, 1195},  // a two-byte id
      {Reliability::Unreliable, 5, 1, 0},           // saturates
      {Reliability::Unreliable, 5, 0, 0},
      {Reliability::Reliable, 0, 2, 0},
      {Reliability::Reliable, 0, 127, 125},
      {Reliability::Reliable, 0, 128, 125},  // the length needs two bytes from 128 on
  };
  for (const auto& c : cases) {
    FakeCommands commands;
    auto s = make_stream(commands, c.r, c.id, c.budget);
    EXPECT_EQ(s->max_send_size(), c.expected) << c.budget << " " << c.id;
    // Closing overrides the budget: the size cell still holds its value, yet the stream answers 0.
    s->close(StreamStatus::ClosedByLocal);
    EXPECT_EQ(s->max_send_size(), 0u);
  }
}

TEST(ConcreteStream, SendsUpToTheLimitAndRefusesOneByteMore) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
  FakeCommands commands;
  auto s = make_stream(commands, Reliability::Unreliable, 5, 1200);

  // 1196 is exactly the limit for budget 1200 and a one-byte id. The send stays pending because
  // posting the command settles nothing; that is left to whoever executes it.
  auto ok = s->send_concrete(Payload(1196, 1));
  EXPECT_EQ(ok->poll(), SendStatus::Pending);
  auto sends = commands.take_kind<ConnectionCommand::Send>();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].stream_id, 5u);
  EXPECT_FALSE(sends[0].reliable);
  EXPECT_EQ(sends[0].payload.size(), 1196u);
  // The command refers to its handle weakly, so the handle can be locked here only because `ok`
  // keeps it alive.
  EXPECT_EQ(sends[0].handle.lock(), ok);

  Ledger l;
  // One byte over the limit still yields a handle, but one that has already failed and has no
  // command behind it. The callback installed afterwards is therefore told at once, with 3 for
  // Failed.
  auto big = s->send_concrete(Payload(1197, 1));
  big->set_on_change(l.callback<SendStatus>("big"), false);
  EXPECT_EQ(big->poll(), SendStatus::Failed);
  EXPECT_TRUE(commands.take().empty());
  EXPECT_EQ(l.seen(), (std::vector<std::string>{"big:3"}));
  EXPECT_EQ(sink->messages(logging::Level::Debug),
            (std::vector<std::string>{"Refusing to send payload: size exceeds max send size"}));

  // Closed: only an empty payload passes the size check.
  s->close(StreamStatus::ClosedByRemote);
  // The limit is now 0. Zero bytes do not exceed it, so the empty send is posted, while a single
  // byte is refused before reaching the channel.
  EXPECT_EQ(s->send_concrete(Payload{})->poll(), SendStatus::Pending);
  EXPECT_EQ(s->send_concrete(Payload(1, 0))->poll(), SendStatus::Failed);
  EXPECT_EQ(commands.take().size(), 1u);
}

TEST(ConcreteStream, ASendOrOpenTheConnectionRefusesIsSettled) {
  FakeCommands commands;
  auto s = make_stream(commands, Reliability::Reliable, 0, kReliableFrameBudget);
  commands.close();
  // With no receiver left, nobody would ever settle this handle, so the failed post has to fail it
  // at once.
  EXPECT_EQ(s->send_concrete(Payload(3, 1))->poll(), SendStatus::Failed);

  // An open on a gone connection closes its stream as closed by the remote and releases the
  // receive callback.
  Ledger l;
  auto c = std::make_shared<ConcreteStreamCandidate>(3, OpenStep::ReliableAccept, commands.sender(), test_peer(),
                                                     topic("t"), Reliability::Reliable,
                                                     make_size_cell(kReliableFrameBudget), nullptr);
  std::atomic<int> receive_released{0};
  auto opened = c->open(ReceiveCallback([](Inbound) {}, [&] { ++receive_released; }), std::nullopt);
  // The open still returns a stream and not null, since null means the candidate was already
  // opened. The caller learns of the dead connection from the stream's status and from its close
  // callback, which runs as soon as it is added.
  ASSERT_TRUE(opened);
  opened->add_on_close(l.callback<StreamStatus>("close"));
  EXPECT_EQ(opened->current_status(), StreamStatus::ClosedByRemote);
  EXPECT_EQ(l.seen(), (std::vector<std::string>{"close:1"}));
  EXPECT_EQ(receive_released.load(), 1);
}

TEST(ConcreteStream, CommandsLeftInTheChannelOfAnEndedConnectionAreSettled) {
  FakeCommands commands;
  auto s = make_stream(commands, Reliability::Reliable, 0, kReliableFrameBudget);
  // The channel is still open here, so the send and the open below are both accepted and simply
  // wait, unlike in the test above where they are refused.
  auto h = s->send_concrete(Payload{1});
  auto c = std::make_shared<ConcreteStreamCandidate>(4, OpenStep::ReliableAccept, commands.sender(), test_peer(),
                                                     topic("t"), Reliability::Reliable,
                                                     make_size_cell(kReliableFrameBudget), nullptr);
  Ledger l;
  std::atomic<int> receive_released{0};
  auto opened = c->open(ReceiveCallback([](Inbound) {}, [&] { ++receive_released; }), std::nullopt);
  // Added while the stream is open, so it waits in the list. The call recorded later proves that
  // settling the open command ran the list.
  opened->add_on_close(l.callback<StreamStatus>("close"));
  // Settling takes the place of executing: a send left over fails its handle, and an open left
  // over closes its stream as closed by the remote and lets go of the receive callback.
  for (auto& command : commands.take()) settle_unexecuted(std::move(command));
  EXPECT_EQ(h->poll(), SendStatus::Failed);
  EXPECT_EQ(opened->current_status(), StreamStatus::ClosedByRemote);
  EXPECT_EQ(l.seen(), (std::vector<std::string>{"close:1"}));
  EXPECT_EQ(receive_released.load(), 1);
}

TEST(StreamCloseCallbacks, RunOnceInOrderAndLateOnesAtOnce) {
  FakeCommands commands;
  auto s = make_stream(commands, Reliability::Reliable, 0, kReliableFrameBudget);
  Ledger l;
  s->add_on_close(l.callback<StreamStatus>("first"));
  s->add_on_close(l.callback<StreamStatus>("second"));
  EXPECT_EQ(s->current_status(), StreamStatus::Open);
  // The answer says whether the stream had been closed before, so the first close gives false and
  // the second true.
  EXPECT_FALSE(s->close(StreamStatus::ClosedByLocal));
  EXPECT_TRUE(s->close(StreamStatus::ClosedByRemote));  // a second close calls nothing
  // The stream does not remember how it was closed. Callbacks present at the close hear the real
  // status, 2 for ClosedByLocal, but later questions and late callbacks get ClosedByRemote, hence
  // "late:1".
  EXPECT_EQ(s->current_status(), StreamStatus::ClosedByRemote);
  s->add_on_close(l.callback<StreamStatus>("late"));
  EXPECT_EQ(l.seen(), (std::vector<std::string>{"first:2", "second:2", "late:1"}));
  EXPECT_EQ(l.released.load(), 3);
}

TEST(StreamCloseCallbacks, ACallbackMayCallBackIntoItsStream) {
  FakeCommands commands;
  auto s = make_stream(commands, Reliability::Reliable, 0, kReliableFrameBudget);
  Ledger l;
  // Starts at a value the stream would not give here, so the 0 checked below shows that the
  // callback ran and already saw a closed stream.
  std::uint64_t seen_size = 99;
  // Works because the list is taken out before its callbacks run without the lock. The inner
  // callback finds the stream closed, so it is called at once with 1 and is not added to the list
  // being walked.
  s->add_on_close(l.callback<StreamStatus>("reenter", [&](StreamStatus) {
    seen_size = s->max_send_size();
    s->add_on_close(l.callback<StreamStatus>("inner"));
  }));
  s->close(StreamStatus::ClosedByLocal);
  EXPECT_EQ(seen_size, 0u);
  EXPECT_EQ(l.seen(), (std::vector<std::string>{"reenter:2", "inner:1"}));
  EXPECT_EQ(l.released.load(), 2);
}

TEST(SendHandle, StatusChangesReachCallbacksOnceAndNeverLeaveAFinalStatus) {
  struct Case {
    std::string name;
    std::vector<SendStatus> changes;  // applied in order through the link or cancel
    SendStatus final_status;
    bool cancel_answer;  // what a cancel after the changes answers
  } cases[] = {
      {"sent", {SendStatus::Sent}, SendStatus::Sent, false},
      {"failed", {SendStatus::Failed}, SendStatus::Failed, false},
      {"sent then failed", {SendStatus::Sent, SendStatus::Failed}, SendStatus::Sent, false},
      {"cancelled then sent", {SendStatus::Cancelled, SendStatus::Sent}, SendStatus::Cancelled, false},
      {"pending", {}, SendStatus::Cancelled, true},
  };
  for (const auto& c : cases) {
    // Declared outside the inner scope so that it outlives the handle, whose end releases the
    // installed callback.
    Ledger l;
    {
      auto h = ConcreteSendHandle::create();
      h->set_on_change(l.callback<SendStatus>("cb"), false);
      for (auto s : c.changes) {
        // A cancel comes from the host and the other changes from the link, so both ways of
        // settling a handle are tried against each other. In "sent then failed" the second change
        // finds a final status and calls nothing.
        if (s == SendStatus::Cancelled)
          h->cancel();
        else
          h->set_status(s);
      }
      // Only the pending case is still open to cancelling. There this call itself makes the one
      // recorded callback; in the other cases it must answer false and add none.
      EXPECT_EQ(h->cancel(), c.cancel_answer) << c.name;
      EXPECT_EQ(h->poll(), c.final_status) << c.name;
      EXPECT_EQ(l.seen(), (std::vector<std::string>{"cb:" + std::to_string(static_cast<int>(c.final_status))}))
          << c.name;
    }
    EXPECT_EQ(l.released.load(), 1) << c.name;
  }
}

TEST(SendHandle, CallbacksAreKeptOrReplacedAndLateOnesToldAtOnce) {
  Ledger l;
  auto h = ConcreteSendHandle::create();
  // Without `keep_previous` a new callback pushes out the installed one, which is released
  // uncalled. With it, as for "later", the new one is appended and called after those before it.
  h->set_on_change(l.callback<SendStatus>("replaced"), false);
  h->set_on_change(l.callback<SendStatus>("earlier"), false);
  EXPECT_EQ(l.released.load(), 1);  // the replaced one, at once
  h->set_on_change(l.callback<SendStatus>("later"), true);
  h->set_status(SendStatus::Sent);
  EXPECT_EQ(l.seen(), (std::vector<std::string>{"earlier:2", "later:2"}));
  // The handle is already final, so the callback is told the status during registration; otherwise
  // it would wait for a change that cannot come.
  h->set_on_change(l.callback<SendStatus>("after"), true);
  EXPECT_EQ(l.seen().back(), "after:2");
  h.reset();
  EXPECT_EQ(l.released.load(), l.made.load());
}

TEST(SendHandle, ACallbackMayCallBackIntoItsHandle) {
  Ledger l;
  auto h = ConcreteSendHandle::create();
  SendStatus polled = SendStatus::Pending;
  // The handle becomes final before its callbacks run, and they run without its lock. That lets
  // this one poll the new status, have its cancel refused and register "inner", which is called at
  // once.
  h->set_on_change(l.callback<SendStatus>("outer",
                                          [&](SendStatus) {
                                            polled = h->poll();
                                            EXPECT_FALSE(h->cancel());
                                            h->set_on_change(l.callback<SendStatus>("inner"), true);
                                          }),
                   false);
  h->fail();
  EXPECT_EQ(polled, SendStatus::Failed);
  EXPECT_EQ(l.seen(), (std::vector<std::string>{"outer:3", "inner:3"}));
  h.reset();
  EXPECT_EQ(l.released.load(), 2);
}

TEST(SendHandle, ConcurrentChangeAndRegistrationTellTheCallbackExactlyOnce) {
  // Repeated so that both orders are likely to occur. If registration comes first, the status
  // change calls the callback; if the change comes first, registration does. A gap between the two
  // would lose the call, an overlap would make it twice.
  for (int round = 0; round < 200; ++round) {
    Ledger l;
    auto h = ConcreteSendHandle::create();
    std::thread t([&] { h->set_status(SendStatus::Sent); });
    h->set_on_change(l.callback<SendStatus>("cb"), false);
    // The call may be made on the other thread, so the record is complete only after the join.
    t.join();
    EXPECT_EQ(l.seen(), (std::vector<std::string>{"cb:2"})) << round;
  }
}

TEST(SendHandle, FailingThroughAWeakReferenceOfAGoneHandleDoesNothing) {
  std::weak_ptr<ConcreteSendHandle> w;
  {
    auto h = ConcreteSendHandle::create();
    w = h;
    ConcreteSendHandle::fail(w);
    EXPECT_EQ(h->poll(), SendStatus::Failed);
  }
  ConcreteSendHandle::fail(w);  // no crash, nothing to tell
  EXPECT_TRUE(w.expired());
}

std::shared_ptr<ConcreteStreamCandidate> make_candidate(const CommandSender& commands, std::uint64_t id,
                                                        OpenStep step, Reliability r = Reliability::Reliable) {
  return std::make_shared<ConcreteStreamCandidate>(
      id, step, commands, test_peer(), topic("chat"), r, make_size_cell(kReliableFrameBudget),
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2}));
}

TEST(StreamCandidate, OpensOnceAndASecondOpenReleasesItsArguments) {
  FakeCommands commands;
  auto c = make_candidate(commands.sender(), 8, OpenStep::ReliableAccept);
  EXPECT_EQ(*c->arguments(), (std::vector<std::uint8_t>{1, 2}));
  std::atomic<int> receive_released{0};
  std::vector<std::vector<std::uint8_t>> received;
  // Each call builds a new receive callback, and they share one release counter, so the count
  // tells how many of them have been let go.
  auto receiver = [&] {
    return ReceiveCallback([&](Inbound in) { received.push_back(*in.payload); }, [&] { ++receive_released; });
  };

  auto s = c->open(receiver(), Payload{9});
  ASSERT_TRUE(s);
  auto opens = commands.take_kind<ConnectionCommand::Open>();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].step, OpenStep::ReliableAccept);
  // The host's pointer has a reference count of its own but points at the very stream sent to the
  // connection.
  EXPECT_EQ(opens[0].stream.get(), s.get());
  ASSERT_TRUE(opens[0].on_datagram.has_value());
  EXPECT_EQ(opens[0].arguments, (std::optional<Payload>(Payload{9})));
  (*opens[0].on_datagram)(streams::Bytes{4, 5});
  EXPECT_EQ(received, (std::vector<std::vector<std::uint8_t>>{{4, 5}}));
  // The cast is valid because the candidate always builds a ConcreteStream behind the interface.
  auto concrete = std::static_pointer_cast<ConcreteStream>(s);
  EXPECT_EQ(concrete->id(), 8u);
  EXPECT_EQ(s->topic(), topic("chat"));
  EXPECT_EQ(s->peer_pubkey(), test_peer());

  // A losing open returns null, posts nothing and releases the receive callback it was handed,
  // which is the first of the two releases counted below.
  EXPECT_EQ(c->open(receiver(), Payload{1}), nullptr);
  EXPECT_EQ(c->open(std::nullopt, std::nullopt), nullptr);
  EXPECT_TRUE(commands.take().empty());
  EXPECT_EQ(receive_released.load(), 1);  // the second open's
  opens.clear();                          // the connection lets go of the stream's handler
  EXPECT_EQ(receive_released.load(), 2);
}

TEST(StreamCandidate, OnlyOneOfManyConcurrentOpensWins) {
  for (int round = 0; round < 50; ++round) {
    FakeCommands commands;
    auto c = make_candidate(commands.sender(), 4, OpenStep::UnreliableAccepting);
    std::atomic<int> wins{0};
    // Dropping the winner's stream would post a close, and the channel would then hold two
    // commands instead of one. Each thread writes only its own slot, so the array needs no lock.
    std::shared_ptr<IStream> kept[4];  // the winner's stream stays open
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        kept[i] = c->open(std::nullopt, std::nullopt);
        if (kept[i]) ++wins;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(commands.take().size(), 1u);
  }
}

TEST(StreamCandidate, OnlyTheAcceptingSideSendsReplyArguments) {
  struct Case {
    OpenStep step;
    bool keeps_arguments;
  } cases[] = {
      {OpenStep::ReliableAccept, true},
      {OpenStep::UnreliableAccepting, true},
      {OpenStep::ReliableAfterAnswer, false},
      {OpenStep::ReliableOptimistic, false},
      {OpenStep::UnreliableOpener, false},
  };
  for (const auto& k : cases) {
    FakeCommands commands;
    auto c = make_candidate(commands.sender(), 1, k.step);
    // Held until the end of the round: if it were dropped here, a close would follow the open into
    // the channel and the check for opens alone would fail.
    auto stream = c->open(std::nullopt, Payload{5});
    ASSERT_TRUE(stream);
    auto opens = commands.take_kind<ConnectionCommand::Open>();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].arguments.has_value(), k.keeps_arguments) << static_cast<int>(k.step);
    EXPECT_FALSE(opens[0].on_datagram.has_value());  // write-only
    EXPECT_EQ(opens[0].step, k.step);
  }
}

// The host closes a stream by letting go of it: the last of its references asks the connection
// to close the stream once; a stream the link closed before asks nothing.
TEST(StreamCandidate, TheHostsLastReferenceClosesTheStreamItOpened) {
  struct Case {
    OpenStep step;
    bool closed_by_link_first;
  } cases[] = {
      {OpenStep::ReliableAccept, false},   {OpenStep::ReliableAfterAnswer, false},
      {OpenStep::UnreliableOpener, false}, {OpenStep::UnreliableAccepting, false},
      {OpenStep::ReliableAccept, true},    {OpenStep::UnreliableOpener, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.step));
    FakeCommands commands;
    // Taken from the step, so that the stream's reliability agrees with the one the close command
    // is later expected to carry.
    const bool reliable = connection::is_reliable(k.step);
    auto c = make_candidate(commands.sender(), 12, k.step, reliable ? Reliability::Reliable : Reliability::Unreliable);
    std::shared_ptr<IStream> stream = c->open(std::nullopt, std::nullopt);
    ASSERT_TRUE(stream);
    auto opens = commands.take_kind<ConnectionCommand::Open>();
    ASSERT_EQ(opens.size(), 1u);
    std::shared_ptr<IStream> copy = stream;
    stream.reset();
    EXPECT_TRUE(commands.take().empty()) << "another host reference keeps it open";
    // Closes through the reference inside the open command, as the link would, so that the host's
    // last release finds the stream already closed.
    if (k.closed_by_link_first) opens[0].stream->close(StreamStatus::ClosedByRemote);
    copy.reset();
    auto closes = commands.take_kind<ConnectionCommand::Close>();
    if (k.closed_by_link_first) {
      EXPECT_TRUE(closes.empty());
      continue;
    }
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].id, 12u);
    EXPECT_EQ(closes[0].reliable, reliable);
    EXPECT_TRUE(opens[0].stream->is_open()) << "the connection closes it and runs its callbacks";
  }
}

TEST(StreamCandidate, DowncastRecognisesOnlyTheLinksOwnCandidates) {
  struct Foreign final : IStreamCandidate {
    base::PeerPubkey peer_pubkey() const override { return {}; }
    // Qualified because inside this class the plain name finds the member function and not the
    // helper.
    Topic topic() const override { return host::topic("x"); }
    SharedBytes arguments() const override { return nullptr; }
    std::shared_ptr<IStream> open(std::optional<ReceiveCallback>, std::optional<Payload>) override { return nullptr; }
    std::uint64_t type_id() const override { return 1; }
  };
  FakeCommands commands;
  std::shared_ptr<IStreamCandidate> own = make_candidate(commands.sender(), 1, OpenStep::ReliableAccept);
  std::shared_ptr<IStreamCandidate> foreign = std::make_shared<Foreign>();
  EXPECT_EQ(ConcreteStreamCandidate::downcast(own).get(), own.get());
  EXPECT_EQ(ConcreteStreamCandidate::downcast(foreign), nullptr);
  EXPECT_EQ(ConcreteStreamCandidate::downcast(nullptr), nullptr);
  EXPECT_EQ(downcast_failure_message("StreamCandidate"),
            "Could not downcast StreamCandidate into its private API. This is an internal error in Zelto, and is "
            "definitely a bug. Please report it to Zelto.");
}

TEST(CancelableConnectionHandle, CancelBeforeStartCancelsTheStartAndAfterItPostsOnce) {
  FakeCommands commands;
  {
    auto h = CancelableConnectionHandle::create();
    // The handle has no stream to cancel yet, so it remembers the request. The later start answers
    // Cancelled, and the caller must not go on with the connect.
    h->cancel();
    EXPECT_EQ(h->start(commands.sender(), 4, Reliability::Reliable), StartOutcome::Cancelled);
    EXPECT_TRUE(commands.take().empty());
  }
  {
    auto h = CancelableConnectionHandle::create();
    EXPECT_EQ(h->start(commands.sender(), 4, Reliability::Reliable), StartOutcome::Started);
    FakeCommands other;
    // The second start replaces channel, id and reliability together, so the cancel goes to
    // `other` for stream 6 and the first channel hears nothing.
    EXPECT_EQ(h->start(other.sender(), 6, Reliability::Unreliable), StartOutcome::Started);  // replaces the first
    h->cancel();
    EXPECT_TRUE(commands.take().empty());
    auto cancels = other.take_kind<ConnectionCommand::Cancel>();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].id, 6u);
    EXPECT_FALSE(cancels[0].reliable);
  }
  // This handle was never started, and cancelling it must still be harmless.
  noop_connection_handle()->cancel();
}
}  // namespace
}  // namespace zelto::link2::host
