// Walks through the start view in the real window: the real program built
// in-process, its page served from the embedded assets, the real backend on
// a temporary data directory with a generated model, file-backed ALSA
// microphones and a stand-in desktop portal on the tests' session bus.
#include "ipc/commands.h"
#include "config/app_context.h"
#include "app/startup.h"
#include "platform/shell.h"
#include "support/alsa_fixture.h"
#include "support/log_capture.h"
#include "support/portal_stub.h"
#include "support/program_window.h"
#include "support/temp_dir.h"
#include "support/ui_walk.h"
#include "support/window_driver.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using kesu::test::WindowDriver;

namespace {

using kesu::test::read_file;

// Device names that share their first letters, for typeahead.
constexpr const char* kMicA = "kesu_array";
constexpr const char* kMicB = "kesu_headset";

class UiWalk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
        auto env = kesu::test::walk_environment(dir_.path());
        ASSERT_TRUE(env) << env.error();
        models_ = dir_.path() / "data/com.kesu.ovel/models";
        kesu::test::write_setup_models(models_);
        alsa_.emplace(dir_.path(), std::vector<kesu::test::FilePcm>{{kMicA, "/dev/zero", "Array microphone"},
                                                                   {kMicB, "/dev/zero", "Headset microphone"}});
    }

    // Runs the program until `script` returns; the script starts once the
    // page has loaded for the first time.
    void run(std::uint32_t desktop_scheme, const std::function<void(WindowDriver&)>& script) {
        auto portal = kesu::test::PortalStub::start(desktop_scheme);
        ASSERT_TRUE(portal) << portal.error();
        portal_ = portal->get();
        auto r = kesu::test::run_program_window(app_, script);
        EXPECT_TRUE(r) << r.error();
        portal_ = nullptr;
    }

    kesu::test::TempDir dir_;
    fs::path models_;
    std::optional<kesu::test::AlsaTestConfig> alsa_;
    kesu::AppHandle app_;
    kesu::test::PortalStub* portal_ = nullptr;
};

using kesu::test::dictionary;
using kesu::test::expect_clean_page;
using kesu::test::page;


// Screenshot under build/test-artifacts/ui/ whose corner is the canvas of `appearance`.
void screenshot(WindowDriver& d, const std::string& screen, const std::string& appearance, const std::string& lang) {
    auto settled = d.transitions_ended();
    ASSERT_TRUE(settled) << settled.error();
    fs::path file = kesu::test::ui_artifacts_dir() / (screen + "-" + appearance + "-" + lang + ".png");
    auto r = d.snapshot(file);
    ASSERT_TRUE(r) << r.error();
    auto corner = kesu::test::png_pixel(file, 1, 1);
    ASSERT_TRUE(corner) << corner.error();
    EXPECT_EQ(*corner, appearance == "dark" ? "#2a2a2a" : "#f9f8f7") << file;
}

const std::string kRowsShown = "document.querySelectorAll('[role=radio]').length > 0";
const std::string kStartDisabled = "__kesuTest.find('button', 'Start session').disabled";

std::string active_option(WindowDriver& d) {
    return page(d, "const l = document.querySelector('[role=listbox]');"
                   "const a = l && document.getElementById(l.getAttribute('aria-activedescendant'));"
                   "return a ? a.textContent : null;")
        .dump();
}

