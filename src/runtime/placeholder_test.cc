/*
 * Checks that placeholder(), declared here by hand and resolved at link time, returns 1.
 */
#include <gtest/gtest.h>
#include <boost/asio.hpp>
namespace zelto::runtime { int placeholder(); }
TEST(Placeholder, Works) { EXPECT_EQ(zelto::runtime::placeholder(), 1); }
