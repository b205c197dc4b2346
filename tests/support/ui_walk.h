#pragma once
// Shared steps of the window walks.
#include "support/portal_stub.h"
#include "support/step.h"
#include "support/ui_language.h"
#include "support/window_driver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <utility>
#include <vector>
#include <expected>
#include <filesystem>
#include <string>

namespace kesu::test {

// The result of `body` run in the page; a failure counts against the test.
inline nlohmann::json page(WindowDriver& d, const std::string& body) {
    auto r = d.eval(body);
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
    return r ? *r : nlohmann::json();
}

// What every walk asserts of the page it leaves: no policy violation, and
// no text that is a dictionary key instead of a text.
inline void expect_clean_page(WindowDriver& d) {
    auto violations = d.policy_violations();
    ASSERT_TRUE(violations);
    EXPECT_EQ(*violations, nlohmann::json::array()) << violations->dump();
    auto texts = d.visible_texts();
    ASSERT_TRUE(texts);
    EXPECT_FALSE(texts->empty());
    std::set<std::string> keys;
    for (auto& [k, v] : dictionary("en")) keys.insert(k);
    for (auto& t : *texts) EXPECT_FALSE(keys.contains(t)) << "the page shows the key " << t;
}

// Light and dark screenshots in each of `langs`, with the element `selector`
// scrolled into view; the page is left in English. A German screen shows no
// English interface text.
inline void screenshots(WindowDriver& d, const std::string& screen, const std::string& selector,
                        std::initializer_list<const char*> langs = {"en"}) {
    for (const std::string lang : langs) {
        if (lang != "en") {
            auto switched = use_language(d, lang);
            ASSERT_TRUE(switched) << switched.error();
        }
        auto scrolled = d.eval("document.querySelector(" + nlohmann::json(selector).dump() + ").scrollIntoView({block: 'start'}); return true;");
        ASSERT_TRUE(scrolled) << scrolled.error();
        for (const std::string appearance : {"light", "dark"}) {
            // through the page: an open dialog's scrim covers the header
            const std::string label = ui_text(lang, "theme." + appearance);
            auto clicked = d.eval("__kesuTest.find('button', " + nlohmann::json(label).dump() + ").click(); return true;");
            ASSERT_TRUE(clicked) << clicked.error();
            auto themed = d.wait_for("document.documentElement.getAttribute('data-theme') === '" + appearance + "'");
            ASSERT_TRUE(themed) << themed.error();
            auto settled = d.transitions_ended();
            ASSERT_TRUE(settled) << settled.error();
            std::filesystem::path file = ui_artifacts_dir() / (screen + "-" + appearance + "-" + lang + ".png");
            auto r = d.snapshot(file);
            ASSERT_TRUE(r) << r.error();
            // the canvas, or the canvas under an open dialog's scrim, which covers the corner too
            auto dimmed = d.eval("return document.querySelector('[role=alertdialog]') !== null;");
            ASSERT_TRUE(dimmed) << dimmed.error();
            auto corner = png_pixel(file, 1, 1);
            ASSERT_TRUE(corner) << corner.error();
            const bool dark = appearance == "dark";
            EXPECT_EQ(*corner, *dimmed == true ? (dark ? "#101010" : "#898888") : (dark ? "#2a2a2a" : "#f9f8f7")) << file;
        }
        if (lang != "en") {
            EXPECT_EQ(english_left(d), std::vector<std::string>()) << screen << " in " << lang;
            auto back = use_language(d, "en");
            ASSERT_TRUE(back) << back.error();
        }
    }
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
