#include "app/startup.h"

#include <cstdlib>

int main() {
    // The DMA-BUF renderer fails on many setups; the web view must not try it.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    return kesu::run();
}
