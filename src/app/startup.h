#pragma once
// The pieces the composition root is built from; tests that drive the real
// window use them too.
#include "ipc/state.h"
#include "platform/shell.h"

#include <expected>
#include <memory>
#include <string>

namespace kesu {

struct AppContext;

// The application context, built on a thread with a large stack (its tables
// are large). The error is the text `main` prints.
std::expected<std::shared_ptr<AppContext>, std::string> build_context_on_big_stack();
platform::ShellConfig shell_config(const std::shared_ptr<AppContext>& ctx);
platform::ShellHooks app_hooks(AppHandle& app, std::shared_ptr<AppContext> ctx);
std::expected<void, std::string> setup_app(AppHandle& app, platform::Shell& shell, const AppContext& ctx);

}  // namespace kesu
