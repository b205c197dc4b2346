/*
 * Captures audio through alsa-lib: lists PCM devices, picks a configuration for one, and runs an
 * input stream on it. A caller gets an InputConfig from default_input_config, which opens the
 * device only to query it, and hands it to build_input_stream, which opens the device again and
 * demands exactly that format, channel count and rate. The stream then owns the device and a
 * thread that reads interleaved samples and passes them to the data callback. play() and pause()
 * only set a flag that this thread acts on, so the callbacks run on the capture thread and not on
 * the caller's.
 */
#include "capture/alsa_layer.h"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log.h"

namespace kesu::alsa {

namespace {

spdlog::logger& alsa_log() { return log_target("kesu_ovel_lib::capture::stream"); }

// alsa-lib prints its own diagnostics to stderr; route them to our log.
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    // Longer messages are cut to 511 characters; vsnprintf still ends them with a null.
    std::array<char, 512> buf{};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    alsa_log().debug("alsa: {}:{} ({}): {}{}", file ? file : "?", line, function ? function : "?", buf.data(),
               err ? fmt::format(" ({})", snd_strerror(err)) : std::string());
}

// The handler is global to the process, so it is set once, ahead of the first device call from
// either opening or listing.
void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&alsa_error_handler); });
}

struct PcmDeleter {
    void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmDeleter>;

struct HwParamsDeleter {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;

// Non-blocking mode makes a busy device fail at once instead of holding the caller until it is
// free. It also lets reads return -EAGAIN, which the capture loop expects.
std::expected<PcmPtr, std::string> open_capture(const std::string& name) {
    install_error_handler();
    snd_pcm_t* raw = nullptr;
    if (int rc = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); rc < 0) {
        return std::unexpected(std::string(snd_strerror(rc)));
    }
    return PcmPtr(raw);
}

// Starts from every configuration the device can take; the callers narrow it with each set call.
// The owner takes the block before the second call, so a failure there frees it too.
std::expected<HwParamsPtr, std::string> any_params(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* raw = nullptr;
    if (int rc = snd_pcm_hw_params_malloc(&raw); rc < 0) return std::unexpected(std::string(snd_strerror(rc)));
    HwParamsPtr hw(raw);
    if (int rc = snd_pcm_hw_params_any(pcm, hw.get()); rc < 0) return std::unexpected(std::string(snd_strerror(rc)));
    return hw;
}

struct FormatMap {
    SampleFormat ours;
    snd_pcm_format_t alsa;
};
// Accepted formats in order of preference, then the ones we can only name.
constexpr std::array<FormatMap, 4> kAccepted{{{SampleFormat::I16, SND_PCM_FORMAT_S16},
                                              {SampleFormat::I32, SND_PCM_FORMAT_S32},
                                              {SampleFormat::F32, SND_PCM_FORMAT_FLOAT},
                                              {SampleFormat::I8, SND_PCM_FORMAT_S8}}};
// Tried only when the device offers none of the accepted formats, so the caller can still name
// what it found. I64 and U64 are in neither table, so to_alsa has no answer for them.
constexpr std::array<FormatMap, 4> kNamedOnly{{{SampleFormat::U16, SND_PCM_FORMAT_U16},
                                               {SampleFormat::U8, SND_PCM_FORMAT_U8},
                                               {SampleFormat::U32, SND_PCM_FORMAT_U32},
                                               {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64}}};

std::optional<snd_pcm_format_t> to_alsa(SampleFormat f) {
    for (const auto& m : kAccepted)
        if (m.ours == f) return m.alsa;
    for (const auto& m : kNamedOnly)
        if (m.ours == f) return m.alsa;
    return std::nullopt;
}

// One thread does all the reading, from construction to destruction, and idles until play() is
// called. Once it runs, the other methods touch only the flag and the condition variable, never
// the device, so no lock is needed around the ALSA calls.
class AlsaInputStream final : public InputStream {
public:
    AlsaInputStream(PcmPtr pcm, std::size_t period, std::size_t frame_bytes, std::uint16_t channels,
                    DataCallback on_data, ErrorCallback on_error)
        : pcm_(std::move(pcm)),
          period_(period),
          frame_bytes_(frame_bytes),
          channels_(channels),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {
        thread_ = std::jthread([this](std::stop_token st) { run_guarded(st); });
        pthread_setname_np(thread_.native_handle(), "kesu-alsa-in");
    }

