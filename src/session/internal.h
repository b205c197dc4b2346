#pragma once
// Pieces the session controller's files share; not for use outside src/session.
#include "platform/runtime.h"
#include "session/events.h"
#include "session/session.h"
#include "stt/worker.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesu::session_detail {

spdlog::logger& lg();
std::uint64_t now_ms();

template <class F>
auto on_blocking_pool(F fn) {
    return runtime().spawn_blocking(std::move(fn)).get();
}

// Stops a capture session (the pipeline gets its drain time); logs a failure.
void stop_capture(std::unique_ptr<CaptureSession> capture, const std::string& session_id);

// Stores a batch of segments on the blocking pool; a failed task marks the
// store as failed. A batch not stored is reported to the saved copy.
void checkpoint_segments(const SessionHandle& app, const std::string& id, const std::shared_ptr<SessionPersistence>& link,
                         SavedCopy& copy, std::vector<StoredSegment> rows, bool log_outcome = true);

struct ForwardArgs {
    SessionHandle app;
    std::string session_id;
    SessionCut cut;
    std::shared_ptr<LiveTranscript> transcript;
    std::shared_ptr<Receiver<SttSegment>> segments;
    std::shared_ptr<SessionPersistence> persistence;
    std::shared_ptr<SavedCopy> saved_copy;
};
// Body of the forwarder: live events, the live transcript and batched storage.
void forward_transcript(ForwardArgs a, std::stop_token stop);

// Body of the watchdog: a failed capture device ends the session (kept).
void watch_capture_failure(SessionHandle app, std::string id, std::stop_token stop);

std::size_t clear_transcript(LiveTranscript& t);

// Ends a session that no command will stop; keeps its meeting, closed as short.
// A failing close is announced as a short saved copy.
void teardown_session(const SessionHandle& app, std::shared_ptr<ActiveSession> s, const std::string& id);

}  // namespace kesu::session_detail
