// The window driver's steps report only what happened: a click is done when
// its press, release and click reached the control it looked up, keys when
// they reached the element that had the focus. Shown on small fixtures laid
// over the real program's page, in the real window.
#include "support/program_window.h"
#include "support/step.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace {

using kesu::test::WindowDriver;
using nlohmann::json;

// A box over the whole page, in place of the last one, scrolling its own
// content; `box`, with `offset` as its padding.
const std::string kBox = R"JS(
document.getElementById('fixture')?.remove();
const box = document.createElement('div');
box.id = 'fixture';
Object.assign(box.style, {position: 'fixed', inset: '0', zIndex: '2147483647', background: '#fff',
                          overflow: 'auto', padding: offset + 'px'});
document.body.append(box);
)JS";

// The box with a "Target" button under a strip that can grow, and a "Decoy"
// button; each counts the clicks that reach its handler. `extra` then adds
// the case's trick, its listeners on the box, which goes with them. Each
// case's box sits a few pixels lower, so the pointer, left where the last
// click was, really moves.
std::string fixture(const std::string& extra, int nth = 0) {
    return "const offset = " + std::to_string(20 + 3 * nth) + ";" + kBox + R"JS(
const strip = document.createElement('div');
strip.id = 'strip';
Object.assign(strip.style, {height: '10px'});
const make = (label) => {
  const b = document.createElement('button');
  b.textContent = label;
  Object.assign(b.style, {display: 'block', width: '300px', height: '40px'});
  b.addEventListener('click', () => { window.__clicks[label] = (window.__clicks[label] || 0) + 1; });
  return b;
};
window.__clicks = {};
window.__grown = false;
const target = make('Target'), decoy = make('Decoy');
strip.addEventListener('click', () => { window.__clicks.strip = (window.__clicks.strip || 0) + 1; });
box.append(strip, target, decoy);
)JS" + extra + "\nreturn true;";
}

// Once the driver has looked, the strip grows under the pointer's first move
// (or every move: ever taller, so no number of moves brings the target back
// under the pointer), so the press lands on it, where the target was.
const std::string kGrowOnce =
    "box.addEventListener('mousemove', () => {"
    "  if (window.__grown || __kesuTest.step.kind !== 'pointer') return;"
    "  window.__grown = true; strip.style.height = '200px'; }, true);";
const std::string kGrowAlways =
    "box.addEventListener('mousemove', () => {"
    "  if (__kesuTest.step.kind !== 'pointer') return;"
    "  window.__grown = true;"
    "  strip.style.height = strip.getBoundingClientRect().height + 200 + 'px'; }, true);";

struct ClickCase {
    const char* name;
    std::string trick;
    bool done;
    const char* says;  // in the failure's text
    int target_clicks;
    bool moved;  // the trick moved the target after a look
};

class WindowDriverSteps : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        setenv("LC_ALL", "en_US.UTF-8", 1);
    }
    kesu::test::TempDir dir_;
    kesu::AppHandle app_;
};

TEST_F(WindowDriverSteps, AClickIsDoneOnlyWhenItReachedItsControl) {
    const std::vector<ClickCase> cases = {
        {"still", "", true, "", 1, false},
        // moved between the look and the press: clicked where it now stands
        {"moved once", kGrowOnce, true, "", 1, true},
        {"moving away at every look", kGrowAlways, false, "was not clicked in 5 tries", 0, true},
        {"disabled", "target.disabled = true;", false, "is disabled", 0, false},
        {"disabled after the look",
         "box.addEventListener('mousemove', () => {"
         "  if (__kesuTest.step.kind === 'pointer') { window.__grown = true; target.disabled = true; } }, true);",
         false, "is disabled", 0, true},
        {"covered",
         "const cover = document.createElement('div'); cover.id = 'cover';"
         "Object.assign(cover.style, {position: 'fixed', inset: '0', zIndex: '1'}); box.append(cover);",
         false, "is covered: its centre", 0, false},
    };
    auto r = kesu::test::run_program_window(app_, [&](WindowDriver& d) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(c.name);
            STEP(d.eval(fixture(c.trick, static_cast<int>(i))));
            auto clicked = d.click("button", "Target");
            EXPECT_EQ(clicked.has_value(), c.done) << (clicked ? "done" : clicked.error());
            if (!clicked) {
                EXPECT_NE(clicked.error().find(c.says), std::string::npos) << clicked.error();
            }
            auto clicks = d.eval("return window.__clicks;");
            ASSERT_TRUE(clicks) << clicks.error();
            EXPECT_EQ(clicks->value("Target", 0), c.target_clicks) << clicks->dump();
            // what a missed press landed on never heard of it
            EXPECT_EQ(clicks->value("strip", 0), 0) << clicks->dump();
            EXPECT_EQ(clicks->value("Decoy", 0), 0) << clicks->dump();
            auto grown = d.eval("return window.__grown === true;");
            ASSERT_TRUE(grown) << grown.error();
            EXPECT_EQ(*grown, c.moved);
        }
        // a script's click() is no driver input: a step that has missed
        // does not stop it
        STEP(d.eval(fixture("__kesuTest.arm('pointer', target); __kesuTest.step.missed = true;"
                            "decoy.click(); __kesuTest.step.kind = null;")));
        auto scripted = d.eval("return window.__clicks.Decoy;");
        ASSERT_TRUE(scripted) << scripted.error();
        EXPECT_EQ(*scripted, 1);
    });
    EXPECT_TRUE(r) << r.error();
}

TEST_F(WindowDriverSteps, KeysAreDoneOnlyWhenTheyReachedTheFocusedElement) {
    // Two inputs; the first hands the focus to the second once its first key is in.
    const std::string inputs = "const offset = 20;" + kBox + R"JS(
const a = document.createElement('input'), b = document.createElement('input');
a.id = 'a'; b.id = 'b';
box.append(a, b);
)JS";
    auto r = kesu::test::run_program_window(app_, [&](WindowDriver& d) {
        STEP(d.eval(inputs + "a.focus(); return document.activeElement === a;"));
        STEP(d.type("ab"));
        const std::string values_js = "return ['a', 'b'].map((id) => document.getElementById(id).value);";
        auto values = d.eval(values_js);
        ASSERT_TRUE(values) << values.error();
        EXPECT_EQ(*values, json({"ab", ""}));

        STEP(d.eval(inputs + "a.addEventListener('input', () => b.focus(), {once: true});"
                             "a.focus(); return document.activeElement === a;"));
        auto typed = d.type("ab");
        ASSERT_FALSE(typed) << "the second key went to another input, yet the step was done";
        EXPECT_NE(typed.error().find("meant for input#a"), std::string::npos) << typed.error();
        EXPECT_NE(typed.error().find("keydown b on input#b (missed)"), std::string::npos) << typed.error();
        values = d.eval(values_js);
        ASSERT_TRUE(values) << values.error();
        // the stray key was stopped before the other input took it
        EXPECT_EQ(*values, json({"a", ""}));
    });
    EXPECT_TRUE(r) << r.error();
}

}  // namespace