    ~AlsaInputStream() override {
        // The join has to come before the members go, as the thread uses them all. The loop waits
        // at most 100 ms at a time, so it ends soon after the stop unless a callback holds it up.
        thread_.request_stop();
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        // pcm_ closes after the thread that used it has ended.
    }

    void play() override {
        want_play_.store(true);
        cv_.notify_all();
    }
    void pause() override {
        want_play_.store(false);
        cv_.notify_all();
    }
    std::size_t period_frames() const override { return period_; }

private:
    // Nothing the thread meets may end the process: a throw is the stream's
    // failure, reported like a failing device, so the session ends as it
    // would then. The device is left stopped.
    void run_guarded(std::stop_token st) noexcept {
        try {
            run(st);
            return;
        } catch (...) {
            // The function is noexcept, so anything that escaped would end the process; that is
            // why the error callback gets a try block of its own.
            const auto why = exception_text(std::current_exception());
            alsa_log().error("audio capture thread failed: {}", why);
            try {
                on_error_(why);
            } catch (...) {
                alsa_log().error("audio stream error callback failed: {}", exception_text(std::current_exception()));
            }
        }
        // Reached only after a throw; a normal end drops the device at the end of run().
        snd_pcm_drop(pcm_.get());
    }

    void run(std::stop_token st) {
        // Room for one period: 480 stereo frames of I16 take 480 * 4 = 1,920 bytes. Each read
        // reuses it, so the data callback may use its pointer only during the call.
        std::vector<std::byte> buf(period_ * frame_bytes_);
        // `started` and `paused` track what was last asked of the device, which can lag behind the
        // wanted state. `broken` is never cleared: the thread then only waits to be stopped.
        bool started = false;
        bool paused = false;
        bool broken = false;
        snd_pcm_t* pcm = pcm_.get();
        while (!st.stop_requested()) {
            const bool want = want_play_.load();
            if (!want && started && !paused) {
                // Pause where the device can, else stop it outright.
                if (snd_pcm_pause(pcm, 1) < 0) snd_pcm_drop(pcm);
                paused = true;
            }
            if (!want || broken) {
                std::unique_lock lk(mu_);
                // Wakes on a changed flag, a stop request or the timeout. The flag is set without
                // the mutex, so a notification can fall between the check and the sleep; the
                // timeout then limits the delay to 100 ms.
                cv_.wait_for(lk, st, std::chrono::milliseconds(100),
                             [&] { return want_play_.load() != want; });
                continue;
            }
            if (paused) {
                // Fails for a device that was dropped because it could not pause. Preparing it and
                // clearing `started` sends it through a fresh start below.
                if (snd_pcm_pause(pcm, 0) < 0) {
                    snd_pcm_prepare(pcm);
                    started = false;
                }
                paused = false;
            }
            if (!started) {
                // -EBADFD says the device is not in the prepared state, for instance because it
                // already runs, so it counts as started and the wait below shows whether it works.
                if (int rc = snd_pcm_start(pcm); rc < 0 && rc != -EBADFD) {
                    if (!recover(rc)) {
                        broken = true;
                        continue;
                    }
                }
                started = true;
            }
            // The limit brings the loop back to the stop and play flags even when the device
            // delivers nothing.
            const int w = snd_pcm_wait(pcm, 100);
            if (w == 0) continue;
            if (w < 0) {
                if (!recover(w)) broken = true;
                continue;
            }
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf.data(), period_);
            // Being woken does not promise data in non-blocking mode; neither case is an error.
            if (n == -EAGAIN || n == 0) continue;
            if (n < 0) {
                if (!recover(static_cast<int>(n))) broken = true;
                continue;
            }
            // Counts samples and not frames: 480 stereo frames are passed as 960. A read may
            // return less than a period.
            on_data_(buf.data(), static_cast<std::size_t>(n) * channels_);
        }
        snd_pcm_drop(pcm);
    }

