// The live screen under a long meeting: the real program in-process under an
// X server, a session started from the window on a random-weight model and a
// silent file-backed microphone, and `rows` transcript rows already shown.
// Reports the delay from an "ovel://transcript-segment" emit to the frame
// that shows its row, over `samples` more segments.
//
//   xvfb-run -a dbus-run-session -- build/bench_live_screen_bench [rows=2400] [samples=60]
#include "support/alsa_fixture.h"
#include "support/whisper_model.h"
#include "app/program.h"
#include "stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

using kesu::bench::percentile;

// Drives the real program to its live screen, fills the transcript, then sends one segment at a
// time and measures how long its row takes to be painted. The lambda given to run_program does the
// driving, and a listener on the session state supplies the id that the segments carry. The send
// time is taken here and the paint time in the page, so both are milliseconds since the Unix epoch
// and can be subtracted. Figures are printed only if every sample succeeded.
double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Row i fills 1400 ms of a 1500 ms slot, so rows never overlap: row 2 runs from 3000 to 4400 ms.
// Rows 0, 3, 6 and so on are "self", the others "remote".
nlohmann::ordered_json segment(const std::string& id, std::int64_t i) {
    nlohmann::ordered_json p;
    p["sessionId"] = id;
    p["startMs"] = i * 1500;
    p["endMs"] = i * 1500 + 1400;
    p["channel"] = i % 3 ? "remote" : "self";
    p["text"] = "Row " + std::to_string(i) + ": please send the minutes of this meeting to everyone by tomorrow.";
    p["kind"] = "speech";
    p["reason"] = nullptr;
    return p;
}

// Resolves with the page's wall clock at the first frame that shows `n` rows.
const char* kArm = R"JS(
window.__rowsPainted = (n) => new Promise((resolve) => {
  const area = document.querySelector('[data-part=transcript-area]');
  const count = () => area.querySelectorAll('li').length;
  const done = () => requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
  if (count() >= n) return done();
  const seen = new MutationObserver(() => { if (count() >= n) { seen.disconnect(); done(); } });
  seen.observe(area, { childList: true, subtree: true });
});
return true;
)JS";

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 2400;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 60;
    // Checked before anything is set up; exit code 2 tells a missing display from a failed run,
    // which returns 1.
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "needs an X display: run under xvfb-run\n");
        return 2;
    }
    kesu::test::TempDir home;
    kesu::test::use_home(home.path());
    const auto models = home.path() / "data/com.kesu.ovel/models";
    std::filesystem::create_directories(models);
    // Random weights the size of the catalogue's "tiny"; the microphone stays silent.
    kesu::test::WhisperModelShape shape = kesu::test::WhisperModelShape::minimal();
    shape.n_audio_state = shape.n_text_state = 512;
    shape.n_text_ctx = 64;
    kesu::test::write_whisper_model(models / "ggml-tiny.bin", shape, 11);
    kesu::test::FifoMicrophone mic(home.path() / "mic.fifo");
    kesu::test::AlsaTestConfig alsa(home.path(), {{"kesu_bench_mic", mic.path()}}, std::string("kesu_bench_mic"));

    kesu::AppHandle app;
    std::vector<double> delays;
    bool ok = false;
    kesu::test::run_program(app, [&](kesu::test::WindowDriver& d, kesu::platform::Shell& shell) {
        std::mutex mu;
        std::string running;
        // Registered before the start button is clicked, so the event that carries the session id
        // cannot be missed.
        shell.listen("ovel://session-state", [&](const std::string& payload) {
            auto j = nlohmann::json::parse(payload);
            std::lock_guard lk(mu);
            // Other states leave the stored id as it is.
            if (j["state"] == "running") running = j["sessionId"];
        });
        // The chain runs in order and stops at the first step that fails. The button must exist
        // and be enabled before it is clicked.
        if (!d.wait_for("__kesuTest.find('button', 'Start session') && !__kesuTest.find('button', 'Start session').disabled", 120s) ||
            !d.click("button", "Start session") ||
            !d.click("button", "Acknowledge — announcement made") ||
            !d.wait_for("document.querySelector('[data-screen=live]')", 120s)) {
            std::fprintf(stderr, "the live screen did not come\n");
            return;
        }
        // Copies the id out under the lock, so the mutex is not held during the emits below, where
        // the listener may need it.
        const std::string id = [&] {
            std::lock_guard lk(mu);
            return running;
        }();
        for (int i = 0; i < rows; ++i) (void)shell.emit("ovel://transcript-segment", segment(id, i));
        // Waits for the exact count, so that drawing the initial rows does not leak into the first
        // sample.
        if (!d.wait_for("document.querySelectorAll('[data-screen=live] li').length === " + std::to_string(rows), 600s)) {
            std::fprintf(stderr, "the rows did not come\n");
            return;
        }
        (void)d.eval(kArm);
        for (int s = 0; s < samples; ++s) {
            // n is the row count once this segment is shown, and its index is n - 1. With 2400
            // rows, the first sample sends index 2400 and waits for 2401 rows.
            const int n = rows + s + 1;
            (void)d.eval("window.__painted = window.__rowsPainted(" + std::to_string(n) + "); return true;");
            // Read after the page has begun watching, so the new row cannot slip in unseen and the
            // cost of arming stays out of the delay.
            const double sent = wall_ms();
            (void)shell.emit("ovel://transcript-segment", segment(id, n - 1));
            // The promise resolves to a time taken inside the frame callback, so the trip of this
            // answer back from the page is not part of the delay.
            auto painted = d.eval("return await window.__painted;", 60s);
            if (!painted || !painted->is_number()) {
                std::fprintf(stderr, "no frame for row %d\n", n);
                return;
            }
            delays.push_back(painted->get<double>() - sent);
        }
        // Set before the session is stopped: the samples are complete, and trouble while stopping
        // does not discard them.
        ok = true;
        (void)d.click("button", "Stop recording");
        (void)d.wait_for("document.querySelector('[data-screen=final]')", 120s);
    });
    if (!ok) return 1;
    // The row count printed is the one at the start; with the defaults the list grows from 2400 to
    // 2460 rows during sampling.
    std::printf("emit to painted row, %d rows shown, %zu samples: median %.1f ms, 95th percentile %.1f ms, max %.1f ms\n",
                rows, delays.size(), percentile(delays, 0.5), percentile(delays, 0.95),
                *std::max_element(delays.begin(), delays.end()));
    return 0;
}
