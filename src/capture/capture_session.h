#pragma once
// The running capture of one session: its streams, its pipeline thread, the
// live window of recent mixed audio, and the flags through which streams are
// switched off (`active`) and report failure (`failed`).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "capture/error.h"
#include "capture/mixer.h"
#include "capture/pipeline.h"
#include "capture/speech_window.h"
#include "capture/stream.h"
#include "platform/channel.h"

namespace kesu {

inline constexpr std::chrono::seconds kPipelineDrainTimeout{10};
inline constexpr std::chrono::seconds kNoStreamPipelineWait{5};

// The pipeline's thread and a way to wait for its end with a time-out.
struct PipelineTask {
    std::jthread thread;
    std::future<void> done;  // ready when the pipeline has flushed and ended
};

class CaptureSession {
public:
    CaptureSession() = default;
    CaptureSession(CaptureSession&&) noexcept = default;
    CaptureSession& operator=(CaptureSession&&) noexcept;
    // Released without a stop: streams off and released, the pipeline
    // joined once it has ended.
    ~CaptureSession();

    std::optional<CaptureStream> mic_stream;
    std::optional<CaptureStream> system_stream;  // never filled on this platform
    std::shared_ptr<LiveWindow> live_window;
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<std::atomic<bool>> failed;  // polled by the session watchdog
    std::optional<PipelineTask> pipeline;
    std::optional<Receiver<SpeechWindow>> speech_windows;  // taken once by the transcription intake
    // Moves the receiving end out; empty when it was already taken.
    std::optional<Receiver<SpeechWindow>> take_speech_windows() {
        auto rx = std::move(speech_windows);
        speech_windows.reset();
        return rx;
    }
    bool mic_live = false;
    bool system_live = false;
    // Stretches whose speech a voice-activity failure lost. Read it after the
    // stop (or the drain): any entry means the transcript is not complete.
    std::shared_ptr<LostAudio> lost_audio;

private:
    void release();
};

// Builds the voice-activity session, the pipeline thread and the microphone
// stream ("default" when no name is given). Blocks for up to 5 s when no
// stream can be opened. Errors: "failed to initialize the capture pipeline"
// (cause "failed to create VAD session: {}") and "no audio stream could be created".
std::expected<CaptureSession, CaptureError> start_capture_session(const std::optional<std::string>& microphone,
                                                                  bool system_audio,
                                                                  std::size_t live_window_max_windows,
                                                                  std::size_t live_window_max_bytes);

// Stops the streams, then waits up to `drain` for the pipeline to flush and
// joins it. A pipeline still running then (a warning) is handed back, still
// owned: the caller joins it later, where the wait holds nobody up. Blocking:
// call it off the main thread. Always succeeds in this design.
std::expected<std::optional<PipelineTask>, CaptureError> stop_capture_session(
    CaptureSession session, std::chrono::milliseconds drain = kPipelineDrainTimeout);

// Takes each present stream out, microphone first, pauses and releases it.
void release_capture_streams(std::optional<CaptureStream>& mic, std::optional<CaptureStream>& system);

}  // namespace kesu
