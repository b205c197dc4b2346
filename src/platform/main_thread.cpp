#include "platform/main_thread.h"

#include <glib.h>

namespace kesu::platform {

void run_on_main(std::function<void()> fn) {
    // Idle sources of one priority run in the order they were added.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace kesu::platform
