// Capture through ALSA with file-backed PCMs defined in a test-only ALSA
// configuration; no sound card is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "capture/alsa_layer.h"
#include "capture/capture_session.h"
#include "capture/stream.h"
#include "support/alsa_fixture.h"
#include "support/lock_wait.h"
#include "support/log_capture.h"
#include "support/poll.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using test::AlsaTestConfig;
using test::FilePcm;
using test::TempDir;

bool listed(const std::string& name) {
    return std::ranges::any_of(list_audio_devices(), [&](const auto& d) { return d.name == name; });
}

TEST(Devices, ListOrdersInputsMonitorsThenOutputs) {
    TempDir dir;
    AlsaTestConfig cfg(dir.path(),
                       {{"kesu_mic", "/dev/zero", "Mic"},
                        {"kesu_monitor_in", "/dev/zero", "Monitor"},
                        {"kesu_speaker", "/dev/zero", "Speaker|IOIDOutput"}});
    const std::vector<AudioDeviceInfo> expected{
        {"kesu_mic", AudioDeviceKind::Input},
        {"kesu_monitor_in", AudioDeviceKind::Input},
        {"kesu_monitor_in (System Audio)", AudioDeviceKind::Output},
        {"kesu_speaker", AudioDeviceKind::Output},
    };
    std::vector<AudioDeviceInfo> ours;
    for (auto& d : list_audio_devices())
        if (d.name.starts_with("kesu_")) ours.push_back(d);
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(audio_device_kind_name(AudioDeviceKind::Input), "input");
    EXPECT_EQ(audio_device_kind_name(AudioDeviceKind::Output), "output");
}

TEST(Devices, OnlyDevicesThatRecordAreOffered) {
    TempDir dir;
    {
        AlsaTestConfig cfg(dir.path(), {{"kesu_mic", "/dev/zero", "Mic"}}, "kesu_mic");
        const auto rows = list_audio_devices();
        // "null" records only silence; "default" is the page's own "System default" entry.
        EXPECT_FALSE(listed("null"));
        EXPECT_FALSE(listed("default"));
        EXPECT_TRUE(std::ranges::count(rows, AudioDeviceInfo{"kesu_mic", AudioDeviceKind::Input}) == 1);
        // Both still open by their exact names: the default device is what a
        // session without a named microphone opens.
        for (const std::string name : {"default", "null"}) {
            auto found = find_input_device_by_name(name);
            ASSERT_TRUE(found) << name << ": " << found.error().display();
            EXPECT_EQ(found->first.name, name);
        }
    }
    {
        // A machine without any capture device: nothing to offer, so the page shows its hint.
        AlsaTestConfig cfg(dir.path(), {});
        for (const auto& d : alsa::enumerate_devices())
            if (d.name != "null" && d.name != "default") GTEST_SKIP() << "this machine has a sound device: " << d.name;
        EXPECT_EQ(list_audio_devices(), std::vector<AudioDeviceInfo>{});
    }
}

TEST(Devices, LookupIsExactAndInputOnly) {
    TempDir dir;
    AlsaTestConfig cfg(dir.path(), {{"kesu_mic", "/dev/zero"}, {"kesu_speaker", "/dev/zero", "Speaker|IOIDOutput"}});
    auto found = find_input_device_by_name("kesu_mic");
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->first.name, "kesu_mic");
    EXPECT_EQ(found->second.sample_rate, 48000u);
    EXPECT_EQ(found->second.channels, 1u);
    EXPECT_EQ(found->second.format, alsa::SampleFormat::I16);

    for (const std::string name : {"Kesu_mic", "kesu_mi", "kesu_speaker", "nosuch"}) {
        auto r = find_input_device_by_name(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().display(), "device not found: " + name);
        EXPECT_EQ(r.error().kind, CaptureError::Kind::DeviceNotFound);
    }
}

// Whatever the capture thread meets, a throw from the data path included, is
// the stream's failure as a failing device's would be: one error callback,
// one error record, no further reads, and the process lives on.
TEST(CaptureThread, AThrowBecomesTheStreamsError) {
    TempDir dir;
    AlsaTestConfig cfg(dir.path(), {{"kesu_mic", "/dev/zero"}});
    const auto config = alsa::default_input_config("kesu_mic");
    ASSERT_TRUE(config) << config.error();
    struct Case {
        const char* name;
        std::function<void()> data_throws;
        std::string want;
    };
    const Case cases[] = {
        {"a std::exception", [] { throw std::runtime_error("converter gone"); }, "converter gone"},
        {"anything else", [] { throw 42; }, "an exception that is not a std::exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log("kesu_ovel_lib::capture::stream", spdlog::level::err);
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> errors;
        int buffers = 0;
        auto stream = alsa::build_input_stream(
            "kesu_mic", *config,
            [&](const void*, std::size_t) {
                ++buffers;
                c.data_throws();
            },
            [&](const std::string& message) {
                std::lock_guard lk(mu);
                errors.push_back(message);
                cv.notify_all();
            });
        ASSERT_TRUE(stream) << stream.error();
        (*stream)->play();
        {
            std::unique_lock lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, 120s, [&] { return !errors.empty(); })) << "no error reported";
        }
        stream->reset();  // joins the thread
        EXPECT_EQ(buffers, 1);
        EXPECT_EQ(errors, std::vector<std::string>{c.want});
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, "audio capture thread failed: " + c.want);
    }
}

