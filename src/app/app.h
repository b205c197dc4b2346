#pragma once
// The composition root: owns the runtime, the state (with the store and the
// session slot), the tray and the window shell, and shuts them down in order
// once the window loop has returned.
#include "ipc/state.h"
#include "platform/runtime.h"
#include "platform/shell.h"

#include <expected>
#include <memory>
#include <string>

namespace kesu {

struct AppContext;

// Why the program could not start: what to print and the exit status `main` returns.
struct AppStartError {
    int exit_code = 1;
    std::string message;
};

class App {
public:
    // Builds the context and the window shell; nothing runs yet.
    static std::expected<std::unique_ptr<App>, AppStartError> create();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the window loop, then the ordered shutdown; returns the exit status.
    int run();

    AppHandle& handle() { return handle_; }
    platform::Shell& shell() { return *shell_; }

private:
    App();
    // After the loop, before the shell and GTK go: stop flag, the live session
    // ended as the window-destroyed teardown does, the long tasks stopped,
    // every runtime task joined.
    void shutdown();

    // Declared first, destroyed last: the pools outlive everything that posts to them.
    Runtime runtime_;
    RuntimeInstall runtime_install_;
    std::shared_ptr<AppContext> ctx_;
    AppHandle handle_;
    std::unique_ptr<platform::Shell> shell_;
    bool shut_down_ = false;
};

}  // namespace kesu
