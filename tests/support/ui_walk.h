#pragma once
// Shared steps of the window walks.
#include "support/portal_stub.h"
#include "support/window_driver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>

// One driver step that must succeed, or the walk stops with its error.
#define STEP(expr)                                                          \
    do {                                                                    \
        auto step_result_ = (expr);                                         \
        ASSERT_TRUE(step_result_) << #expr << ": " << step_result_.error(); \
    } while (0)

namespace kesu::test {

// The result of `body` run in the page; a failure counts against the test.
inline nlohmann::json page(WindowDriver& d, const std::string& body) {
    auto r = d.eval(body);
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
    return r ? *r : nlohmann::json();
}

// A walk's own session bus and a home under `home`, in English.
inline std::expected<void, std::string> walk_environment(const std::filesystem::path& home) {
    if (auto bus = use_private_session_bus(); !bus) return bus;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    return {};
}

}  // namespace kesu::test