TEST_F(UiWalk, EnglishSetupFormWithModelsMicrophonesAndAbout) {
    run(0, [&](WindowDriver& d) {
        STEP(d.wait_for(kRowsShown));
        EXPECT_EQ(page(d, "return document.documentElement.lang;"), "en");
        EXPECT_EQ(page(d, "return document.documentElement.hasAttribute('data-theme');"), false);
        // The initial model: the downloaded "tiny"; "base" is partial.
        EXPECT_EQ(page(d, "return __kesuTest.find('radio', 'tiny').getAttribute('aria-checked');"), "true");
        EXPECT_EQ(page(d, "return __kesuTest.find('radio', 'tiny').textContent;"), "tinyRecommended74 MBDownloaded");
        EXPECT_EQ(page(d, "return __kesuTest.find('radio', 'base').textContent.endsWith('Partly downloaded');"), true);
        EXPECT_EQ(page(d, "return __kesuTest.find('radio', 'small').textContent.endsWith('Not downloaded');"), true);
        EXPECT_EQ(page(d, "return " + kStartDisabled), false);
        screenshot(d, "setup", "light", "en");

        // A model that is not downloaded blocks Start and says why.
        STEP(d.click("radio", "base"));
        STEP(d.wait_for(kStartDisabled));
        EXPECT_EQ(page(d, "return document.body.textContent.includes('Download the selected model to start a session.');"),
                  true);
        // ...and the keyboard picks a row too.
        STEP(d.eval("__kesuTest.find('radio', 'tiny').focus(); return true;"));
        STEP(d.press("space"));
        STEP(d.wait_for("!(" + kStartDisabled + ")"));

        // The switch starts off on this platform and flips.
        EXPECT_EQ(page(d, "return __kesuTest.find('switch', 'Capture system audio').getAttribute('aria-checked');"),
                  "false");
        STEP(d.click("switch", "Capture system audio"));
        EXPECT_EQ(page(d, "return __kesuTest.find('switch', 'Capture system audio').getAttribute('aria-checked');"),
                  "true");

        // The microphone list by pointer: the default first, then the inputs.
        STEP(d.click("combobox", "Microphone"));
        STEP(d.wait_for("document.getElementById('mic-listbox')"));
        json options = page(d, "return [...document.querySelectorAll('#mic-listbox [role=option]')].map((o) => o.textContent);");
        ASSERT_GE(options.size(), 3u) << options.dump();
        EXPECT_EQ(options[0], "System default");
        STEP(d.wait_for("document.activeElement.id === 'mic-listbox'"));
        screenshot(d, "setup-combobox-open", "light", "en");
        STEP(d.press("Escape"));
        STEP(d.wait_for("!document.getElementById('mic-listbox') && document.activeElement.id === 'mic'"));

        // ...and by keyboard with typeahead: "k" finds the first of the two
        // names, "e" within 500 ms searches on from there and finds the second.
        // The page's clock stands still while the two keys arrive, so a busy
        // machine that delivers them far apart does not split the search (the
        // pause rule itself is the typeahead unit tests' matter).
        STEP(d.press("Down"));
        // the list takes the focus in an effect after it shows: the keys are for it
        STEP(d.wait_for("document.activeElement.id === 'mic-listbox'"));
        EXPECT_EQ(active_option(d), "\"System default\"");
        STEP(d.eval("const t = Date.now(); window.__kesuClock = Date.now; Date.now = () => t; return true;"));
        STEP(d.type("ke"));
        STEP(d.eval("Date.now = window.__kesuClock; return true;"));
        EXPECT_EQ(active_option(d), json(kMicB).dump());
        STEP(d.press("Home"));
        EXPECT_EQ(active_option(d), "\"System default\"");
        STEP(d.press("End"));
        EXPECT_EQ(active_option(d), json(kMicB).dump());
        STEP(d.press("Up"));
        EXPECT_EQ(active_option(d), json(kMicA).dump());
        STEP(d.press("Return"));
        STEP(d.wait_for("!document.getElementById('mic-listbox')"));
        EXPECT_EQ(page(d, "return document.getElementById('mic').textContent;"), kMicA);

        // About: the id as the backend keeps it, copied to the clipboard.
        const std::string id = read_file(fs::path(getenv("XDG_CONFIG_HOME")) / "com.kesu.ovel/install-id");
        ASSERT_EQ(id.size(), 36u);
        STEP(d.wait_for("document.body.textContent.includes(" + json(id).dump() + ")"));
        EXPECT_EQ(page(d, "return document.body.textContent.includes('request to privacy@kesu.app.');"), true);
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
        // "Copied" stays while the page's timers are held, for the screenshot.
        STEP(d.hold_timers());
        STEP(d.click("button", "Copy"));
        STEP(d.wait_for("__kesuTest.find('button', 'Copied')"));
        gchar* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        EXPECT_EQ(std::string(clip ? clip : ""), id);
        g_free(clip);
        screenshot(d, "about-copied", "light", "en");
        STEP(d.release_timers());
        STEP(d.wait_for("__kesuTest.find('button', 'Copy')"));
        STEP(d.wait_shown("Copied"));
        EXPECT_FALSE(page(d, "return __kesuTest.wasShown('Not a text the page ever showed');").get<bool>());
        expect_clean_page(d);

        // Dark appearance chosen in the header.
        STEP(d.click("button", "Dark"));
        STEP(d.wait_for("document.documentElement.getAttribute('data-theme') === 'dark'"));
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'Dark').getAttribute('aria-pressed');"), "true");
        screenshot(d, "setup", "dark", "en");
        STEP(d.click("combobox", "Transcription language"));
        STEP(d.wait_for("document.activeElement.id === 'language-listbox'"));
        screenshot(d, "setup-combobox-open", "dark", "en");
        STEP(d.press("Escape"));
        STEP(d.wait_for("!document.getElementById('language-listbox')"));
        STEP(d.eval("document.querySelector('[aria-labelledby=about-title]').scrollIntoView(); return true;"));
        screenshot(d, "about", "dark", "en");
        expect_clean_page(d);
    });
}

