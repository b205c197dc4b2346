#include "platform/main_thread.h"

#include "platform/log.h"

#include <glib.h>

namespace kesu::platform {

void run_on_main(std::function<void()> fn) {
    // Idle sources of one priority run in the order they were added.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            // GTK calls us from C: whatever the work throws ends in a log line.
            try {
                (*static_cast<std::function<void()>*>(p))();
            } catch (...) {
                log_target("kesu_ovel_lib::platform::shell")
                    .error("shell: work run on the main thread failed: {}", exception_text(std::current_exception()));
            }
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace kesu::platform
