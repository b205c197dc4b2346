/*
 * Measures how fast a speech model runs on this machine and stores the result as a verdict.
 * start_probe claims the running flag and puts run_probe on a blocking thread, which waits for a
 * quiet machine, makes one cold and three timed passes, projects the speeds onto meetings and
 * checks the network. The stop flags are polled between the steps, and a stopped run stores no
 * verdict. Whoever leaves the run must clear the running flag, or no later probe could start.
 */
#include "probe/runner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "models/manager.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "platform/runtime.h"
#include "probe/fingerprint.h"
#include "probe/network.h"
#include "stt/engine.h"
#include "stt/text.h"
#include "stt/threads.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

spdlog::logger& cmd_log() { return log_target("kesu_ovel_lib::commands"); }
spdlog::logger& run_log() { return log_target("kesu_ovel_lib::probe::runner"); }

// Seconds of speech assumed in each second of a meeting. A model must process at least this much
// audio per second to keep up.
constexpr double kSpeechRatio = 0.7;
// The speeds are computed from this constant and not from the buffer, so it must match the length
// of the synthetic audio.
constexpr double kAudioSeconds = 30.0;
// One cold pass and three timed ones. This is only the total shown in the progress, while the loop
// and the array have their own fixed size of three.
constexpr std::uint32_t kPasses = 4;

// Rounds down, so 1.9 ms gives 1. Negative durations become 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

double seconds(std::chrono::nanoseconds d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}

// Why a run ends early.
enum class Stop { None, SessionStarted, ProgramEnd };

}  // namespace

// ---- quiet-wait ------------------------------------------------------------------------

std::optional<QuietConditions> quiet_wait_sample(QuietWait& w, const QuietSample& sample) {
    // Without a CPU reading no amount of waiting could prove quiet, so the wait ends at once with
    // Unknown.
    if (!sample.busy.value)
        return QuietConditions{QuietConditions::Kind::Unknown, whole_ms(w.waited), {},
                               "no CPU busy signal on this platform, so the machine cannot be called quiet"};
    std::vector<LoudSignal> signals;
    // A load exactly at the ceiling still counts as quiet.
    if (*sample.busy.value > w.policy.cpu_ceiling) signals.push_back(LoudCpu{*sample.busy.value, w.policy.cpu_ceiling});
    // A missing memory reading is not held against the machine, unlike a missing CPU reading.
    if (sample.memory_pressure.value && *sample.memory_pressure.value != MemoryPressure::Normal)
        signals.push_back(LoudMemory{*sample.memory_pressure.value});
    if (signals.empty()) {
        ++w.quiet_count;
        w.stored.clear();
        if (w.quiet_count >= w.policy.quiet_samples)
            return QuietConditions{QuietConditions::Kind::Quiet, whole_ms(w.waited), {}, {}};
    } else {
        // Quiet samples must be consecutive. If three are needed, then quiet, quiet, loud starts
        // the count again from zero.
        w.quiet_count = 0;
        w.stored = std::move(signals);
    }
    return std::nullopt;
}

// Returns either the next sleep or the final conditions. The waited time is the sum of the sleeps
// handed out, not time read from a clock, which lets tests replace the sleeper.
std::variant<std::chrono::nanoseconds, QuietConditions> quiet_wait_step(QuietWait& w) {
    if (w.waited >= w.policy.give_up) {
        std::vector<LoudSignal> why = w.stored;
        // The last sample may have been quiet without completing the needed run, which leaves no
        // stored signal. NaN then says that no loud CPU value is available.
        if (why.empty()) why.push_back(LoudCpu{std::numeric_limits<double>::quiet_NaN(), w.policy.cpu_ceiling});
        return QuietConditions{QuietConditions::Kind::UnderLoad, whole_ms(w.waited), std::move(why), {}};
    }
    // The last sleep is shortened to end exactly at the limit. With an interval of 2 s and a limit
    // of 5 s the sleeps are 2, 2 and 1 s, and one more sample is taken before giving up.
    const auto sleep_for = std::min(w.policy.interval, w.policy.give_up - w.waited);
    w.waited += sleep_for;
    return sleep_for;
}

