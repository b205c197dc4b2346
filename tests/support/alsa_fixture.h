#pragma once
// Test fixtures for capture through ALSA without a sound card: a test-only
// ALSA configuration of file-backed capture PCMs, espeak-ng speech as raw
// samples, and a FIFO-fed microphone that plays given audio and then
// real-time silence, as a live microphone would.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kesu::test {

struct FilePcm {
    std::string name;            // the PCM's ALSA name, e.g. "testmic"
    std::filesystem::path infile;  // raw samples the PCM reads (a file, a FIFO or /dev/zero)
    std::string description = "Test microphone";
};

// Writes <dir>/asound.conf defining each PCM as a capture device fed from its
// file (slave "null", raw format: the file must hold exactly the format the
// client opens, which for our layer is 16-bit mono at 48000 Hz), with a
// `hint` block so it is listed. When `default_slave` names one of them,
// "default" is defined as a plug over it. ALSA reads that configuration, on
// top of the system's, for the life of the object (one at a time), through a
// file of the process that ALSA_CONFIG_PATH names from before main on; the
// environment is never written while threads run.
class AlsaTestConfig {
public:
    AlsaTestConfig(const std::filesystem::path& dir, const std::vector<FilePcm>& pcms,
                   std::optional<std::string> default_slave = std::nullopt, const std::string& extra = {});
    ~AlsaTestConfig();
    AlsaTestConfig(const AlsaTestConfig&) = delete;
    AlsaTestConfig& operator=(const AlsaTestConfig&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Configuration text for a PCM served by the test plugin module built from
// tests/support/alsa_test_pcm.c: one channel at 48000 Hz in `format` (an ALSA
// format name such as "S16_LE" or "U16_LE"), silent, failing with an I/O
// error once `fail_after` frames were read (never when negative), or once the
// file `fail_when` exists (when given). Pass it as AlsaTestConfig's `extra`.
std::string plugin_pcm_config(const std::filesystem::path& module, const std::string& name,
                              const std::string& format, long fail_after = -1,
                              const std::filesystem::path& fail_when = {});

// espeak-ng speaking `text`, converted by sox to mono 16-bit samples at `rate`.
// Empty when either tool fails.
std::vector<std::int16_t> speak(const std::string& text, std::uint32_t rate = 48000);

void write_raw_s16(const std::filesystem::path& file, const std::vector<std::int16_t>& samples);
std::vector<float> to_float(const std::vector<std::int16_t>& samples);

// A FIFO that feeds a file-backed PCM: `play` queues audio that is written as
// fast as the reader takes it; whenever nothing is queued, 10 ms of silence is
// written every 10 ms. Writes are whole 10 ms chunks (480 frames of 16-bit
// mono), the period our capture layer reads at 48000 Hz, so reads stay
// aligned. The FIFO is held open for reading and writing by the fixture, so
// opening the PCM never blocks.
class FifoMicrophone {
public:
    explicit FifoMicrophone(std::filesystem::path fifo);
    ~FifoMicrophone();
    FifoMicrophone(const FifoMicrophone&) = delete;
    FifoMicrophone& operator=(const FifoMicrophone&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void play(const std::vector<std::int16_t>& samples);
    // True once everything queued by play() has been written into the FIFO.
    bool drained() const;
    // Frames of silence written ahead of the first play()'s audio: a reader
    // gets at most that much before it. Empty until that audio goes out.
    std::optional<std::size_t> silence_before_first_play() const;

private:
    void run(std::stop_token st);

    std::filesystem::path path_;
    int fd_ = -1;
    struct Shared;
    std::unique_ptr<Shared> shared_;
    std::jthread writer_;
};

}  // namespace kesu::test