TEST_F(UiWalk, GermanStartAndLanguageSwitch) {
    setenv("LC_ALL", "de_AT.UTF-8", 1);
    run(0, [&](WindowDriver& d) {
        STEP(d.wait_for(kRowsShown));
        EXPECT_EQ(page(d, "return navigator.language.toLowerCase();"), "de-at");
        EXPECT_EQ(page(d, "return document.documentElement.lang;"), "de");
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'Deutsch').getAttribute('aria-pressed');"), "true");
        STEP(d.wait_for("__kesuTest.find('heading', 'Neue Sitzung')"));
        STEP(d.wait_for("__kesuTest.find('button', 'Kopieren')"));
        screenshot(d, "setup", "light", "de");
        expect_clean_page(d);

        // Every text changes at once: no text only the other language has remains.
        auto only_in = [](const std::string& lang, const std::string& other) {
            std::set<std::string> theirs;
            for (auto& [k, v] : dictionary(other)) theirs.insert(v);
            std::set<std::string> out;
            for (auto& [k, v] : dictionary(lang))
                if (!theirs.contains(v)) out.insert(v);
            return out;
        };
        const auto german = only_in("de", "en");
        const auto english = only_in("en", "de");
        auto shown = [&](const std::set<std::string>& texts) {
            std::vector<std::string> hits;
            for (auto& t : d.visible_texts().value_or(std::vector<std::string>{}))
                if (texts.contains(t)) hits.push_back(t);
            return hits;
        };
        EXPECT_FALSE(shown(german).empty());
        EXPECT_EQ(shown(english), std::vector<std::string>{});
        STEP(d.click("button", "Englisch"));
        STEP(d.wait_for("document.documentElement.lang === 'en'"));
        EXPECT_EQ(shown(german), std::vector<std::string>{});
        EXPECT_FALSE(shown(english).empty());
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'English').getAttribute('aria-pressed');"), "true");
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'German').title;"), "German");
        expect_clean_page(d);
    });
}

TEST_F(UiWalk, AppearanceFollowsTheDesktopUnlessChosen) {
    const std::string dark_bg = "getComputedStyle(document.body).backgroundColor === 'rgb(42, 42, 42)'";
    const std::string light_bg = "getComputedStyle(document.body).backgroundColor === 'rgb(249, 248, 247)'";
    const std::string fg_dark = "getComputedStyle(document.body).color === 'rgb(243, 243, 243)'";
    run(1, [&](WindowDriver& d) {
        STEP(d.wait_for(kRowsShown));
        // The desktop prefers dark; the theme is "system".
        STEP(d.wait_for("matchMedia('(prefers-color-scheme: dark)').matches"));
        STEP(d.wait_for(dark_bg + " && " + fg_dark));
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'Match system').getAttribute('aria-pressed');"), "true");
        screenshot(d, "setup-system", "dark", "en");
        STEP(d.click("button", "Light"));
        STEP(d.wait_for(light_bg));
        EXPECT_EQ(page(d, "return document.documentElement.getAttribute('data-theme');"), "light");
        screenshot(d, "setup-system-dark-chosen", "light", "en");
        STEP(d.click("button", "Match system"));
        STEP(d.wait_for("!document.documentElement.hasAttribute('data-theme')"));
        STEP(d.wait_for(dark_bg));
        // The desktop turns light while the app runs.
        portal_->set_color_scheme(2);
        STEP(d.wait_for("!matchMedia('(prefers-color-scheme: dark)').matches && " + light_bg));
        STEP(d.click("button", "Dark"));
        STEP(d.wait_for(dark_bg + " && " + fg_dark));
        expect_clean_page(d);
    });
}

