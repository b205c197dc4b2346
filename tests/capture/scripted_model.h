#pragma once
// A speech-probability source that returns scripted values frame by frame,
// for tests where exact frames matter. A scripted failure fails one attempt
// at that frame; the retry of the same frame gets its probability.
#include <memory>
#include <set>
#include <vector>

#include "vad/vad_session.h"

namespace kesu::test {

struct Script {
    std::vector<float> probs;  // per frame; frames past the end get `after`
    float after = 0.0f;
    std::set<std::size_t> fail_once;  // frames whose next attempt fails
    std::size_t frames_run = 0;       // successful runs
    std::size_t attempts = 0;

    // Sets frames [from, to) to p, growing the script as needed.
    Script& set(std::size_t from, std::size_t to, float p) {
        if (probs.size() < to) probs.resize(to, after);
        for (std::size_t i = from; i < to; ++i) probs[i] = p;
        return *this;
    }
};

class ScriptedModel final : public SpeechProbabilityModel {
public:
    explicit ScriptedModel(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    std::expected<float, VadError> probability(std::span<const float>) override {
        ++s_->attempts;
        const std::size_t i = s_->frames_run;
        if (s_->fail_once.erase(i)) return std::unexpected(VadError{"scripted failure"});
        ++s_->frames_run;
        return i < s_->probs.size() ? s_->probs[i] : s_->after;
    }

private:
    std::shared_ptr<Script> s_;
};

inline VadSession scripted_session(std::shared_ptr<Script> s, VadConfig c = {}) {
    auto r = create_vad_session(c, std::make_unique<ScriptedModel>(std::move(s)));
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
}

// The frame the segmenter and the voice session take per call (10 ms at 48 kHz).
inline constexpr std::size_t kFrame = 480;

// Samples whose value is their absolute position, so a returned slice shows
// exactly which stretch it is.
inline std::vector<float> positions(std::uint64_t from, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i);
    return v;
}

}  // namespace kesu::test
