#pragma once
// The two transcription threads of a session and the backlog between them:
// the intake queues every window of speech, the worker transcribes them one
// at a time and sends the filtered segments on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "capture/speech_window.h"
#include "platform/channel.h"
#include "stt/engine.h"

namespace kesu {

struct SttThreads;

// Milliseconds from the session's start: [start, end].
using MsRange = std::pair<std::uint64_t, std::uint64_t>;

// One transcribed stretch: text trimmed, filtered and never empty.
struct SttSegment {
    std::string text;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    bool remote = false;

    bool operator==(const SttSegment&) const = default;
};

struct BacklogSnapshot {
    std::optional<std::uint64_t> eta_ms;  // none until a speed is known
    std::vector<MsRange> lost_ranges;
    std::uint64_t pending_windows = 0;    // queued, plus the one in progress
    std::uint64_t pending_audio_ms = 0;
    std::uint64_t windows_done = 0;       // failed ones included
    std::uint64_t segments_done = 0;      // the segments of the windows done
    std::uint64_t windows_lost = 0;
    bool converging = false;
    bool input_closed = false;
};

// Shared by the session, the intake and the worker; reached only through
// the functions below.
class SttBacklog {
public:
    SttBacklog() = default;
    SttBacklog(const SttBacklog&) = delete;
    SttBacklog& operator=(const SttBacklog&) = delete;

private:
    std::mutex mu_;
    std::condition_variable wakeup_;
    std::optional<MsRange> in_progress_;
    std::optional<double> speed_avg_;  // audio ms per wall ms
    std::deque<SpeechWindow> queue_;
    std::vector<MsRange> lost_ranges_;
    std::uint64_t windows_done_ = 0;
    std::uint64_t segments_done_ = 0;
    std::uint64_t windows_lost_ = 0;
    bool input_closed_ = false;
    bool abandoned_ = false;

    friend struct SttBacklogAccess;
};

// No more windows will arrive; the worker ends once the queue is empty.
void close_stt_input(SttBacklog& backlog);

// Gives the backlog up: both threads stop taking windows, queued windows are
// dropped. Returns the span of audio that will never be transcribed (the
// window in progress and the dropped ones), or none when there was none.
std::optional<MsRange> abandon_stt_backlog(SttBacklog& backlog);

BacklogSnapshot snapshot_stt_backlog(SttBacklog& backlog);

// Body of the intake thread: queues every window until the channel closes
// (then closes the backlog's input), the backlog is abandoned or a stop is
// requested.
void run_stt_intake(Receiver<SpeechWindow> windows, std::shared_ptr<SttBacklog> backlog, std::stop_token stop = {});

// Body of the worker thread on the session's engine; a stop aborts the
// transcription in progress.
void run_stt_worker(std::shared_ptr<SttBacklog> backlog, std::shared_ptr<SttEngine> engine,
                    Sender<SttSegment> output, std::stop_token stop = {});

// The worker with its transcription step and clock supplied by the caller;
// run_stt_worker is this with the real engine and the steady clock.
using SttTranscribeStep =
    std::function<std::expected<std::vector<WhisperSegment>, SttEngineError>(std::span<const float>)>;
using SttClock = std::function<std::chrono::steady_clock::time_point()>;
void run_stt_worker_with(std::shared_ptr<SttBacklog> backlog, SttTranscribeStep transcribe,
                         Sender<SttSegment> output, SttClock clock = &std::chrono::steady_clock::now);

// A test seam: when set, the session's worker calls it with its stop token
// for each window it has taken, before transcribing it. Unset in the program.
// Time parked there counts as the window's decode time in the speed average.
using SttWindowGate = void (*)(std::stop_token stop);
void set_stt_window_gate(SttWindowGate gate);

// Owns the intake and worker threads. Going away abandons the backlog (a
// drained one loses nothing), aborts a transcription in progress and joins
// both threads.
class SttWorkers {
public:
    SttWorkers(std::shared_ptr<SttBacklog> backlog) : backlog_(std::move(backlog)) {}
    ~SttWorkers() { stop_and_join(); }
    SttWorkers(const SttWorkers&) = delete;
    SttWorkers& operator=(const SttWorkers&) = delete;

    void stop_and_join();

private:
    friend SttThreads start_stt_threads(Receiver<SpeechWindow>, std::shared_ptr<SttEngine>);
    std::shared_ptr<SttBacklog> backlog_;
    std::jthread intake_;
    std::jthread worker_;
};

// What a session keeps of its transcription threads.
struct SttThreads {
    std::shared_ptr<SttBacklog> backlog;
    Receiver<SttSegment> segments;  // ends when the worker ends
    std::unique_ptr<SttWorkers> workers;
};

// Creates the backlog and the segment stream and starts the two threads
// "kesu-ovel-stt-intake" and "kesu-ovel-stt". A thread that cannot be
// started is logged; the other side is then closed or abandoned.
SttThreads start_stt_threads(Receiver<SpeechWindow> windows, std::shared_ptr<SttEngine> engine);

}  // namespace kesu
