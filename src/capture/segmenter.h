#pragma once
// Speech segmenter: feeds mixed 16000 Hz audio to the voice-activity session
// and turns its verdicts into segments, cutting a speech that goes on every
// 7000 ms so transcription never waits for a pause.
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "capture/error.h"
#include "capture/speech_window.h"
#include "vad/vad_session.h"

namespace kesu {

inline constexpr std::uint64_t kSegmentCapMs = 7000;

struct VadSegment {
    std::vector<float> samples;  // 16000 Hz mono
    double start_ms = 0.0;       // whole milliseconds since the session's first sample
    double end_ms = 0.0;
};

struct SpeechSegmenter {
    explicit SpeechSegmenter(VadSession session) : vad(std::move(session)) {}

    VadSession vad;
    std::deque<VadSegment> ready;
    std::uint64_t speech_anchor_ms = 0;
    std::uint64_t last_cut_ms = 0;
    bool speech_open = false;
    std::uint64_t samples_fed = 0;
};

// Milliseconds of audio the segmenter has been fed.
inline std::uint64_t fed_ms(const SpeechSegmenter& seg) { return seg.samples_fed * 1000 / kSpeechSampleRate; }

// Runs the session on the slice; new segments go to `ready`. The error reads
// "VAD processing failed: {}" and leaves the segmenter as it was.
std::expected<void, CaptureError> segment_speech(SpeechSegmenter& seg, std::span<const float> samples);

// Cuts the open speech (whose samples start at speech_anchor_ms) at cut_ms.
std::optional<VadSegment> cut_open_speech(SpeechSegmenter& seg, std::uint64_t cut_ms,
                                          std::span<const float> open_samples);

// Closes a still open speech at the time of the last sample fed.
void finish_open_speech(SpeechSegmenter& seg);

// Moves every ready segment out, oldest first.
std::vector<VadSegment> take_ready_segments(SpeechSegmenter& seg);

}  // namespace kesu
