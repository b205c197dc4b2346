#pragma once
// The real program built in-process with its window, for the window tests and
// the window benchmark: the same context, hooks and shell as main() uses.
#include "app/startup.h"
#include "platform/shell.h"
#include "support/window_driver.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace kesu::test {

// Runs the program until `script` returns, then quits it. The script starts
// once the page has first finished loading; the page helpers of WindowDriver
// are in every page. Downloads and the probe's network check are pointed at
// no host, then `prepare` runs on the fresh state before the page loads (a
// test's loopback server goes in there). After the window closes, the
// program's stop is set and a probe run or download still under way is
// waited for, so nothing outlives the test's files.
std::expected<void, std::string> run_program_window(AppHandle& app, const std::function<void(WindowDriver&)>& script,
                                                    const std::function<void(AppHandle&)>& prepare = {});
// The same with the shell at hand, after `tweak` has seen the program's hooks.
std::expected<void, std::string> run_program_window(AppHandle& app,
                                                    const std::function<void(WindowDriver&, platform::Shell&)>& script,
                                                    const std::function<void(platform::ShellHooks&)>& tweak,
                                                    const std::function<void(AppHandle&)>& prepare = {});

// A models dir for the setup view: "ggml-tiny.bin" with random weights that
// pass the catalogue's size check (written once per process and hard-linked)
// and a short "ggml-base.bin", a download that stopped early.
void write_setup_models(const std::filesystem::path& models_dir);

}  // namespace kesu::test
