/*
 * Keeps three positions on one millisecond clock: where the latest speech began, where it was last
 * cut, and how much audio has been fed. Each call runs the voice-activity session, turns an ended
 * speech into a segment holding only what earlier cuts did not take, then cuts a speech that has
 * reached the cap. Segments queue up until take_ready_segments collects them; at the end of input,
 * finish_open_speech must run before that to queue the rest.
 */
#include "capture/segmenter.h"

#include <algorithm>

#include "platform/log.h"

namespace kesu {

namespace {
spdlog::logger& vad_log() { return log_target("kesu_ovel_lib::capture::vad"); }

constexpr std::uint64_t kSamplesPerMs = 16;

}  // namespace

std::expected<void, CaptureError> segment_speech(SpeechSegmenter& seg, std::span<const float> samples) {
    auto transitions = run_vad_session(seg.vad, samples);
    // Returning before any field changes also keeps the failed slice out of samples_fed, so it
    // does not advance the clock.
    if (!transitions) {
        return std::unexpected(CaptureError::make(CaptureError::Kind::VadProcessing,
                                                  fmt::format("VAD processing failed: {}", transitions.error().message),
                                                  transitions.error().message));
    }
    for (auto& t : *transitions) {
        if (auto* began = std::get_if<SpeechBegan>(&t)) {
            seg.speech_open = true;
            seg.speech_anchor_ms = began->start_ms;
            seg.last_cut_ms = began->start_ms;
            continue;
        }
        auto& ended = std::get<SpeechEnded>(t);
        // Skips what forced cuts already took. For a speech from 1000 to 9500 ms that was cut at
        // 8000, from_ms is 8000 and skip is 7000 * 16 = 112000 samples, which leaves the last 1500
        // ms.
        const std::uint64_t from_ms =
            seg.speech_open ? std::max(ended.start_ms, seg.last_cut_ms) : ended.start_ms;
        seg.speech_open = false;
        seg.last_cut_ms = std::max(from_ms, ended.end_ms);
        if (from_ms < ended.end_ms && !ended.samples.empty()) {
            const std::uint64_t skip = (from_ms - ended.start_ms) * kSamplesPerMs;
            if (skip < ended.samples.size()) {
                VadSegment s;
                if (skip == 0) {
                    s.samples = std::move(ended.samples);
                } else {
                    s.samples.assign(ended.samples.begin() + static_cast<std::ptrdiff_t>(skip), ended.samples.end());
                }
                s.start_ms = static_cast<double>(from_ms);
                s.end_ms = static_cast<double>(ended.end_ms);
                vad_log().debug("VAD completed segment: {} ms, {} samples", s.end_ms - s.start_ms, s.samples.size());
                seg.ready.push_back(std::move(s));
            }
        }
    }
    // Must precede the cap check, which reads the clock through fed_ms.
    seg.samples_fed += samples.size();

    if (seg.speech_open) {
        // The cut falls on the cap and not on the time fed, so samples past it are left for the
        // next piece.
        const std::uint64_t cap_ms = seg.last_cut_ms + kSegmentCapMs;
        if (fed_ms(seg) >= cap_ms) {
            if (auto s = cut_open_speech(seg, cap_ms, current_speech_samples(seg.vad))) {
                vad_log().debug("VAD force-closing segment at the {} ms cap: {} samples", kSegmentCapMs,
                           s->samples.size());
                seg.ready.push_back(std::move(*s));
            }
        }
    }
    return {};
}

std::optional<VadSegment> cut_open_speech(SpeechSegmenter& seg, std::uint64_t cut_ms,
                                          std::span<const float> open_samples) {
    // Past this check cut_ms lies after last_cut_ms, and so after the anchor, which keeps the
    // unsigned subtractions below from wrapping.
    if (cut_ms <= seg.last_cut_ms) return std::nullopt;
    std::uint64_t cut = cut_ms;
    if (open_samples.size() < (cut_ms - seg.speech_anchor_ms) * kSamplesPerMs) {
        // With the anchor at 1000 and a cut at 8000, 112000 samples are needed; if only 100000 are
        // held, the cut moves to 1000 + 6250 = 7250 ms.
        cut = seg.speech_anchor_ms + open_samples.size() / kSamplesPerMs;
        vad_log().warn(
            "VAD open-speech slice ends at {} ms but the cut wanted {} ms — silero's speech anchor no longer "
            "matches the reported start; cutting short instead of mislabelling audio",
            cut, cut_ms);
    }
    if (cut <= seg.last_cut_ms) return std::nullopt;
    const std::size_t from = static_cast<std::size_t>((seg.last_cut_ms - seg.speech_anchor_ms) * kSamplesPerMs);
    const std::size_t to = static_cast<std::size_t>((cut - seg.speech_anchor_ms) * kSamplesPerMs);
    VadSegment s;
    s.samples.assign(open_samples.begin() + static_cast<std::ptrdiff_t>(from),
                     open_samples.begin() + static_cast<std::ptrdiff_t>(to));
    s.start_ms = static_cast<double>(seg.last_cut_ms);
    s.end_ms = static_cast<double>(cut);
    // The next piece starts exactly where this one ends, with no gap or overlap.
    seg.last_cut_ms = cut;
    return s;
}

void finish_open_speech(SpeechSegmenter& seg) {
    if (!seg.speech_open) return;
    // Cleared even when no segment comes out, so a second call does nothing.
    seg.speech_open = false;
    if (auto s = cut_open_speech(seg, fed_ms(seg), current_speech_samples(seg.vad))) {
        vad_log().debug("VAD flush force-ending open speech ({} samples)", s->samples.size());
        seg.ready.push_back(std::move(*s));
    }
}

std::vector<VadSegment> take_ready_segments(SpeechSegmenter& seg) {
    std::vector<VadSegment> out;
    out.reserve(seg.ready.size());
    while (!seg.ready.empty()) {
        out.push_back(std::move(seg.ready.front()));
        seg.ready.pop_front();
    }
    return out;
}

}  // namespace kesu
