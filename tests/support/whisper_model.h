#pragma once
// Writes a loadable ggml Whisper model with random weights, so tests and
// benchmarks run the real loader and decoder without real weights.
#include <cstdint>
#include <filesystem>

namespace kesu::test {

struct WhisperModelShape {
    std::int32_t n_vocab = 51865;  // >= 51865 makes the model multilingual
    std::int32_t n_audio_ctx = 1500;
    std::int32_t n_audio_state = 64;
    std::int32_t n_audio_head = 2;
    std::int32_t n_audio_layer = 1;
    std::int32_t n_text_ctx = 448;  // the tiny shape; minimal() shortens it
    std::int32_t n_text_state = 64;
    std::int32_t n_text_head = 2;
    std::int32_t n_text_layer = 1;
    std::int32_t n_mels = 80;

    // Small and fast: for unit tests (about 8 MB).
    static WhisperModelShape minimal();
    // The dimensions of the real "tiny" model: for benchmarks (about 78 MB).
    static WhisperModelShape tiny();
    // Big enough for the "tiny" entry's size check (whisper.cpp reads tensor
    // records up to the end of the file, so a small model padded with zeros
    // does not load) yet quick to run: one wide layer each side and a short
    // text context keep a window's transcription around a second (about 73 MB).
    static WhisperModelShape tiny_sized();
};

// Writes the model to `path` (replacing any file there). The same seed gives
// the same bytes. Throws std::runtime_error when the file cannot be written.
void write_whisper_model(const std::filesystem::path& path, const WhisperModelShape& shape,
                         std::uint64_t seed);

}  // namespace kesu::test