    // Over- and under-runs are recovered quietly; anything else is reported
    // once and the stream reads no more until it is released.
    bool recover(int err) {
        if (err == -EPIPE || err == -ESTRPIPE || err == -EINTR) {
            // Recovery after an overrun leaves a capture device prepared but not running, so it
            // has to be started again or no data would come.
            if (snd_pcm_recover(pcm_.get(), err, 1) == 0) {
                snd_pcm_start(pcm_.get());
                return true;
            }
        }
        // Reports the error that led here, also when the recovery attempt itself failed. The
        // caller has to mark the stream broken on false, which keeps the report from being
        // repeated.
        on_error_(snd_strerror(err));
        return false;
    }

    PcmPtr pcm_;
    std::size_t period_;
    std::size_t frame_bytes_;
    std::uint16_t channels_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::atomic<bool> want_play_{false};
    std::mutex mu_;
    // The _any variant is needed because its wait takes a stop token, so that request_stop() ends
    // the wait too.
    std::condition_variable_any cv_;
    std::jthread thread_;  // last: started after everything it reads
};

}  // namespace

std::string_view sample_format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

std::size_t sample_bytes(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        // Leaves I64, U64 and F64, all of 8 bytes.
        default: return 8;
    }
}

// Card -1 asks for the devices of all cards. A failure gives an empty list, the same as a machine
// without devices.
std::vector<DeviceInfo> enumerate_devices() {
    install_error_handler();
    std::vector<DeviceInfo> out;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* ioid = snd_device_name_get_hint(*h, "IOID");
        if (name) {
            // No IOID means both directions.
            const bool input = !ioid || std::string_view(ioid) == "Input";
            out.push_back({name, input});
        }
        // alsa-lib allocates each hint string for the caller to free; either may be null, which
        // free accepts.
        std::free(name);
        std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
}

// The device is closed again on return, so build_input_stream can open it afterwards. One that is
// busy or gone gives an error and no guessed configuration.
std::expected<InputConfig, std::string> default_input_config(const std::string& name) {
    auto pcm = open_capture(name);
    if (!pcm) return std::unexpected(pcm.error());
    auto hw = any_params(pcm->get());
    if (!hw) return std::unexpected(hw.error());

    std::optional<FormatMap> chosen;
    for (const auto& m : kAccepted) {
        if (snd_pcm_hw_params_test_format(pcm->get(), hw->get(), m.alsa) == 0) {
            chosen = m;
            break;
        }
    }
    if (!chosen) {
        for (const auto& m : kNamedOnly) {
            if (snd_pcm_hw_params_test_format(pcm->get(), hw->get(), m.alsa) == 0) {
                chosen = m;
                break;
            }
        }
    }
    if (!chosen) return std::unexpected(std::string("the device offers no sample format this program reads"));
    // The choices build on each other: fixing the format first means the channel count, and then
    // the rate, are picked from what the device offers together with it.
    if (int rc = snd_pcm_hw_params_set_format(pcm->get(), hw->get(), chosen->alsa); rc < 0)
        return std::unexpected(std::string(snd_strerror(rc)));
    // Asks for mono and takes the nearest: a device that has only stereo gives 2.
    unsigned channels = 1;
    if (int rc = snd_pcm_hw_params_set_channels_near(pcm->get(), hw->get(), &channels); rc < 0)
        return std::unexpected(std::string(snd_strerror(rc)));
    // Likewise the nearest to 48,000: a device fixed at 44,100 Hz gives 44,100.
    unsigned rate = 48000;
    if (int rc = snd_pcm_hw_params_set_rate_near(pcm->get(), hw->get(), &rate, nullptr); rc < 0)
        return std::unexpected(std::string(snd_strerror(rc)));
    snd_pcm_uframes_t bmin = 0;
    snd_pcm_uframes_t bmax = 0;
    // Asked after format, channels and rate are set, so the limits hold for that combination. Both
    // values stay 0 if the query fails.
    snd_pcm_hw_params_get_buffer_size_min(hw->get(), &bmin);
    snd_pcm_hw_params_get_buffer_size_max(hw->get(), &bmax);

    InputConfig c;
    c.sample_rate = rate;
    // Clamped before the cast, which would otherwise wrap a larger count; the buffer limits below
    // are treated the same way.
    c.channels = static_cast<std::uint16_t>(std::min(channels, 65535u));
    c.format = chosen->ours;
    c.min_buffer_frames = static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(bmin, UINT32_MAX));
    c.max_buffer_frames = static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(bmax, UINT32_MAX));
    return c;
}