TEST_F(UiWalk, RetryAfterAFailedLoad) {
    // A models "directory" that is a file: listing the models fails.
    fs::remove_all(models_);
    std::ofstream(models_) << "not a directory";
    run(0, [&](WindowDriver& d) {
        STEP(d.wait_for("__kesuTest.find('alert', '') || document.querySelector('[role=alert]')"));
        EXPECT_EQ(page(d, "return document.querySelector('[role=alert]').textContent;"),
                  "Could not load devices or models from the desktop backend.Retry");
        EXPECT_EQ(page(d, "return document.body.textContent.includes('No models available.');"), true);
        EXPECT_EQ(page(d, "return " + kStartDisabled), true);
        screenshot(d, "setup-load-failed", "light", "en");
        fs::remove(models_);
        kesu::test::write_setup_models(models_);
        STEP(d.click("button", "Retry"));
        STEP(d.wait_for(kRowsShown + " && !document.querySelector('[role=alert]')"));
        EXPECT_EQ(page(d, "return __kesuTest.find('radio', 'tiny').getAttribute('aria-checked');"), "true");
        EXPECT_EQ(page(d, "return " + kStartDisabled), false);
        expect_clean_page(d);
    });
}

// A call made before a reload is answered after it; the new page has a call
// of the same number in flight, which only its own answer may settle.
TEST_F(UiWalk, LateAnswerFromBeforeAReloadIsDropped) {
    kesu::test::LogCapture log({"kesu_ovel_lib::platform::shell"});
    run(0, [&](WindowDriver& d) {
        // the page's own store reads are over: the only one to wait on the store below is the old call
        STEP(d.wait_for(kRowsShown + " && document.body.textContent.includes('Installation ID') && "
                        "document.body.textContent.includes('No meetings are saved on this device.')"));
        auto* store = app_.state->store_handle();
        ASSERT_TRUE(store);
        std::optional<kesu::SharedStore::Guard> held((*store)->lock());
        // Held in flight: the store is busy. The next number the page uses...
        // Numbered well above what the new page calls on its own, whose
        // count varies with the order its screens' effects run in.
        json old_id = page(d, "for (let i = 0; i < 20; i++) await window.__KESU_BRIDGE__.invoke('ovel_probe_state');"
                              "window.__late = window.__KESU_BRIDGE__.invoke('ovel_load_transcript', {meetingId: 'old'});"
                              "return __kesuTest.posted.at(-1);");
        // the old call has reached the backend and waits there before the page goes
        ASSERT_TRUE(d.spin_until([&] { return (*store)->waiting() >= 1; }, std::chrono::minutes(2)));
        STEP(d.reload());
        STEP(d.wait_for(kRowsShown + " && document.body.textContent.includes('Installation ID')"));
        // ...is used again by the new page once it made as many calls. The
        // fillers and the fresh call are posted in one turn of the page, so
        // none of the page's own calls can come in between.
        json fresh_id = page(d, "const fillers = [];"
                                "for (let i = 0; i < " + old_id.dump() + " && (__kesuTest.posted.at(-1) ?? 0) < " +
                                old_id.dump() + " - 1; i++)"
                                "  fillers.push(window.__KESU_BRIDGE__.invoke('ovel_probe_state'));"
                                "window.__fresh = window.__KESU_BRIDGE__.invoke('ovel_load_transcript', {meetingId: 'new'})"
                                "  .then((v) => ({ok: v}), (e) => ({err: String(e)}));"
                                "const id = __kesuTest.posted.at(-1);"
                                "await Promise.all(fillers);"
                                "return id;");
        ASSERT_EQ(fresh_id, old_id) << "the new page's calls: " << page(d, "return __kesuTest.posted;").dump();
        held.reset();
        auto fresh = d.eval("return await window.__fresh;");
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_EQ(*fresh, json({{"err", "unknown meeting `new`"}}));
        expect_clean_page(d);
    });
    bool dropped = false;
    for (auto& r : log.records())
        if (r.text.find("dropped the answer to call") != std::string::npos) dropped = true;
    EXPECT_TRUE(dropped) << "the old page's answer never came back";
}

}  // namespace