TEST(CaptureSessionStart, NoUsableMicrophoneFailsWithoutAStream) {
    TempDir dir;
    AlsaTestConfig cfg(dir.path(), {{"kesu_mic", "/dev/zero"}});
    for (const std::optional<std::string>& mic : {std::optional<std::string>("nosuch"), std::optional<std::string>()}) {
        if (!mic && find_input_device_by_name("default")) continue;  // this machine defines a default device
        auto r = start_capture_session(mic, true, kLiveWindowMaxWindows, kLiveWindowMaxBytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "no audio stream could be created");
        EXPECT_EQ(r.error().kind, CaptureError::Kind::NoStream);
    }
}

struct Capture {
    std::vector<SpeechWindow> windows;
    std::uint64_t lead_ms = 0;  // silence the microphone gave before the played audio, at most
};

// Plays `audio` through a FIFO-fed microphone and collects the speech windows
// until `want` have arrived (or two minutes pass), then stops the session.
Capture capture_through(const std::optional<std::string>& mic, bool define_default,
                        const std::vector<std::int16_t>& audio, std::size_t want) {
    TempDir dir;
    test::FifoMicrophone fifo(dir.path() / "mic.fifo");
    AlsaTestConfig cfg(dir.path(), {{"kesu_fifo_mic", fifo.path()}},
                       define_default ? std::optional<std::string>("kesu_fifo_mic") : std::nullopt);
    auto started = start_capture_session(mic, false, kLiveWindowMaxWindows, kLiveWindowMaxBytes);
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    Capture out;
    if (!started) return out;
    EXPECT_TRUE(started->mic_live);
    EXPECT_FALSE(started->system_live);
    auto rx = std::move(*started->take_speech_windows());
    EXPECT_FALSE(started->take_speech_windows().has_value());
    fifo.play(audio);

    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (out.windows.size() < want && std::chrono::steady_clock::now() < deadline) {
        if (auto w = rx.recv_for(200ms)) out.windows.push_back(std::move(*w));
    }
    const auto silence = fifo.silence_before_first_play();
    EXPECT_TRUE(silence) << "the played audio never went out";
    out.lead_ms = silence.value_or(0) / 48;
    EXPECT_FALSE(started->failed->load());
    auto lost = started->lost_audio;
    auto stopped = stop_capture_session(std::move(*started));
    EXPECT_TRUE(stopped);
    // A pipeline the stop handed back is the caller's to join; then it has
    // flushed and closed the channel, however long that took.
    if (stopped && *stopped) (*stopped)->thread.join();
    EXPECT_TRUE(lost->empty());
    while (auto w = rx.try_recv()) out.windows.push_back(std::move(*w));
    EXPECT_TRUE(rx.closed());
    return out;
}

TEST(CaptureEndToEnd, SpokenSentenceArrivesAsSpeechWindows) {
    auto speech = test::speak("Please send the minutes of this meeting to everyone by tomorrow.", 48000);
    ASSERT_GT(speech.size(), 48000u) << "espeak-ng or sox failed";
    std::vector<std::int16_t> audio(24000, 0);  // 0.5 s
    audio.insert(audio.end(), speech.begin(), speech.end());
    audio.resize(audio.size() + 96000, 0);  // 2 s of silence to end the speech

    std::size_t first = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        if (std::abs(audio[i]) > 600) {
            if (!first) first = i;
            last = i;
        }
    }
    const double onset_ms = first / 48.0;
    const double offset_ms = last / 48.0;

    auto got = capture_through("kesu_fifo_mic", false, audio, 1);
    ASSERT_FALSE(got.windows.empty());
    const auto& w0 = got.windows.front();
    const auto& wn = got.windows.back();
    // Start pad before the voice, end pad after it, shifted by whatever
    // silence the microphone delivered before the sentence was played, with
    // a little over the capture chain's own delay (the limiter's 10 ms).
    const double lead = static_cast<double>(got.lead_ms) + 50;
    EXPECT_GE(static_cast<double>(w0.start_ms), onset_ms - 300 - 250);
    EXPECT_LE(static_cast<double>(w0.start_ms), onset_ms - 300 + 250 + lead);
    EXPECT_GE(static_cast<double>(wn.end_ms), offset_ms + 400 - 450);
    EXPECT_LE(static_cast<double>(wn.end_ms), offset_ms + 400 + 450 + lead);
    for (std::size_t i = 0; i < got.windows.size(); ++i) {
        const auto& w = got.windows[i];
        EXPECT_FALSE(w.remote);
        EXPECT_EQ(w.samples.size(), (w.end_ms - w.start_ms) * 16);
        if (i) {
            EXPECT_GE(w.start_ms, got.windows[i - 1].end_ms);
        }
    }
}

