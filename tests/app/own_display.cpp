// Every window test of this executable gets an X server of its own, so the
// window tests can run side by side: a copy in one never lands in another's
// clipboard. Without the accessibility bridge no window waits on the session
// bus for an accessibility registry to be activated.
#include "support/helper_daemon.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class OwnDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) return;  // the tests skip themselves
        setenv("NO_AT_BRIDGE", "1", 1);
        auto r = kesu::test::use_private_display();
        ASSERT_TRUE(r) << r.error();
    }
};

[[maybe_unused]] auto* const own_display = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace
