/*
 * Pins the exact message() text for each kind of machine error and of context-creation error.
 * Short wrapped texts such as "disk" and "locked" make it plain which part is the prefix and which
 * comes from the wrapped error.
 */
#include "sync_docs/error/machine_error.h"

#include <gtest/gtest.h>

namespace zelto::sync_docs::error {
namespace {

TEST(DocsMachineError, Texts) {
  using M = DocsMachineError;
  struct Case {
    DocsMachineError e;
    std::string text;
  };
  const Case cases[] = {
      {M::out_of_order_message("Progress before Hello"), "Message received out of order: Progress before Hello"},
      {M::unexpected_failure(dyn_error("disk")), "Unexpected failure occurred: disk"},
      // The wrapped error's text alone.
      {M::disconnect_warranted(dyn_error("closing session on reset")), "closing session on reset"},
      {M::poisoned(), "State machine is in a poisoned state"},
      {M::data_sync_disabled_by_system_parameter(),
       "Doc sync sessions have been disabled by `data_sync_enabled = false` system parameter"},
  };
  // The rows carry no name, so the debug form is printed on failure to tell which one broke.
  for (const Case& c : cases) EXPECT_EQ(c.e.message(), c.text) << c.e.debug();
  ErroredState errored{M::poisoned()};
  EXPECT_EQ(errored.error.kind(), M::Kind::Poisoned);
}

TEST(SessionContextCreationError, Texts) {
  using S = SessionContextCreationError;
  // One error is shared by the kinds below, so their messages differ just in the prefix.
  const auto e = dyn_error("locked");
  EXPECT_EQ(S(S::Kind::Storage, e).message(), "Error while creating session storage: locked");
  EXPECT_EQ(S(S::Kind::SaveSessionInfo, e).message(), "Error while saving session info: locked");
  EXPECT_EQ(S(S::Kind::DocStoreAccess, e).message(),
            "Error while creating per-session doc store access object: locked");
  EXPECT_EQ(S(S::Kind::DocumentsPeerCreation, e).message(), "locked");
  // source() gives back the wrapped error itself, without the prefix message() adds.
  EXPECT_EQ(S(S::Kind::Storage, e).source(), e);
}

}  // namespace
}  // namespace zelto::sync_docs::error