TEST(CaptureEndToEnd, DefaultDeviceIsUsedWhenNoneIsNamed) {
    auto speech = test::speak("Good morning everyone.", 48000);
    ASSERT_FALSE(speech.empty());
    std::vector<std::int16_t> audio(9600, 0);
    audio.insert(audio.end(), speech.begin(), speech.end());
    audio.resize(audio.size() + 96000, 0);
    auto got = capture_through(std::nullopt, true, audio, 1);
    EXPECT_EQ(got.windows.size(), 1u);
}

}  // namespace
}  // namespace kesu

namespace kesu {
namespace {

#ifdef KESU_ALSA_TEST_PCM
struct PluginDevices : ::testing::Test {
    test::TempDir dir;
    std::optional<test::AlsaTestConfig> cfg;
    void SetUp() override {
        cfg.emplace(dir.path(), std::vector<test::FilePcm>{},
                    std::nullopt,
                    test::plugin_pcm_config(KESU_ALSA_TEST_PCM, "kesu_u16", "U16_LE") +
                        test::plugin_pcm_config(KESU_ALSA_TEST_PCM, "kesu_failing", "S16_LE", 4800) +
                        test::plugin_pcm_config(KESU_ALSA_TEST_PCM, "kesu_flood", "S16_LE"));
    }
};

TEST_F(PluginDevices, UnsignedFormatIsRefusedAfterLogging) {
    auto found = find_input_device_by_name("kesu_u16");
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->second.format, alsa::SampleFormat::U16);
    auto [tx, rx] = make_channel<SourceChunk>();
    auto active = std::make_shared<std::atomic<bool>>(true);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto p = build_capture_processor(active, failed, tx, 48000, 1, CaptureSource::SelfMic);
    auto opened = open_capture_stream("kesu_u16", found->first, found->second, std::move(p));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "unsupported sample format: U16");

    auto session = start_capture_session(std::string("kesu_u16"), false, kLiveWindowMaxWindows, kLiveWindowMaxBytes);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().display(), "no audio stream could be created");
}

TEST_F(PluginDevices, DeviceFailingMidStreamSetsFailedAndStillStops) {
    auto session = start_capture_session(std::string("kesu_failing"), false, kLiveWindowMaxWindows, kLiveWindowMaxBytes);
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_TRUE(session->mic_live);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!session->failed->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(session->failed->load());
    auto rx = std::move(*session->take_speech_windows());
    EXPECT_TRUE(stop_capture_session(std::move(*session)));
    // The stream is gone, so the pipeline has ended and closed its output.
    while (rx.recv_for(1s)) {
    }
    EXPECT_TRUE(rx.closed());
}
TEST_F(PluginDevices, StopHandsBackAPipelineThatCannotDrainInTime) {
    test::LogCapture log("kesu_ovel_lib::capture::session", spdlog::level::warn);
    auto session = start_capture_session(std::string("kesu_flood"), false, kLiveWindowMaxWindows, kLiveWindowMaxBytes);
    ASSERT_TRUE(session) << session.error().display();
    auto rx = std::move(*session->take_speech_windows());
    const auto live = session->live_window;
    std::future<std::expected<std::optional<PipelineTask>, CaptureError>> stopping;
    // While the test holds the live window's lock, the pipeline parks on it
    // at its next mixed window (this device never runs dry) and cannot drain.
    std::unique_lock held(live->mutex);
    const auto pipeline = test::thread_named("kesu-capture");
    ASSERT_TRUE(pipeline) << "no pipeline thread";
    ASSERT_TRUE(test::poll_until([&] { return test::waits_on_lock_in(*pipeline, live->mutex); }, 120s, 1ms))
        << "the pipeline never reached the live window";
    stopping = std::async(std::launch::async,
                          [&] { return stop_capture_session(std::move(*session), 20ms); });
    // Past its drain the stop clears the live window: let go once it gave up.
    ASSERT_TRUE(test::poll_until([&] { return !log.matching("did not drain").empty(); }, 120s, 1ms))
        << "the stop never gave up on the drain";
    held.unlock();
    auto stopped = stopping.get();
    ASSERT_TRUE(stopped);
    // The stop did not wait for the pipeline: it comes back still owned,
    // its thread not yet ended, and the stop's caller joins it.
    ASSERT_TRUE(stopped->has_value()) << "the stop waited for the pipeline";
    auto& task = **stopped;
    ASSERT_TRUE(task.thread.joinable());
    task.thread.join();
    EXPECT_EQ(task.done.wait_for(0s), std::future_status::ready);
    // Its input was closed by the stop, so it ended by itself: the output
    // holds only what was already sent, then ends.
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(rx.closed());
}
#endif

}  // namespace
}  // namespace kesu
