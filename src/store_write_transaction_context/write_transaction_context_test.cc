/*
 * Checks the text form of a write transaction's context, the count of waiting writers, the
 * lifetime of the active slot and the nesting of operation hints. The slot and count tests drive
 * handles through registering, entering and being dropped, while the hint test works on a context
 * directly.
 */
#include "store_write_transaction_context/write_transaction_context.h"

#include <gtest/gtest.h>

namespace zelto::store_write_transaction_context {
namespace {

TEST(WriteTransactionContext, TextForms) {
  SharedWriteTransactionContext shared;
  auto h = shared.register_context(WriteTransactionContext(TxnOriginator::replication({}), "x"));
  EXPECT_EQ(h.context()->to_string(), "Replication (x)");
  h.enter_context(5);
  EXPECT_EQ(h.context()->to_string(), "Replication (x) [txn_id: 5]");
  EXPECT_EQ(WriteTransactionContext(TxnOriginator::user()).to_string(), "User");
  EXPECT_EQ(TxnOriginator::ovl_replication(nullptr).text(), "OvlReplication");
  EXPECT_EQ(TxnOriginator::remote_query().text(), "RemoteQuery");
}

TEST(WriteTransactionContext, WaitingCountAndActiveSlot) {
  SharedWriteTransactionContext shared;
  auto a = shared.register_context(WriteTransactionContext(TxnOriginator::user(), "a"));
  // Registering creates the slot but leaves its context null until a writer enters.
  EXPECT_EQ(a.active(), nullptr);
  {
    auto b = shared.register_context(WriteTransactionContext(TxnOriginator::internal(), "b"));
    EXPECT_EQ(a.waiting_count(), 2u);
    a.enter_context(1);
    EXPECT_EQ(b.waiting_count(), 1u);
    EXPECT_EQ(b.active(), a.context());
    EXPECT_TRUE(a.context()->active_for().has_value());
    EXPECT_FALSE(b.context()->active_for().has_value());
    a.enter_context(1);  // a second release does not count again
    // The guard's released flag is already set, so the count stays at b's 1 instead of dropping to
    // 0.
    EXPECT_EQ(b.waiting_count(), 1u);
  }
  // The abandoned writer's registration went with its handle.
  EXPECT_EQ(shared.waiting_count(), 0u);
  // While a handle exists the slot stays; once every handle is gone the next writer starts empty.
  auto c = shared.register_context(WriteTransactionContext(TxnOriginator::user()));
  // The handle a still owns the slot, so registering c finds it through the weak pointer, with a's
  // context inside.
  EXPECT_EQ(c.active(), a.context());
}

TEST(WriteTransactionContext, FreshSlotAfterAllHandlesGone) {
  SharedWriteTransactionContext shared;
  {
    auto a = shared.register_context(WriteTransactionContext(TxnOriginator::user()));
    a.enter_context(1);
  }
  auto b = shared.register_context(WriteTransactionContext(TxnOriginator::user()));
  // The only handle went with the block above, so the weak pointer has expired and b gets a new
  // slot.
  EXPECT_EQ(b.active(), nullptr);
}

TEST(WriteTransactionContext, NestedHintsKeepTheOuterOne) {
  // The context must be owned by a shared_ptr, because setting a hint calls shared_from_this() for
  // the guard.
  auto ctx = std::make_shared<WriteTransactionContext>(TxnOriginator::user());
  {
    auto outer = ctx->try_set_current_operation_hint("create_index");
    ASSERT_TRUE(outer.has_value());
    // The refused call returns no guard, so nothing clears the outer hint early.
    EXPECT_FALSE(ctx->try_set_current_operation_hint("inner").has_value());
    EXPECT_EQ(ctx->current_operation_hint(), "create_index");
  }
  EXPECT_EQ(ctx->current_operation_hint(), std::nullopt);
  EXPECT_TRUE(ctx->try_set_current_operation_hint("drop_index").has_value());
}

}  // namespace
}  // namespace zelto::store_write_transaction_context