// Each step returns the ALSA error text, and the owners close the device and free the parameters
// on the way out. The callbacks are moved into the stream only at the end, when the device is
// ready.
std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const std::string& name,
                                                                           const InputConfig& config,
                                                                           DataCallback on_data,
                                                                           ErrorCallback on_error) {
    const auto fmt_alsa = to_alsa(config.format);
    if (!fmt_alsa) return std::unexpected(fmt::format("no ALSA format for {}", sample_format_name(config.format)));
    auto pcm = open_capture(name);
    if (!pcm) return std::unexpected(pcm.error());
    auto hw = any_params(pcm->get());
    if (!hw) return std::unexpected(hw.error());
    snd_pcm_t* p = pcm->get();
    auto fail = [](int rc) { return std::unexpected(std::string(snd_strerror(rc))); };
    if (int rc = snd_pcm_hw_params_set_access(p, hw->get(), SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0) return fail(rc);
    if (int rc = snd_pcm_hw_params_set_format(p, hw->get(), *fmt_alsa); rc < 0) return fail(rc);
    // Exact, unlike the nearest-match calls in default_input_config: a device that cannot take
    // this count, or the rate below, is an error, as the samples would not match what the config
    // says.
    if (int rc = snd_pcm_hw_params_set_channels(p, hw->get(), config.channels); rc < 0) return fail(rc);
    unsigned rate = config.sample_rate;
    if (int rc = snd_pcm_hw_params_set_rate(p, hw->get(), rate, 0); rc < 0) return fail(rc);
    // 10 ms periods in a buffer of about 200 ms.
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(rate / 100, 32);
    int dir = 0;
    if (int rc = snd_pcm_hw_params_set_period_size_near(p, hw->get(), &period, &dir); rc < 0) return fail(rc);
    // At 48,000 Hz a period is 480 frames and the buffer 9,600, or 200 ms, which is how long the
    // reader may fall behind before an overrun. Below 3,200 Hz the 32-frame minimum applies.
    snd_pcm_uframes_t buffer = period * 20;
    if (int rc = snd_pcm_hw_params_set_buffer_size_near(p, hw->get(), &buffer); rc < 0) return fail(rc);
    if (int rc = snd_pcm_hw_params(p, hw->get()); rc < 0) return fail(rc);
    // Read back because the device may have settled on another period, and the stream sizes its
    // read buffer by it.
    snd_pcm_hw_params_get_period_size(hw->get(), &period, &dir);
    if (int rc = snd_pcm_prepare(p); rc < 0) return fail(rc);

    const std::size_t frame_bytes = sample_bytes(config.format) * config.channels;
    // The stream takes over the device here, and its thread starts at once but reads nothing
    // before play().
    return std::unique_ptr<InputStream>(std::make_unique<AlsaInputStream>(
        std::move(*pcm), static_cast<std::size_t>(period), frame_bytes, config.channels, std::move(on_data),
        std::move(on_error)));
}

}  // namespace kesu::alsa