// An empty result means only that the wait was stopped. Load or missing signals come back as
// conditions, and the caller measures anyway.
std::optional<QuietConditions> run_quiet_wait(const QuietPolicy& policy, const QuietWaitHooks& hooks) {
    QuietWait w{policy, {}, {}, 0};
    // The cap bounds the loop even if the policy never advances the waited time, for example with
    // an interval of zero.
    for (std::uint32_t i = 0; i < kQuietSampleCap; ++i) {
        if (hooks.stopped()) return std::nullopt;
        if (auto done = quiet_wait_sample(w, hooks.sample())) return done;
        auto step = quiet_wait_step(w);
        if (auto* done = std::get_if<QuietConditions>(&step)) return *done;
        hooks.on_sleep(whole_ms(w.waited));
        if (!hooks.sleep(std::get<std::chrono::nanoseconds>(step), hooks.stopped)) return std::nullopt;
    }
    run_log().warn(
        "probe: the quiet-wait hit its absolute sample ceiling ({}) — the policy's own cap did not stop it, which is "
        "a bug in the policy",
        kQuietSampleCap);
    return QuietConditions{QuietConditions::Kind::Unknown, whole_ms(w.waited), {},
                           "the quiet-wait never settled, so nothing is known about the conditions"};
}

bool sleep_unless_stopped(std::chrono::nanoseconds d, const std::function<bool()>& stopped) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (true) {
        if (stopped && stopped()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        // Sleeps in slices of at most 50 ms, so a stop is noticed soon even during a long
        // interval.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, 50ms));
    }
}

// ---- passes and projections ---------------------------------------------------------

