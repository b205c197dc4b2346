#pragma once
// A window of speech cut by the capture pipeline and handed to transcription.
#include <cstdint>
#include <vector>

namespace kesu {

// The rate of everything after the pipeline's resampler: voice activity and transcription.
inline constexpr std::uint32_t kSpeechSampleRate = 16000;

struct SpeechWindow {
    std::vector<float> samples;  // 16000 Hz mono, owned by the window
    std::uint64_t start_ms = 0;  // from the session's first captured sample
    std::uint64_t end_ms = 0;
    bool remote = false;         // the other side's energy outweighed the user's
};

}  // namespace kesu
