#include "app/app.h"
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>

int main() {
    // The DMA-BUF renderer fails on many setups; the web view must not try it.
    if (setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1) != 0) {
        std::perror("could not set WEBKIT_DISABLE_DMABUF_RENDERER");
        return 1;
    }
    kesu::init_logging();
    auto app = kesu::App::create();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message.c_str());
        return app.error().exit_code;
    }
    return (*app)->run();
}
