#pragma once
// The capability probe: whether a request starts a run, and the run itself
// (machine, bucket, quiet-wait, one cold and three timed passes through the
// session's own transcription path, network check, projections, verdict).
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "probe/state.h"

namespace kesu {

class SttEngine;

inline constexpr std::size_t kProbeAudioSamples = 480000;  // 30 s at 16 kHz

// 30 s of a rising tone under faint noise, the same on every run.
std::vector<float> synthetic_probe_audio();

// ---- quiet-wait ----------------------------------------------------------------------
struct QuietWait {
    QuietPolicy policy;
    std::chrono::nanoseconds waited{0};
    std::vector<LoudSignal> stored;
    std::uint32_t quiet_count = 0;
};

// Takes one sample into the wait: the final conditions when the sample ends
// the wait, else none.
std::optional<QuietConditions> quiet_wait_sample(QuietWait& w, const QuietSample& sample);
// After a loud or not-yet-settled sample: the next sleep, or the final
// under-load conditions at the give-up.
std::variant<std::chrono::nanoseconds, QuietConditions> quiet_wait_step(QuietWait& w);

struct QuietWaitHooks {
    std::function<QuietSample()> sample;
    ProbeSleeper sleep;
    std::function<void(std::uint64_t waited_ms)> on_sleep;  // before each sleep
    std::function<bool()> stopped;
};
// The whole wait; none when it was stopped.
std::optional<QuietConditions> run_quiet_wait(const QuietPolicy& policy, const QuietWaitHooks& hooks);

// Sleeps on the monotonic clock in short slices, so a stop is seen within 50 ms.
bool sleep_unless_stopped(std::chrono::nanoseconds d, const std::function<bool()>& stopped);

// ---- passes and projections ---------------------------------------------------------
std::expected<std::chrono::nanoseconds, std::string> run_probe_pass(SttEngine& engine, std::span<const float> audio,
                                                                    const std::atomic<bool>* stop = nullptr);
std::expected<std::chrono::nanoseconds, std::string> failed_probe_pass();

// Timing of three timed passes; none when any is zero.
std::optional<PassTimings> pass_statistics(std::chrono::nanoseconds cold,
                                           std::array<std::chrono::nanoseconds, 3> timed);

std::optional<SustainVerdict> project_sustain(double speed_factor);

std::uint64_t now_unix_ms();

// ---- start and run -------------------------------------------------------------------
struct ProbeRunInputs {
    ProbeHandle app;
    std::filesystem::path app_data_dir;
    std::string model_path;
    std::string model_id;
};

// The run's body (on the blocking pool). Always clears the running flag.
void run_probe(const ProbeRunInputs& in);

// Decides whether a request starts a run and starts it on the blocking pool
// without waiting. The only error: an id outside the catalogue.
std::expected<void, std::string> start_probe(const ProbeHandle& app, const std::string& model_id);

}  // namespace kesu
