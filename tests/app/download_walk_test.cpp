// The real roads of the setup form: a model downloaded in the real window
// from nginx over HTTPS on 127.0.0.1 (a certificate made for this run), the
// backend's probe that follows it on the real whisper engine, and a second
// form mounted while the first form's download still runs.
#include "ipc/commands.h"
#include "probe/state.h"
#include "support/alsa_fixture.h"
#include "support/event_hold.h"
#include "support/local_server.h"
#include "support/nginx_server.h"
#include "support/portal_stub.h"
#include "support/program_window.h"
#include "support/ui_walk.h"
#include "support/whisper_model.h"
#include "support/window_driver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using kesu::test::WindowDriver;

namespace {

using kesu::test::expect_clean_page;
using kesu::test::page;
using kesu::test::screenshots;
using namespace std::chrono_literals;

class DownloadWalk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
        auto env = kesu::test::walk_environment(dir_.path());
        ASSERT_TRUE(env) << env.error();
        // whisper's threads yield instead of spinning on a busy machine
        setenv("OMP_WAIT_POLICY", "passive", 1);
        kesu::test::bypass_proxies_for_loopback();
        const fs::path root = dir_.path() / "served";
        fs::create_directories(root);
        ASSERT_TRUE(kesu::test::make_loopback_certificate(dir_.path()));
        // the probe's passes only need to run, not to be long
        kesu::test::write_whisper_model(root / "ggml-tiny.bin", kesu::test::WhisperModelShape::tiny_sized(), 7);
        fs::create_hard_link(root / "ggml-tiny.bin", root / "ggml-tiny-q5_1.bin");
        model_len_ = fs::file_size(root / "ggml-tiny.bin");
        nginx_ = std::make_unique<kesu::test::NginxServer>(dir_.path() / "nginx", root, dir_.path());
        ASSERT_TRUE(nginx_->started()) << "nginx did not start (run scripts/setup)";
        fs::create_directories(dir_.path() / "data/com.kesu.ovel/models");
        alsa_.emplace(dir_.path(), std::vector<kesu::test::FilePcm>{{"kesu_array", "/dev/zero", "Array microphone"}});
    }

    void run(const std::function<void(WindowDriver&, kesu::platform::Shell&)>& script) {
        auto portal = kesu::test::PortalStub::start(0);
        ASSERT_TRUE(portal) << portal.error();
        // The probe has its own tests: here it is as short as its settings
        // allow (the first sample finds the machine quiet), so the walk waits
        // for its passes only.
        auto prepare = [&](kesu::AppHandle& app) {
            app.state->downloads.base_url = nginx_->url("/files");
            app.state->downloads.ca_file = (dir_.path() / "cert.pem").string();
            // a transfer parked in its progress report is not too slow
            app.state->downloads.low_speed_seconds = 24 * 3600;
            auto& probe = app.state->probe.settings;
            probe.policy = kesu::QuietPolicy{.interval = 20ms, .give_up = 1s, .cpu_ceiling = 1.0, .quiet_samples = 1};
            probe.sampler = [] {
                kesu::QuietSample quiet;
                quiet.busy = kesu::Reading<double>::measured(0.0);
                return quiet;
            };
        };
        auto r = kesu::test::run_program_window(app_, script, {}, prepare);
        EXPECT_TRUE(r) << r.error();
    }

    kesu::test::TempDir dir_;
    std::uint64_t model_len_ = 0;
    std::unique_ptr<kesu::test::NginxServer> nginx_;
    std::optional<kesu::test::AlsaTestConfig> alsa_;
    kesu::AppHandle app_;
};

const std::string kBar = "document.querySelector('[role=progressbar]')";
const std::string kLabel = "document.getElementById('download-label')?.textContent";
const std::string kPhaseLine = "document.querySelector('[data-phase-line]')?.textContent";

std::string status_is(const std::string& model, const std::string& status) {
    return "__kesuTest.find('radio', '" + model + "').textContent.endsWith('" + status + "')";
}

// Reloads the page and waits for the new form's model list.
void remount(WindowDriver& d) {
    STEP(d.eval("window.__kesuEarlierForm = true; setTimeout(() => location.reload(), 50); return true;"));
    // the wait holds across the reload, until the new page's list is there
    STEP(d.wait_for("window.__kesuEarlierForm === undefined && document.querySelectorAll('[role=radio]').length > 0"));
}

// A progress event of `model` from `fraction` of its bytes on.
kesu::test::EventHold::Match progress_of(const std::string& model, double fraction) {
    return [model, fraction](const nlohmann::json& p) {
        if (!p.is_object() || p.value("modelId", "") != model) return false;
        const nlohmann::json total = p.value("totalBytes", nlohmann::json());
        return total.is_number() && p.value("downloadedBytes", 0.0) >= fraction * total.get<double>();
    };
}

