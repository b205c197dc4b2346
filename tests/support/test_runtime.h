#pragma once
// A runtime installed for a fixture's lifetime, as the program's App installs
// its own. Declare it before anything that posts to it, so it goes last.
#include "platform/runtime.h"

namespace kesu::test {

struct TestRuntime {
    Runtime runtime{default_runtime_workers(), kBlockingThreads};
    RuntimeInstall install{runtime};

    ~TestRuntime() { runtime.join(); }
};

}  // namespace kesu::test
