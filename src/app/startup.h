#pragma once
#include "platform/shell.h"

#include <expected>
#include <memory>
#include <string>

namespace kesu {

struct AppContext;
struct AppHandle;

// Builds the application and runs its event loop; returns the exit status.
int run();

// The pieces `run` is made of, for tests that drive the real window.
std::shared_ptr<AppContext> build_context_on_big_stack();
platform::ShellConfig shell_config(const std::shared_ptr<AppContext>& ctx);
platform::ShellHooks app_hooks(AppHandle& app, std::shared_ptr<AppContext> ctx);
std::expected<void, std::string> setup_app(AppHandle& app, platform::Shell& shell, const AppContext& ctx);

}  // namespace kesu
