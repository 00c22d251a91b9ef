#include "multiplexer/physical/auth/verify.h"

#include <gtest/gtest.h>

namespace zelto::multiplexer::physical::peer_auth {
namespace {

TEST(PeerVerificationError, KindCount) {
  EXPECT_EQ(static_cast<std::size_t>(PeerVerificationError::Kind::PeerAuthenticationRevoked) + 1,
            PeerVerificationError::kKindCount);
}

}  // namespace
}  // namespace zelto::multiplexer::physical::peer_auth