TEST_F(DownloadWalk, DownloadProbeAndASecondForm) {
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        using kesu::test::EventHold;
        auto held = [&](const EventHold& h) -> ::testing::AssertionResult {
            if (d.spin_until([&] { return h.held(); }, kesu::test::hold_limit())) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << h.not_held(kesu::test::hold_limit());
        };
        // The transfer parks in its report of the last bytes (all sent, so
        // no server gives up on it): the page shows the bar just before.
        EventHold last_bytes(shell, "ovel://model-progress", progress_of("tiny", 1.0));
        // The probe parks as its second pass begins: the page shows the first.
        EventHold second_pass(shell, "ovel://probe-progress", [](const nlohmann::json& p) {
            return p.value("phase", "") == "measuring" && p.value("pass", 0) == 2;
        });

        STEP(d.wait_for("document.querySelectorAll('[role=radio]').length > 0"));
        STEP(d.click("radio", "tiny"));
        STEP(d.wait_for(status_is("tiny", "Not downloaded")));
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'Start session').disabled;"), true);
        STEP(d.click("button", "Download"));

        // The bar of the running download: label and value agree with the bytes.
        ASSERT_TRUE(held(last_bytes));
        STEP(d.wait_for(kBar + "?.getAttribute('aria-valuenow') >= 1", 5min));
        const std::regex label_form(R"(^Downloading model… (\d+\.\d) MB / (\d+\.\d) MB \((\d+)%\)$)");
        auto read_bar = [&]() -> std::optional<std::pair<int, std::string>> {
            nlohmann::json j = page(d, "return [Number(" + kBar + ".getAttribute('aria-valuenow')), " + kLabel + "];");
            if (!j.is_array() || j.size() != 2 || !j[1].is_string()) return std::nullopt;
            return std::pair{j[0].get<int>(), j[1].get<std::string>()};
        };
        auto first = read_bar();
        ASSERT_TRUE(first);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(first->second, m, label_form)) << first->second;
        char total[32];
        std::snprintf(total, sizeof total, "%.1f", static_cast<double>(model_len_) / (1024.0 * 1024.0));
        EXPECT_EQ(m[2].str(), total);
        const double done_mb = std::stod(m[1].str());
        EXPECT_LE(std::abs(std::stoi(m[3].str()) - first->first), 1) << first->second;
        EXPECT_NEAR(done_mb / std::stod(total) * 100.0, std::stoi(m[3].str()), 1.5) << first->second;
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'Start session').disabled;"), true);
        screenshots(d, "download-progress", "#setup-model-legend", {"en", "de"});
        expect_clean_page(d);
        // it advances
        last_bytes.release();
        STEP(d.wait_for(kBar + " === null || Number(" + kBar + ".getAttribute('aria-valuenow')) > " +
                            std::to_string(first->first),
                        5min));

        // The row turns downloaded and Start enables; the backend's probe runs.
        STEP(d.wait_for(status_is("tiny", "Downloaded") + " && " + kBar + " === null", 10min));
        STEP(d.wait_for("!__kesuTest.find('button', 'Start session').disabled"));
        EXPECT_EQ(page(d, "return document.body.textContent.includes('Download failed');"), false);
        EXPECT_TRUE(fs::exists(dir_.path() / "data/com.kesu.ovel/models/ggml-tiny.bin"));
        ASSERT_TRUE(held(second_pass));
        STEP(d.wait_for(kPhaseLine + " === 'Measuring… · Pass 1 / 4'", 2min));
        expect_clean_page(d);
        second_pass.release();
        // ...and ends with its verdict for this model in the panel
        STEP(d.wait_for("document.querySelector('[aria-labelledby=probe-title]')?.textContent.includes('Timed passes')",
                        10min));
        EXPECT_EQ(page(d, "return " + kPhaseLine + " ?? null;"), nullptr);
        {
            std::lock_guard lk(app_.state->probe.verdict_mu);
            ASSERT_TRUE(app_.state->probe.verdict);
            EXPECT_EQ(app_.state->probe.verdict->model_id, "tiny");
            EXPECT_TRUE(app_.state->probe.verdict->passes);
        }
        std::string panel = page(d, "return document.querySelector('[aria-labelledby=probe-title]').textContent;");
        EXPECT_NE(panel.find("Timed passes" + std::to_string(app_.state->probe.verdict->passes->timed_passes)),
                  std::string::npos)
            << panel;
        expect_clean_page(d);

        // A second model's download runs while a new form mounts: the model
        // shows partly downloaded there, and its Download is refused. It is
        // parked halfway until then.
        EventHold halfway(shell, "ovel://model-progress", progress_of("tiny-q5_1", 0.5));
        STEP(d.click("radio", "tiny-q5_1"));
        STEP(d.click("button", "Download"));
        ASSERT_TRUE(held(halfway));
        STEP(d.wait_for(kBar + "?.getAttribute('aria-valuenow') >= 1", 5min));
        remount(d);
        STEP(d.click("radio", "tiny-q5_1"));
        STEP(d.wait_for(status_is("tiny-q5_1", "Partly downloaded")));
        STEP(d.click("button", "Download"));
        STEP(d.wait_for("document.body.textContent.includes('Download failed') && "
                        "!__kesuTest.find('button', 'Download').disabled",
                        5min));
        // the list read after the refusal: nothing of the model changed
        EXPECT_EQ(page(d, "return " + status_is("tiny-q5_1", "Partly downloaded") + ";"), true);
        {
            std::lock_guard lk(app_.state->active_downloads.mu);
            EXPECT_TRUE(app_.state->active_downloads.ids.contains("tiny-q5_1")) << "the earlier form's download ended";
        }
        EXPECT_EQ(page(d, "return document.querySelector('[role=progressbar]');"), nullptr);
        expect_clean_page(d);
    });
}

}  // namespace
