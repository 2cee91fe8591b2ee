/*
 * Checks that the test process runs in a private network namespace.
 */
#include "support/common/Netns.h"

#include <gtest/gtest.h>

TEST(TestNamespace, EveryCaseRunsInAPrivateNamespace)
{
    EXPECT_TRUE(travix::test::inPrivateNetns());
}
