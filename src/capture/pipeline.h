#pragma once
// The capture pipeline: mixes the conditioned sources in 600 ms windows,
// resamples to 16000 Hz, cuts speech with the segmenter, attributes each
// piece to a side and sends it to transcription as a SpeechWindow.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/mixer.h"
#include "capture/source.h"
#include "capture/speech_window.h"
#include "capture/segmenter.h"
#include "platform/channel.h"

namespace kesu {

inline constexpr std::size_t kVadChunkSamples = 480;
inline constexpr std::size_t kMinDispatchSamples = 800;  // 50 ms

// A stretch of audio, in milliseconds on the pipeline's clock, whose speech
// was lost to a voice-activity failure and never reached transcription.
struct LostRange {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};

// Shared by the pipeline (writer) and the capture session's owner (reader):
// a transcript that overlaps any of these ranges is not complete.
class LostAudio {
public:
    void record(LostRange r);
    std::vector<LostRange> snapshot() const;
    bool empty() const;

private:
    mutable std::mutex mu_;
    std::vector<LostRange> ranges_;
};

struct CapturePipeline {
    CapturePipeline(SpeechSegmenter seg, std::shared_ptr<LiveWindow> live, Sender<SpeechWindow> tx,
                    std::shared_ptr<LostAudio> lost_audio)
        : segmenter(std::move(seg)), live_window(std::move(live)), speech_tx(std::move(tx)), lost(std::move(lost_audio)) {
        vad_input.reserve(2 * chunk_samples);
    }

    SpeechSegmenter segmenter;
    std::vector<float> vad_input;
    std::size_t chunk_samples = kVadChunkSamples;
    CaptureMixer mixer;
    std::shared_ptr<LiveWindow> live_window;
    Sender<SpeechWindow> speech_tx;
    std::shared_ptr<LostAudio> lost;
};

// The task body: runs until every sender of `chunks` is gone, then flushes
// and returns (which closes the SpeechWindow channel).
void run_capture_pipeline(CapturePipeline state, Receiver<SourceChunk> chunks);

// One received chunk: buffer it and mix every window now complete.
void pipeline_accept_chunk(CapturePipeline& state, SourceChunk chunk);
// End of input: the last partial window (zero-padded), the last partial
// chunk, the open speech, then dispatch.
void pipeline_flush(CapturePipeline& state);

// Sends each qualifying segment as a SpeechWindow, attributed by energy.
void dispatch_vad_segments(const std::deque<WindowEnergy>& energies, const Sender<SpeechWindow>& tx,
                           std::vector<VadSegment> segments);

}  // namespace kesu
