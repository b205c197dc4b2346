/*
 * Starts one capture session, shuts it down and cleans up after a failed start. Chunks travel from
 * the open streams through a channel to the pipeline thread, which shares the live window and the
 * lost-audio record with the session. That thread ends once the last chunk sender is gone, so each
 * way of shutting down lets go of the streams before it waits. A stop can hand a slow thread back
 * to the caller, while destroying or overwriting a session joins it however long it takes.
 */
#include "capture/capture_session.h"

#include <pthread.h>

#include "platform/log.h"
#include "vad/vad_session.h"

namespace kesu {

namespace {

spdlog::logger& session_log() { return log_target("kesu_ovel_lib::capture::session"); }

VadConfig capture_vad_config() {
    VadConfig c;
    c.speech_threshold = 0.5f;
    c.silence_threshold = 0.35f;
    c.start_pad = std::chrono::milliseconds(300);
    c.end_pad = std::chrono::milliseconds(400);
    c.silence_hold = std::chrono::milliseconds(400);
    c.min_speech = std::chrono::milliseconds(250);
    c.sample_rate = kSpeechSampleRate;
    return c;
}

// The future is taken before the promise moves into the thread; it gives the callers a wait with a
// time-out, which a plain join lacks. The lambda is mutable so that it can move its captures on.
PipelineTask spawn_pipeline(CapturePipeline state, Receiver<SourceChunk> chunks) {
    std::promise<void> promise;
    PipelineTask task;
    task.done = promise.get_future();
    task.thread = std::jthread([state = std::move(state), chunks = std::move(chunks),
                                promise = std::move(promise)]() mutable {
        try {
            run_capture_pipeline(std::move(state), std::move(chunks));
            promise.set_value();
        } catch (...) {
            // An exception leaving a thread's function would end the whole process. Kept in the
            // future, it is rethrown by get() in stop_capture_session and logged there.
            promise.set_exception(std::current_exception());
        }
    });
    // Linux takes at most 15 characters here and refuses a longer name; this one has 12.
    pthread_setname_np(task.thread.native_handle(), "kesu-capture");
    return task;
}

// Waits for the pipeline to flush; a slow one is still joined (its input is
// closed, so it ends), with a warning once the time-out has passed.
void join_pipeline(PipelineTask& task, std::chrono::milliseconds timeout) {
    // A task that has been moved from has no thread to join, and its future is empty, so waiting
    // on it would be undefined.
    if (!task.thread.joinable()) return;
    if (task.done.wait_for(timeout) != std::future_status::ready)
        session_log().warn("pipeline did not drain within {} s; waiting for it to end",
                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    task.thread.join();
}

void pause_and_release(CaptureStream stream) {
    if (stream.stream) stream.stream->pause();
    stream.stream.reset();
}

}  // namespace

void release_capture_streams(std::optional<CaptureStream>& mic, std::optional<CaptureStream>& system) {
    if (mic) {
        CaptureStream s = std::move(*mic);
        mic.reset();
        pause_and_release(std::move(s));
    }
    if (system) {
        CaptureStream s = std::move(*system);
        system.reset();
        pause_and_release(std::move(s));
    }
}

CaptureSession& CaptureSession::operator=(CaptureSession&& o) noexcept {
    if (this != &o) {
        release();
        mic_stream = std::move(o.mic_stream);
        system_stream = std::move(o.system_stream);
        live_window = std::move(o.live_window);
        active = std::move(o.active);
        failed = std::move(o.failed);
        pipeline = std::move(o.pipeline);
        speech_windows = std::move(o.speech_windows);
        mic_live = o.mic_live;
        system_live = o.system_live;
        lost_audio = std::move(o.lost_audio);
        // Moving from an optional leaves it engaged around a moved-from value; these resets make
        // the source read as holding no stream, pipeline or receiver.
        o.mic_stream.reset();
        o.system_stream.reset();
        o.pipeline.reset();
        o.speech_windows.reset();
    }
    return *this;
}

CaptureSession::~CaptureSession() { release(); }

// Copes with an empty or already stopped session, as each member is checked first. The streams
// must go before the join: with their senders alive the chunk channel stays open and the join
// would not return.
void CaptureSession::release() {
    if (active) active->store(false);
    release_capture_streams(mic_stream, system_stream);
    if (pipeline) {
        // The pipeline ends by itself once its input has closed: the streams
        // held the last senders.
        join_pipeline(*pipeline, kPipelineDrainTimeout);
        pipeline.reset();
    }
    // Dropped after the join, so that a receiver nobody has taken stays alive while the pipeline
    // flushes.
    speech_windows.reset();
}

std::expected<CaptureSession, CaptureError> start_capture_session(const std::optional<std::string>& microphone,
                                                                  bool system_audio,
                                                                  std::size_t live_window_max_windows,
                                                                  std::size_t live_window_max_bytes) {
    auto active = std::make_shared<std::atomic<bool>>(true);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto live = std::make_shared<LiveWindow>(live_window_max_windows, live_window_max_bytes);
    auto lost = std::make_shared<LostAudio>();
    auto [chunk_tx, chunk_rx] = make_channel<SourceChunk>();
    auto [speech_tx, speech_rx] = make_channel<SpeechWindow>();

    auto vad = create_vad_session(capture_vad_config());
    if (!vad) {
        return std::unexpected(CaptureError::make(CaptureError::Kind::PipelineInit,
                                                  "failed to initialize the capture pipeline",
                                                  fmt::format("failed to create VAD session: {}", vad.error().message)));
    }
    CapturePipeline state(SpeechSegmenter(std::move(*vad)), live, std::move(speech_tx), lost);

    CaptureSession session;
    session.active = active;
    session.failed = failed;
    session.live_window = live;
    session.lost_audio = lost;
    session.speech_windows = std::move(speech_rx);
    // The pipeline runs before a device is opened, so the first chunk already has a reader.
    session.pipeline = spawn_pipeline(std::move(state), std::move(chunk_rx));

    const std::string device_name = microphone ? *microphone : find_default_input_device();
    // Called on the spot, so that a failed lookup and a failed open both land in `opened` and
    // neither leaves the function while the pipeline thread is running.
    auto opened = [&]() -> std::expected<CaptureStream, CaptureError> {
        auto found = find_input_device_by_name(device_name);
        if (!found) return std::unexpected(found.error());
        auto& [device, config] = *found;
        auto processor = build_capture_processor(active, failed, chunk_tx, config.sample_rate, config.channels,
                                                 CaptureSource::SelfMic);
        return open_capture_stream(device_name, device, config, std::move(processor));
    }();
    if (opened) {
        session_log().info("microphone stream started");
        session_log().debug("microphone device: '{}'", device_name);
        session.mic_stream = std::move(*opened);
    } else {
        session_log().warn("failed to start microphone stream: {}", opened.error().display());
        session_log().debug("failed microphone device: '{}'", device_name);
    }

    if (system_audio) {
        session_log().warn("system-audio capture is not implemented on this platform; capturing microphone only");
    }

    // Must come before the join below: a sender still held by this function would keep the channel
    // open and the pipeline waiting for input.
    chunk_tx.reset();  // the streams now hold the only senders

    if (!session.mic_stream && !session.system_stream) {
        active->store(false);
        release_capture_streams(session.mic_stream, session.system_stream);
        if (session.pipeline) {
            join_pipeline(*session.pipeline, kNoStreamPipelineWait);
            session.pipeline.reset();
        }
        return std::unexpected(
            CaptureError::make(CaptureError::Kind::NoStream, "no audio stream could be created"));
    }
    session.mic_live = session.mic_stream.has_value();
    session.system_live = session.system_stream.has_value();
    return session;
}

// The session is taken by value, so its destructor runs on return. By then the streams and the
// pipeline have been moved out; a pipeline left in place would be joined by release(), however
// short `drain` was.
std::expected<std::optional<PipelineTask>, CaptureError> stop_capture_session(CaptureSession session,
                                                                             std::chrono::milliseconds drain) {
    session_log().info("stopping capture session");
    if (session.active) session.active->store(false);
    for (auto* slot : {&session.mic_stream, &session.system_stream}) {
        if (*slot) {
            CaptureStream s = std::move(**slot);
            slot->reset();
            stop_capture_stream(std::move(s));
        }
    }
    std::optional<PipelineTask> undrained;
    if (session.pipeline) {
        PipelineTask task = std::move(*session.pipeline);
        session.pipeline.reset();
        if (task.done.wait_for(drain) != std::future_status::ready) {
            // The cast drops fractions, so a drain of 1500 ms is logged as 1 s. The thread stays
            // attached, and `undrained` carries its ownership to the caller.
            session_log().warn("pipeline did not drain within {} s; detaching",
                      std::chrono::duration_cast<std::chrono::seconds>(drain).count());
            undrained = std::move(task);
        } else {
            task.thread.join();
            try {
                task.done.get();
            } catch (const std::exception& e) {
                session_log().warn("pipeline task ended with error: {}", e.what());
            } catch (...) {
                session_log().warn("pipeline task ended with error: {}", "unknown failure");
            }
        }
    }
    if (session.live_window) {
        // Other holders of the shared pointer may outlive the session, so the window is emptied
        // under its lock, list and byte count together.
        std::lock_guard lk(session.live_window->mutex);
        session.live_window->record.windows.clear();
        session.live_window->record.bytes = 0;
    }
    session_log().info("capture session stopped; live window cleared");
    return undrained;
}

}  // namespace kesu
