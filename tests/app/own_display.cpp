// Every window test of this executable gets an X server of its own, so the
// window tests can run side by side: a copy in one never lands in another's
// clipboard. Without the accessibility bridge no window waits on the session
// bus for an accessibility registry to be activated.
#include "support/event_hold.h"
#include "support/helper_daemon.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class OwnDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        // The window tests' time-out is 30 min, and they hold a state across
        // several page waits of a few minutes each on a busy machine.
        kesu::test::hold_limit() = std::chrono::minutes(25);
        if (!std::getenv("DISPLAY")) return;  // the tests skip themselves
        setenv("NO_AT_BRIDGE", "1", 1);
        auto r = kesu::test::use_private_display();
        ASSERT_TRUE(r) << r.error();
    }
};

[[maybe_unused]] auto* const own_display = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace
