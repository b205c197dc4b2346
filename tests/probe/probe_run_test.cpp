/*
 * Drives whole probe runs, most of them through the start command, and compares the emitted
 * phases, the stored verdict and the log with what each situation should give. A start returns at
 * once and the run goes on elsewhere, so the tests first wait for a counted number of "done"
 * events and then for idle before they read any result. The settings held by the app's probe state
 * (sampler, sleeper, model host) are replaced before the start. The running flag and the stored
 * verdict in that same state show whether a request began a run. The last two tests go below the
 * command, to the run itself and to the speech engine, to check how a stop is obeyed.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <fstream>
#include <mutex>

#include "platform/runtime.h"
#include "ipc/probe_commands.h"
#include "probe/runner.h"
#include "probe_fixture.h"
#include "stt/engine.h"
#include "support/event_hold.h"
#include "support/log_capture.h"

namespace kesu::test {
namespace {

using namespace std::chrono_literals;

// Builds a sample in which just the CPU share varies. Memory pressure stays Normal, so it can
// never be the reason a wait goes on, and a test that passes 0.0 gets the same quiet result on a
// loaded machine. The "w" is filler for the reason text an estimated reading carries.
QuietSample sample_of(double busy) {
    QuietSample s;
    s.busy = Reading<double>::estimated(busy, "w");
    s.memory_pressure = Reading<MemoryPressure>::estimated(MemoryPressure::Normal, "w");
    return s;
}

// The phases of one finished run without its waits, which depend on the load.
std::vector<std::string> without_waits(std::vector<std::string> phases) {
    // Removes every equal element and keeps the order of the rest, so the remaining list can be
    // compared whole.
    std::erase(phases, "waitingForQuiet");
    return phases;
}

// Four "measuring" entries stand for one cold pass and three timed ones. A run ends in two "done"
// events, which is why the tests wait for the second: stopping at the first would compare a list
// that is one entry short.
const std::vector<std::string> kFullRun = {"readingMachine", "measuring", "measuring", "measuring",
                                           "measuring",      "checkingNetwork", "done", "done"};
// A failed first pass ends the measuring after one entry, but the run still checks the network and
// finishes with "done", not with "failed".
const std::vector<std::string> kRunWithoutPasses = {"readingMachine", "measuring", "checkingNetwork", "done", "done"};

// One real run of the minimal model through the command, with the real
// sampler and a short policy; every assertion shares it (a pass can take half
// a minute on a loaded machine).
TEST(ProbeRun, RealRunThroughTheCommand) {
    ProbeApp app;
    LogCapture log(std::vector<std::string>{"kesu_ovel_lib::commands", "kesu_ovel_lib::probe::runner"});
    // Before any run the state command answers with the idle phase and a null verdict instead of
    // an error.
    EXPECT_EQ(app.run("ovel_probe_state")->dump(), R"({"phase":{"phase":"idle"},"verdict":null})");

    // The model host is a listener on a free loopback port.
    Loopback server(8);
    // Has to be set before the start. With no address the network check answers offline, as the
    // next test shows, and the "online" expected below could not come out.
    app.probe().settings.model_base_url = server.url();

    auto r = app.start("tiny");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    ASSERT_TRUE(app.wait_phase("done", 2));
    ASSERT_TRUE(app.wait_idle());

    const auto events = app.progress();
    EXPECT_EQ(without_waits(app.phases()), kFullRun);
    std::uint64_t last_wait = 0;
    std::uint32_t pass = 0;
    for (const auto& e : events) {
        if (e["phase"] == "waitingForQuiet") {
            EXPECT_GT(e["waitedMs"].get<std::uint64_t>(), last_wait);  // grows with each sleep
            last_wait = e["waitedMs"];
        }
        if (e["phase"] == "measuring") {
            // The counter is raised before the comparison, so the events must be numbered 1, 2, 3,
            // 4 without a gap or a repeat.
            EXPECT_EQ(e["pass"], ++pass);
            EXPECT_EQ(e["of"], 4);
        }
    }

    const auto state = *app.run("ovel_probe_state");
    EXPECT_EQ(state["phase"].dump(), R"({"phase":"done"})");
    const auto& v = state["verdict"];
    ASSERT_TRUE(v.is_object());
    // The lists are compared in order, so a key that is renamed, missing, added or moved makes
    // this fail.
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"probeVersion", "hardwareFingerprint", "modelId", "measuredAtMs",
                                                    "inventory", "bucket", "conditions", "passes", "projectionMedian",
                                                    "projectionWorst", "network", "isUpperBound",
                                                    "speechRatioIsEstimated"}));
    EXPECT_EQ(v["probeVersion"], 1);
    EXPECT_EQ(v["modelId"], "tiny");
    // The inventory is read a second time here, after the run. The match therefore needs a
    // fingerprint that does not move with readings that change from moment to moment.
    EXPECT_EQ(v["hardwareFingerprint"], hardware_fingerprint(read_machine_inventory(app.app.state->app_data_dir)));
    EXPECT_GT(v["measuredAtMs"].get<std::uint64_t>(), 1700000000000ull);
    const auto& passes = v["passes"];
    ASSERT_TRUE(passes.is_object());
    for (const char* k : {"medianRtf", "worstRtf", "bestRtf"}) {
        ASSERT_TRUE(passes[k].is_number()) << k;
        EXPECT_TRUE(std::isfinite(passes[k].get<double>()));
        EXPECT_GT(passes[k].get<double>(), 0);
    }
    // These ratios are audio seconds per second of work, so a larger one is faster: the worst pass
    // has the smallest value and the best pass the largest.
    EXPECT_LE(passes["worstRtf"].get<double>(), passes["medianRtf"].get<double>());
    EXPECT_LE(passes["medianRtf"].get<double>(), passes["bestRtf"].get<double>());
    // Four passes were announced but three are counted, because the cold pass is kept out of the
    // statistics.
    EXPECT_EQ(passes["timedPasses"], 3);
    EXPECT_EQ(passes["audioSeconds"], 30.0);
    EXPECT_EQ(passes["isUpperBound"], true);
    EXPECT_EQ(v["projectionMedian"]["rtf"], passes["medianRtf"]);
    EXPECT_EQ(v["projectionWorst"]["rtf"], passes["worstRtf"]);
    EXPECT_EQ(v["projectionMedian"]["meetings"].size(), 3u);
    const std::string conditions = v["conditions"]["conditions"];
    // The real sampler sees whatever load the machine has, so each outcome is accepted. The log
    // check further down is built from the outcome seen: "conditions clean" is true for quiet and
    // false for the other two.
    EXPECT_TRUE(conditions == "quiet" || conditions == "under_load" || conditions == "unknown") << conditions;
    EXPECT_LE(v["conditions"]["waitedMs"].get<std::uint64_t>(), 1000u);
    EXPECT_EQ(v["network"]["network"], "online") << v["network"].dump();
    EXPECT_TRUE(v["network"]["upload"].is_null());
    EXPECT_EQ(v["bucket"]["profile"]["class"], "pc_avx2");
    EXPECT_EQ(v["isUpperBound"], true);
    EXPECT_EQ(v["speechRatioIsEstimated"], true);
    EXPECT_EQ(log.matching(fmt::format("probe: finished for `tiny` — conditions clean: {}, passes: true",
                                       conditions == "quiet"))
                  .size(),
              1u);

    // Asked again on the unchanged machine: the verdict is fresh.
    const auto before = app.events().size();
    // A fresh verdict is answered with the same null as a started run. The difference shows in the
    // running flag, which stays false, and in the event count, which does not grow.
    EXPECT_TRUE(app.start("tiny")->is_null());
    EXPECT_EQ(log.matching("probe: a fresh verdict for `tiny` already exists — not re-measuring").size(), 1u);
    EXPECT_FALSE(app.probe().running.load());
    EXPECT_EQ(app.events().size(), before);
}

// Covers three ways a model can fail to load: cut in half, absent and empty. All three must end in
// the same kind of verdict.
TEST(ProbeRun, ABrokenOrMissingModelGivesAVerdictWithoutPassesAndMeasuresAgain) {
    TempDir models;
    const auto whole = probe_models_dir() / "ggml-tiny.bin";
    std::filesystem::copy_file(whole, models.path() / "ggml-base.bin");
    std::filesystem::resize_file(models.path() / "ggml-base.bin", std::filesystem::file_size(whole) / 2);
    std::ofstream(models.path() / "ggml-medium.bin").close();  // empty
    // "small" has no file at all.
    for (std::string id : {"base", "small", "medium"}) {
        SCOPED_TRACE(id);
        // A new app for each model, so no verdict or event of the previous one is counted.
        ProbeApp app(models.path());
        app.probe().settings.sampler = [] { return sample_of(0.0); };
        LogCapture log(std::vector<std::string>{"kesu_ovel_lib::commands", "kesu_ovel_lib::probe::runner"});
        for (int round = 1; round <= 2; ++round) {
            ASSERT_TRUE(app.start(id)->is_null());
            // Events add up over the rounds: the first waits for two "done" events, the second for
            // four.
            ASSERT_TRUE(app.wait_phase("done", 2 * round));
            ASSERT_TRUE(app.wait_idle());
        }
        // The second request measured again: a verdict without passes is not fresh.
        auto phases = without_waits(app.phases());
        std::vector<std::string> twice = kRunWithoutPasses;
        twice.insert(twice.end(), kRunWithoutPasses.begin(), kRunWithoutPasses.end());
        EXPECT_EQ(phases, twice);
        EXPECT_EQ(log.matching("probe: the probe could not load the model: failed to load whisper model").size(), 2u);
        EXPECT_EQ(log.matching("— continuing without timed passes").size(), 2u);
        EXPECT_EQ(log.matching("probe: the cold pass failed, so no timing is reported: the model could not be loaded "
                               "for probing")
                      .size(),
                  2u);
        const auto v = (*app.run("ovel_probe_state"))["verdict"];
        EXPECT_TRUE(v["passes"].is_null());
        EXPECT_TRUE(v["projectionMedian"].is_null());
        EXPECT_TRUE(v["projectionWorst"].is_null());
        // A machine that is quiet from the first sample is still watched for a while before it is
        // called quiet, so the waited time is 200 and not 0.
        EXPECT_EQ(v["conditions"].dump(), R"({"conditions":"quiet","waitedMs":200})");
        EXPECT_EQ(v["network"].dump(), R"({"network":"offline","why":"no model download host is configured"})");
        // The bucket comes from the inventory, so it is present without any timed pass.
        EXPECT_TRUE(v["bucket"].is_object());
    }
}

TEST(ProbeRun, BadRequestsAndConcurrentStarts) {
    ProbeApp app;
    app.probe().settings.sampler = [] { return sample_of(0.0); };
    LogCapture log("kesu_ovel_lib::commands");
    // The run is held at its first progress, so it is still running when the
    // second and third requests arrive.
    EventHold run_held(app.app, "ovel://probe-progress");

    EXPECT_EQ(app.run("ovel_start_probe").error(), "command ovel_start_probe missing required key modelId");
    EXPECT_EQ(app.run("ovel_start_probe", {{"modelId", 3}}).error(),
              "invalid args `modelId` for command `ovel_start_probe`: invalid type: integer `3`, expected a string");
    // The lookup minds letter case, and an empty id or one shaped like a path is refused with the
    // same message. The refusal comes before the running flag is set, so no cleanup is needed.
    for (std::string id : {"Tiny", "", "../x"}) {
        EXPECT_EQ(app.start(id).error(), fmt::format("no weights on disk for `{}`", id));
        EXPECT_FALSE(app.probe().running.load());
    }
    start_probe_after_download(app.app, "Tiny");
    EXPECT_EQ(log.matching("probe: could not be started after downloading `Tiny`: no weights on disk for `Tiny`").size(),
              1u);

    // Two requests at once: exactly one run; a third during it is a no-op.
    std::barrier sync(2);
    // One slot per thread, sized before the threads start, so each writes its own element without
    // a lock.
    std::vector<CommandResult> results(2);
    {
        // Leaving this block joins both threads, so the results are complete when they are read
        // below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                sync.arrive_and_wait();
                results[i] = app.start("small");
            });
    }
    // The request that lost the race gets the same null answer as the winner, not an error.
    for (auto& r : results) EXPECT_TRUE(r && r->is_null());
    EXPECT_TRUE(app.start("small")->is_null());
    ASSERT_TRUE(run_held.wait_held());
    EXPECT_EQ(run_held.payload()["phase"], "readingMachine");
    // Without the release the run stays blocked at its first event and the wait for "done" below
    // cannot succeed.
    run_held.release();
    ASSERT_TRUE(app.wait_phase("done", 2));
    ASSERT_TRUE(app.wait_idle());
    EXPECT_EQ(std::ranges::count(app.phases(), "readingMachine"), 1);
    // Two no-ops: the loser of the simultaneous pair and the third request.
    EXPECT_EQ(log.matching("probe: already running — the second request is a no-op").size(), 2u);
    EXPECT_EQ((*app.run("ovel_probe_state"))["verdict"]["modelId"], "small");
}

TEST(ProbeRun, ProgramEndStopsAQuietWaitAndTheRuntimeJoins) {
    ProbeApp app;
    // The real sleeper, watched: what it was asked for and whether it ran out.
    std::mutex mu;
    // Declared before the pool, so it is destroyed after it and the run's thread cannot write to a
    // dead list.
    std::vector<std::pair<std::chrono::nanoseconds, bool>> sleeps;
    app.probe().settings.sleeper = [&](std::chrono::nanoseconds d, const std::function<bool()>& stopped) {
        const bool ran_out = sleep_unless_stopped(d, stopped);
        // Taken after the sleep has ended, so the lock is not held while sleeping.
        std::lock_guard lk(mu);
        sleeps.emplace_back(d, ran_out);
        return ran_out;
    };
    LogCapture log("kesu_ovel_lib::commands");
    Runtime pool(1, 1);
    // after the pool: a test that leaves early stops the run before the pool's join
    HeldProbe held(app.app);
    // The run is called directly and not through the command, so the flag is raised by hand. The
    // check after the join shows that the run itself lowers it.
    app.probe().running.store(true);
    ProbeRunInputs in{app.app, app.app.state->app_data_dir, "/nonexistent/ggml-small.bin", "small"};
    auto done = pool.spawn_blocking([in] { run_probe(in); });
    // The event precedes the sleep it announces. That is why the stop set below still lands in the
    // first sleep and a single entry is expected in the list.
    ASSERT_TRUE(app.wait_phase("waitingForQuiet", 1, 300s));
    const auto events_before = app.events().size();
    // The stop has to come before the join, which would otherwise have to wait for a run still in
    // its quiet wait.
    app.app.state->stopping.store(true);
    pool.join();
    EXPECT_TRUE(done.get());
    // The one sleep was cut short by the stop: it did not run out.
    EXPECT_EQ(sleeps, (std::vector<std::pair<std::chrono::nanoseconds, bool>>{{held_quiet_wait().interval, false}}));
    EXPECT_FALSE(app.probe().running.load());
    EXPECT_EQ(app.events().size(), events_before);  // nothing more is emitted
    EXPECT_TRUE((*app.run("ovel_probe_state"))["verdict"].is_null());
    EXPECT_EQ(log.matching("probe: stopped for `small` — the program is closing; no verdict stored").size(), 1u);
}

TEST(ProbeRun, AStopFlagAbortsATranscription) {
    SttEngineConfig cfg;
    cfg.n_threads = 2;
    auto engine = load_stt_engine((probe_models_dir() / "ggml-tiny.bin").string(), cfg);
    ASSERT_TRUE(engine) << engine.error().display();
    const auto audio = synthetic_probe_audio();
    // Already true before the call, so the outcome does not depend on how fast the machine
    // transcribes.
    std::atomic<bool> stop{true};
    auto r = transcribe_window(**engine, audio, "de", std::nullopt, [&stop] { return stop.load(); });
    ASSERT_FALSE(r);
    // A stop has its own error kind, so a caller can tell it from a real failure. The probe pass
    // below turns it into text behind its own prefix.
    EXPECT_EQ(r.error().kind(), SttEngineError::Kind::Stopped);
    auto pass = run_probe_pass(**engine, audio, &stop);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error(), "the probe pass failed: whisper transcription was stopped");
}

}  // namespace
}  // namespace kesu::test
