#pragma once
// The one way work reaches the GTK main thread: the window shell and the tray
// facility both post here.
#include <functional>

namespace kesu::platform {

// Runs `fn` on the main loop's thread, after everything posted before it;
// any thread, never waits.
void run_on_main(std::function<void()> fn);

}  // namespace kesu::platform