std::expected<std::chrono::nanoseconds, std::string> run_probe_pass(SttEngine& engine, std::span<const float> audio,
                                                                    const std::atomic<bool>* stop) {
    // The clock covers the joining and cleaning of the text as well as the transcription. The text
    // itself is thrown away, since only the duration matters.
    const auto start = std::chrono::steady_clock::now();
    auto segments = transcribe_window(engine, audio, std::string_view("de"), std::nullopt,
                                      [stop] { return stop && stop->load(); });
    if (!segments) return std::unexpected("the probe pass failed: " + segments.error().display());
    std::string joined;
    for (const auto& s : *segments) {
        const auto t = trim_unicode_space(s.text);
        if (t.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined += t;
    }
    (void)clean_segment_text(trim_unicode_space(joined));
    return std::max(std::chrono::nanoseconds(0), std::chrono::steady_clock::now() - start);
}

// Stands in for a pass when no engine was loaded, so the caller handles both failures on one path.
std::expected<std::chrono::nanoseconds, std::string> failed_probe_pass() {
    return std::unexpected(std::string("the model could not be loaded for probing"));
}

std::optional<PassTimings> pass_statistics(std::chrono::nanoseconds cold,
                                           std::array<std::chrono::nanoseconds, 3> timed) {
    for (auto d : timed)
        if (d.count() == 0) return std::nullopt;
    // Sorted by duration, the shortest pass gives the best speed. Passes of 15, 10 and 20 s yield
    // 3.0 as best, 2.0 as median and 1.5 as worst. The cold pass is reported separately and does
    // not enter these speeds.
    std::sort(timed.begin(), timed.end());
    PassTimings t;
    t.best_rtf = kAudioSeconds / seconds(timed[0]);
    t.median_rtf = kAudioSeconds / seconds(timed[1]);
    t.worst_rtf = kAudioSeconds / seconds(timed[2]);
    t.timed_passes = 3;
    t.cold_pass_ms = whole_ms(cold);
    t.audio_seconds = kAudioSeconds;
    t.is_upper_bound = true;
    return t;
}

// Takes the speed x in seconds of audio processed per second. With x = 0.5 and a meeting of 3600
// s, the backlog grows by 0.2 s each second to about 720 s, and the lag is (0.7 / 0.5 - 1) * 3600,
// about 1440 s.
std::optional<SustainVerdict> project_sustain(double x) {
    // NaN, infinite and negative speeds have no meaningful projection and would spread through the
    // figures below.
    if (!std::isfinite(x) || x < 0) return std::nullopt;
    x += 0.0;  // -0 counts as 0
    SustainVerdict v;
    v.rtf = x;
    v.speech_ratio = kSpeechRatio;
    v.sustain = x / kSpeechRatio;
    v.outcome = x <= 0 ? "stalled" : x > kSpeechRatio ? "keeps_up" : x == kSpeechRatio ? "keeps_up_exactly" : "falls_behind";
    for (double T : {1800.0, 3600.0, 5400.0}) {
        MeetingProjection m;
        m.meeting_seconds = T;
        // Clamped at zero, because a model faster than the speech has no backlog rather than a
        // negative one.
        const double backlog = std::max(kSpeechRatio - x, 0.0) * T;
        m.peak_backlog_audio_seconds = backlog;
        // A speed of zero never catches up, so the lag is infinite, and the division has to be
        // avoided.
        if (x > 0) m.lag_seconds = std::max((kSpeechRatio / x - 1.0) * T, 0.0);
        else m.lag_seconds = backlog > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        const double bytes = std::round(backlog * 64000.0);
        // The limit in the comparison rounds to 2^64 as a double. Converting a value that large to
        // an integer is undefined, so it is saturated first.
        m.peak_backlog_bytes = bytes >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(bytes);
        m.reaches_design_backlog_cap = backlog >= 12000.0 || m.peak_backlog_bytes >= 402653184u;
        // True once the speed is half the speech ratio or less: at 0.3 the lag is about 1.33 times
        // the meeting.
        m.lag_exceeds_the_meeting = m.lag_seconds >= T;
        v.meetings.push_back(m);
    }
    return v;
}

std::uint64_t now_unix_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0 instead of a wrapped value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- run ----------------------------------------------------------------------------------

void run_probe(const ProbeRunInputs& in) {
    const ProbeHandle& app = in.app;
    ProbeState& probe = app.state->probe;
    // Copied once, so the hooks and the network check work with one set of settings throughout the
    // run.
    const ProbeSettings settings = probe.settings;
    auto stop_reason = [&] {
        // Closing the program is tested first, so it wins when both flags are set.
        if (app.state->stopping.load()) return Stop::ProgramEnd;
        if (probe.stop.load()) return Stop::SessionStarted;
        return Stop::None;
    };
    auto stopped = [&] { return stop_reason() != Stop::None; };
    // A stopped run stores nothing; only a session's stop is announced.
    auto end_stopped = [&] {
        if (stop_reason() == Stop::ProgramEnd) {
            cmd_log().info("probe: stopped for `{}` — the program is closing; no verdict stored", in.model_id);
        } else {
            set_probe_phase(app, phase::Failed{"a session started, so the measurement was stopped"});
            cmd_log().info("probe: stopped for `{}` — a session started; no verdict stored", in.model_id);
        }
        // Cleared last on this path, so a new run cannot start while the old one still reports its
        // phase.
        probe.running.store(false);
    };

    MachineInventory inventory = read_machine_inventory(in.app_data_dir);
    if (stopped()) return end_stopped();  // the load below cannot be interrupted

    SttEngineConfig config;
    config.n_threads = stt_thread_count();
    config.gpu_device = 0;
    config.gpu = false;
    config.flash_attn = false;
    std::shared_ptr<SttEngine> engine;
    // A failed load does not end the run. The engine stays null, the cold pass then fails, and the
    // verdict is stored without timings.
    if (auto loaded = load_stt_engine(in.model_path, config)) {
        engine = std::move(*loaded);
    } else {
        const auto text = fmt::format("the probe could not load the model: {}", loaded.error().display());
        cmd_log().warn("probe: {} — continuing without timed passes", text);
    }
    if (stopped()) return end_stopped();

    set_probe_phase(app, phase::ReadingMachine{});
    MachineBucket bucket = bucket_machine(inventory);

    QuietWaitHooks hooks;
    hooks.sample = settings.sampler ? settings.sampler : [] { return sample_quietness(); };
    hooks.sleep = settings.sleeper ? settings.sleeper : ProbeSleeper(sleep_unless_stopped);
    hooks.on_sleep = [&](std::uint64_t waited_ms) { set_probe_phase(app, phase::WaitingForQuiet{waited_ms}); };
    hooks.stopped = stopped;
    // Loud or unknown conditions are recorded in the verdict and do not prevent the measurement.
    auto conditions = run_quiet_wait(settings.policy, hooks);
    if (!conditions) return end_stopped();

    std::optional<PassTimings> timing;
    {
        const std::vector<float> audio = synthetic_probe_audio();
        auto pass = [&]() {
            return engine ? run_probe_pass(*engine, audio, &probe.stop) : failed_probe_pass();
        };
        if (stopped()) return end_stopped();
        set_probe_phase(app, phase::Measuring{1, kPasses});
        // The first pass includes one-time costs, so it is kept apart from the timed ones.
        auto cold = pass();
        // The stop is tested before the result, because a cancelled pass can look like a failed
        // one and would be logged as such.
        if (stopped()) return end_stopped();
        if (!cold) {
            run_log().warn("probe: the cold pass failed, so no timing is reported: {}", cold.error());
        } else {
            std::array<std::chrono::nanoseconds, 3> timed{};
            bool all = true;
            for (std::uint32_t k = 1; k <= 3; ++k) {
                if (stopped()) return end_stopped();
                // The cold pass was number 1 of 4, so timed pass k is shown as k + 1.
                set_probe_phase(app, phase::Measuring{k + 1, kPasses});
                auto d = pass();
                if (stopped()) return end_stopped();
                if (!d) {
                    run_log().warn("probe: timed pass {} failed, so no timing is reported: {}", k, d.error());
                    all = false;
                    break;
                }
                timed[k - 1] = *d;
            }
            // One failed pass drops all timing, since the statistics need exactly three durations.
            if (all) timing = pass_statistics(*cold, timed);
        }
    }  // the audio is released before the network check

    set_probe_phase(app, phase::CheckingNetwork{});
    NetworkCheck network;
    // Being offline is a finding and not an error: the reason is stored and the verdict is still
    // completed.
    if (auto rtt = check_network(settings.model_base_url, settings.resolver)) {
        network.kind = NetworkCheck::Kind::Online;
        network.rtt_ms = whole_ms(*rtt);
        (void)measure_upload();
    } else {
        network.kind = NetworkCheck::Kind::Offline;
        network.why = rtt.error();
    }
    if (stopped()) return end_stopped();

    ProbeVerdict verdict;
    verdict.probe_version = 1;
    // Must be computed before the inventory is moved into the verdict a few lines below.
    verdict.hardware_fingerprint = hardware_fingerprint(inventory);
    verdict.model_id = in.model_id;
    verdict.measured_at_ms = now_unix_ms();
    verdict.inventory = std::move(inventory);
    verdict.bucket = std::move(bucket);
    verdict.conditions = *conditions;
    verdict.passes = timing;
    if (timing) {
        verdict.projection_median = project_sustain(timing->median_rtf);
        // The worst pass is projected too, so the verdict shows a cautious figure beside the
        // typical one.
        verdict.projection_worst = project_sustain(timing->worst_rtf);
    }
    verdict.network = network;
    const bool clean = conditions->kind == QuietConditions::Kind::Quiet;

    set_probe_phase(app, phase::Done{});
    {
        // The verdict is assembled outside the lock, which is then held only for the move.
        std::lock_guard lk(probe.verdict_mu);
        probe.verdict = std::move(verdict);
    }
    cmd_log().info("probe: finished for `{}` — conditions clean: {}, passes: {}", in.model_id, clean,
                   timing.has_value());
    // Drops this run's hold on the model before the running flag is cleared, so a following run
    // does not begin while this one still holds it.
    engine.reset();
    probe.running.store(false);
    {
        std::lock_guard lk(probe.phase_mu);
        probe.phase = phase::Done{};
    }
    if (auto r = emit_probe_progress(app, phase::Done{}); !r) cmd_log().warn("failed to emit probe progress: {}", r.error());
}

// ---- start ---------------------------------------------------------------------------------

std::expected<void, std::string> start_probe(const ProbeHandle& app, const std::string& model_id) {
    ProbeServices& state = *app.state;
    ProbeState& probe = state.probe;
    const auto fingerprint = hardware_fingerprint(read_machine_inventory(state.app_data_dir));
    // The verdict must match in version, hardware and model, and must contain timings. One stored
    // after a failed load has none, so asking again measures again.
    if (auto v = snapshot_probe_verdict(probe);
        v && v->probe_version == 1 && v->hardware_fingerprint == fingerprint && v->model_id == model_id && v->passes) {
        cmd_log().info("probe: a fresh verdict for `{}` already exists — not re-measuring", model_id);
        return {};
    }
    bool expected = false;
    // Test and set happen in one atomic step, so of two simultaneous requests only one goes on.
    // From here on each early return must clear the flag.
    if (!probe.running.compare_exchange_strong(expected, true)) {
        cmd_log().info("probe: already running — the second request is a no-op");
        return {};
    }
    auto path = model_file_path(state.models_dir, model_id);
    if (!path) {
        probe.running.store(false);
        return std::unexpected(fmt::format("no weights on disk for `{}`", model_id));
    }
    // Running is set and the stop cleared before looking for a session: a start
    // that begins after this look sets the stop, and the run sees it.
    probe.stop.store(false);
    if (!state.heavy_work.measurement_may_begin()) {
        probe.running.store(false);
        cmd_log().info("probe: a session is running — not measuring now");
        return {};
    }
    // The inputs own copies of the path and model name, because the task outlives this call and
    // its arguments.
    ProbeRunInputs inputs{app, state.app_data_dir, *path, model_id};
    // The run clears the running flag itself; its future is not needed.
    (void)runtime().spawn_blocking([inputs = std::move(inputs)] {
        // An exception would skip the places where the run clears its flag, so it is cleared here
        // before the exception is passed on.
        try {
            run_probe(inputs);
        } catch (...) {
            inputs.app.state->probe.running.store(false);
            throw;
        }
    });
    return {};
}

}  // namespace kesu
