/*
 * Checks the building blocks of a probe run one at a time, with fixed numbers: the synthetic
 * audio, the statistics over pass times, the projection onto meetings, the wait for a quiet
 * machine and the JSON forms. Pass times become speed ratios, a ratio becomes a projection, and
 * both end up as verdict keys, so the tests follow the same chain. The quiet wait runs on hooks
 * for sampling, sleeping and stopping, which lets five minutes of waiting pass without real time.
 * Apart from the short check of the real sleeper, no test here depends on the clock or the load.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "probe/runner.h"
#include "probe/state.h"
#include "probe_fixture.h"
#include "support/log_capture.h"

namespace kesu::test {
namespace {

using namespace std::chrono_literals;

TEST(SyntheticAudio, GoldenValues) {
    std::uint32_t x = 625341585u;
    std::vector<std::uint32_t> states;
    // The assignment yields the new state, so the seed itself is not in the list. Unsigned 32-bit
    // arithmetic wraps around, and that wrap is part of the sequence: a wider type would give
    // other numbers.
    for (int i = 0; i < 3; ++i) states.push_back(x = x * 1664525u + 1013904223u);
    EXPECT_EQ(states, (std::vector<std::uint32_t>{3801556156u, 2367338731u, 459995470u}));

    const auto a = synthetic_probe_audio();
    // The length matches the 30 seconds of audio that the verdict reports: 480000 samples / 30 s
    // is 16000 samples a second, at four bytes each.
    ASSERT_EQ(a.size(), 480000u);
    EXPECT_EQ(a.size() * sizeof(float), 1920000u);
    // The first sample is compared bit for bit, the others within a tolerance.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a[0]), 0x3bfc6433u);
    EXPECT_NEAR(a[1], 0.0024372111, 1e-7);
    EXPECT_NEAR(a[479999], -0.0090071997, 1e-7);
    double sum = 0;
    float peak = 0;
    for (float s : a) {
        sum += s;
        peak = std::max(peak, std::fabs(s));
    }
    // The sum over all samples catches a change in the middle that the three single samples would
    // miss.
    EXPECT_NEAR(sum, 1.879136, 1e-5);
    EXPECT_LE(peak, 0.05f);
    // A second call gives identical samples, so no generator state is carried over and passes are
    // measured on equal input.
    EXPECT_EQ(synthetic_probe_audio(), a);
}

TEST(ProjectSustain, GoldenProjections) {
    // The break-even ratio is 0.7, so 0.35 sustains 0.35 / 0.7 = 0.5. An 1800 s meeting brings
    // 1800 * 0.7 = 1260 s of speech, of which 1800 * 0.35 = 630 s are done by its end. The other
    // 630 s are the backlog: 630 * 64000 bytes = 40320000, and 630 / 0.35 = 1800 s of lag.
    auto half = project_sustain(0.35);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->outcome, "falls_behind");
    EXPECT_DOUBLE_EQ(half->sustain, 0.5);
    const auto& m = half->meetings[0];
    EXPECT_EQ(m.meeting_seconds, 1800);
    EXPECT_DOUBLE_EQ(m.peak_backlog_audio_seconds, 630);
    EXPECT_EQ(m.peak_backlog_bytes, 40320000u);
    EXPECT_DOUBLE_EQ(m.lag_seconds, 1800);
    // The lag equals the meeting's length within rounding, and that already sets the flag.
    EXPECT_TRUE(m.lag_exceeds_the_meeting);
    EXPECT_FALSE(m.reaches_design_backlog_cap);

    // At exactly the break-even ratio nothing piles up. It has an outcome name of its own, apart
    // from the faster case below.
    auto exact = project_sustain(0.7);
    EXPECT_EQ(exact->outcome, "keeps_up_exactly");
    for (auto& mm : exact->meetings) {
        EXPECT_EQ(mm.peak_backlog_audio_seconds, 0);
        EXPECT_EQ(mm.lag_seconds, 0);
        EXPECT_EQ(mm.peak_backlog_bytes, 0u);
        EXPECT_FALSE(mm.lag_exceeds_the_meeting);
    }
    EXPECT_EQ(project_sustain(2.0)->outcome, "keeps_up");

    // Negative zero compares equal to zero, so it counts as stalled and is not refused like -0.1
    // below.
    for (double zero : {0.0, -0.0}) {
        auto stalled = project_sustain(zero);
        ASSERT_TRUE(stalled);
        EXPECT_EQ(stalled->outcome, "stalled");
        // With no progress the whole speech share stays behind: 0.7 of 1800, 3600 and 5400 s. The
        // third value is the product as a double holds it, and the comparison is exact, so it is
        // not written as 3780. The byte count still comes out whole.
        const double backlogs[] = {1260, 2520, 3779.9999999999995};
        const std::uint64_t bytes[] = {80640000, 161280000, 241920000};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(stalled->meetings[i].peak_backlog_audio_seconds, backlogs[i]);
            EXPECT_EQ(stalled->meetings[i].peak_backlog_bytes, bytes[i]);
            EXPECT_TRUE(std::isinf(stalled->meetings[i].lag_seconds));
            // at most 3780 s of backlog: below the 384 MiB design cap
            EXPECT_FALSE(stalled->meetings[i].reaches_design_backlog_cap);
        }
        OrderedJson j;
        serialize_sustain_verdict(j, "projectionMedian", stalled);
        // JSON has no infinity, so the endless lag is written as null.
        for (auto& mj : j["projectionMedian"]["meetings"]) EXPECT_TRUE(mj["lagSeconds"].is_null());
    }
    // Values that are not a usable speed give no projection at all, rather than one filled with
    // odd numbers.
    EXPECT_FALSE(project_sustain(std::nan("")));
    EXPECT_FALSE(project_sustain(-0.1));
    EXPECT_FALSE(project_sustain(std::numeric_limits<double>::infinity()));
}

TEST(PassStatistics, SortsAndRefusesZero) {
    // The times are out of order on purpose. With 30 s of audio they give 30 / 3 = 10, 30 / 1.5 =
    // 20 and 30 / 6 = 5, so the median is 10 only after sorting. The 2500 ms cold pass is reported
    // but takes no part in the three ratios.
    auto t = pass_statistics(2500ms, {3s, 1500ms, 6s});
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(t->best_rtf, 20);
    EXPECT_DOUBLE_EQ(t->median_rtf, 10);
    EXPECT_DOUBLE_EQ(t->worst_rtf, 5);
    EXPECT_EQ(t->cold_pass_ms, 2500u);
    EXPECT_EQ(t->timed_passes, 3u);
    // A pass of zero length has no finite ratio, and one such pass is enough to refuse the whole
    // set.
    EXPECT_FALSE(pass_statistics(1s, {1s, 0ns, 1s}));
}

// A scripted sampler and a fake sleeper advancing a fake clock.
struct FakeWait {
    FakeWait() = default;
    explicit FakeWait(QuietSample only) : script{std::move(only)} {}
    std::vector<QuietSample> script;  // the last one repeats
    // Counts the calls and also serves as the index into the script, so it may run past the
    // script's end.
    std::size_t samples = 0;
    std::chrono::nanoseconds clock{0};
    // The total waited time, in milliseconds, as announced for each sleep.
    std::vector<std::uint64_t> events;

    static QuietSample busy(double b, std::optional<MemoryPressure> p = MemoryPressure::Normal) {
        QuietSample s;
        s.busy = Reading<double>::estimated(b, "w");
        // An empty pressure becomes an unavailable reading, which is not the same as a Normal one.
        s.memory_pressure = p ? Reading<MemoryPressure>::estimated(*p, "w") : Reading<MemoryPressure>::unavailable("u");
        return s;
    }
    std::optional<QuietConditions> run(QuietPolicy policy = {}) {
        QuietWaitHooks h;
        // The index stops at the last entry while the count goes on. The script needs at least one
        // entry, because the size minus one would wrap around for an empty one.
        h.sample = [&] { return script[std::min(samples++, script.size() - 1)]; };
        h.sleep = [&](std::chrono::nanoseconds d, const std::function<bool()>&) {
            // The wait is given no clock to read, so its own waited time can be checked against
            // this one.
            clock += d;
            return true;
        };
        h.on_sleep = [&](std::uint64_t ms) { events.push_back(ms); };
        h.stopped = [] { return false; };
        return run_quiet_wait(policy, h);
    }
};

TEST(QuietWait, PolicyOutcomes) {
    {
        FakeWait w(FakeWait::busy(0.5));
        auto c = w.run();
        ASSERT_TRUE(c);
        // A limit of 300 s in steps of 5 s makes 60 sleeps and 61 samples: one before the first
        // sleep and one after each.
        ASSERT_EQ(w.events.size(), 60u);
        EXPECT_EQ(w.events.front(), 5000u);
        EXPECT_EQ(w.events.back(), 300000u);
        EXPECT_EQ(w.samples, 61u);
        EXPECT_EQ(w.clock, 300s);
        EXPECT_EQ(c->kind, QuietConditions::Kind::UnderLoad);
        EXPECT_EQ(c->waited_ms, 300000u);
        ASSERT_EQ(c->signals.size(), 1u);
        EXPECT_EQ(std::get<LoudCpu>(c->signals[0]).busy, 0.5);
        EXPECT_EQ(std::get<LoudCpu>(c->signals[0]).ceiling, 0.35);
    }
    {
        FakeWait w(FakeWait::busy(0.35));  // only above the ceiling is a signal
        auto c = w.run();
        EXPECT_EQ(c->kind, QuietConditions::Kind::Quiet);
        // One quiet sample does not settle it: two sleeps of 5 s pass before the machine is called
        // quiet.
        EXPECT_EQ(c->waited_ms, 10000u);
        EXPECT_EQ(w.events, (std::vector<std::uint64_t>{5000, 10000}));
    }
    {
        // Loud until the give-up, then a quiet last sample.
        FakeWait w;
        for (int i = 0; i < 60; ++i) w.script.push_back(FakeWait::busy(0.9));
        w.script.push_back(FakeWait::busy(0.1));
        auto c = w.run();
        // The quiet 61st sample comes too late to prove anything, so the load stands. The CPU is
        // still named as the reason, with a null busy value and not the quiet 0.1.
        EXPECT_EQ(c->kind, QuietConditions::Kind::UnderLoad);
        OrderedJson j;
        serialize_quiet_conditions(j, *c);
        EXPECT_EQ(j["conditions"].dump(),
                  R"({"conditions":"under_load","waitedMs":300000,"why":[{"loud":"cpu","busy":null,"ceiling":0.35}]})");
    }
    {
        // The CPU is well below its ceiling here, so the memory warning alone keeps the machine
        // from being quiet.
        FakeWait w(FakeWait::busy(0.1, MemoryPressure::Warning));
        auto c = w.run();
        EXPECT_EQ(c->kind, QuietConditions::Kind::UnderLoad);
        OrderedJson j;
        serialize_quiet_conditions(j, *c);
        EXPECT_EQ(j["conditions"]["why"].dump(), R"([{"loud":"memory","pressure":"warning"}])");
    }
    {
        FakeWait w(FakeWait::busy(0.1, std::nullopt));  // unavailable pressure is no signal
        EXPECT_EQ(w.run()->kind, QuietConditions::Kind::Quiet);
    }
    {
        QuietSample none;
        // Waiting cannot bring back a missing CPU reading, so the wait ends on the first sample,
        // without a sleep.
        none.busy = Reading<double>::unavailable("n");
        FakeWait w(none);
        auto c = w.run();
        EXPECT_EQ(c->kind, QuietConditions::Kind::Unknown);
        EXPECT_EQ(c->why, "no CPU busy signal on this platform, so the machine cannot be called quiet");
        EXPECT_EQ(w.samples, 1u);
        EXPECT_TRUE(w.events.empty());
    }
    {
        LogCapture log("kesu_ovel_lib::probe::runner");
        FakeWait w(FakeWait::busy(0.9));
        QuietPolicy p;
        // With an interval of zero the waited time never grows and the 300 s limit is out of
        // reach. The ceiling on the number of samples is what ends the loop.
        p.interval = 0s;
        auto c = w.run(p);
        EXPECT_EQ(w.samples, 10000u);
        EXPECT_EQ(c->kind, QuietConditions::Kind::Unknown);
        EXPECT_EQ(c->why, "the quiet-wait never settled, so nothing is known about the conditions");
        EXPECT_EQ(log.matching("absolute sample ceiling (10000)").size(), 1u);
    }
}

TEST(QuietWait, StopEndsTheWaitAndTheRealSleeper) {
    int calls = 0;
    QuietWaitHooks h;
    h.sample = [&] { return FakeWait::busy(0.9); };
    h.sleep = [](std::chrono::nanoseconds, const std::function<bool()>&) { return true; };
    h.on_sleep = [](std::uint64_t) {};
    // Turns true on the fourth look. The sleeper above keeps reporting full sleeps, so the end
    // must come from this hook, and the result is empty instead of a set of conditions.
    h.stopped = [&] { return ++calls > 3; };
    EXPECT_FALSE(run_quiet_wait({}, h));

    // The real sleeper looks at the stop between short slices: a stop seen on
    // its third look ends a ten-minute sleep.
    int looks = 0;
    EXPECT_FALSE(sleep_unless_stopped(600s, [&] { return ++looks == 3; }));
    EXPECT_EQ(looks, 3);
    EXPECT_TRUE(sleep_unless_stopped(1ms, [] { return false; }));
}

TEST(ProbeJson, PhasesAndVerdictKeys) {
    EXPECT_EQ(probe_phase_json(phase::Idle{}).dump(), R"({"phase":"idle"})");
    EXPECT_EQ(probe_phase_json(phase::WaitingForQuiet{5000}).dump(), R"({"phase":"waitingForQuiet","waitedMs":5000})");
    EXPECT_EQ(probe_phase_json(phase::Measuring{3, 4}).dump(), R"({"phase":"measuring","pass":3,"of":4})");
    EXPECT_EQ(probe_phase_json(phase::Failed{"x"}).dump(), R"({"phase":"failed","why":"x"})");

    // Has no passes and no projections. Their keys must still appear, with null, so the list below
    // equals that of a full run.
    ProbeVerdict v;
    v.inventory = golden_inventory();
    v.bucket = bucket_machine(v.inventory);
    v.network.kind = NetworkCheck::Kind::Offline;
    v.network.why = "no route: x";
    const auto j = verdict_json(v);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"probeVersion", "hardwareFingerprint", "modelId", "measuredAtMs",
                                                    "inventory", "bucket", "conditions", "passes", "projectionMedian",
                                                    "projectionWorst", "network", "isUpperBound",
                                                    "speechRatioIsEstimated"}));
    EXPECT_EQ(keys_of(j["inventory"]),
              (std::vector<std::string>{"probeVersion", "osFamily", "osVersion", "chip", "physicalCores",
                                        "performanceCores", "logicalCpus", "installedRamBytes", "memoryPressure",
                                        "loadAverage", "gpuName", "gpuCores", "gpuFreeVramBytes", "isa",
                                        "freeDiskBytes"}));
    // The three forms of a reading: an estimated one has a value and a reason, a measured one just
    // the value, an unavailable one just the reason.
    EXPECT_EQ(j["inventory"]["osVersion"].dump(), R"({"provenance":"estimated","value":"6.1.0","why":"w"})");
    EXPECT_EQ(j["inventory"]["logicalCpus"].dump(), R"({"provenance":"measured","value":8})");
    EXPECT_EQ(j["inventory"]["chip"].dump(), R"({"provenance":"unavailable","why":"no chip"})");
    EXPECT_EQ(j["inventory"]["loadAverage"]["value"].dump(), R"({"one":1.0,"five":1.0,"fifteen":1.0})");
    EXPECT_EQ(keys_of(j["bucket"]), (std::vector<std::string>{"bucketId", "profile", "suggestedModel",
                                                              "fasterAlternative", "expectedThroughput", "reasons"}));
    EXPECT_TRUE(j["passes"].is_null());
    EXPECT_TRUE(j["projectionMedian"].is_null());
    EXPECT_TRUE(j["projectionWorst"].is_null());
    EXPECT_EQ(j["network"].dump(), R"({"network":"offline","why":"no route: x"})");

    PassTimings t;
    t.median_rtf = std::numeric_limits<double>::infinity();
    OrderedJson pj;
    serialize_pass_timings(pj, t);
    EXPECT_TRUE(pj["passes"]["medianRtf"].is_null());  // non-finite floats are null
    EXPECT_EQ(keys_of(pj["passes"]), (std::vector<std::string>{"medianRtf", "worstRtf", "bestRtf", "timedPasses",
                                                               "coldPassMs", "audioSeconds", "isUpperBound"}));
    NetworkCheck online{NetworkCheck::Kind::Online, 12, std::nullopt, {}};
    OrderedJson nj;
    serialize_network_check(nj, online);
    // An online check writes its round trip and the upload, null when there is none. The offline
    // form above has the reason in their place.
    EXPECT_EQ(nj["network"].dump(), R"({"network":"online","rttMs":12,"upload":null})");
}

}  // namespace
}  // namespace kesu::test
