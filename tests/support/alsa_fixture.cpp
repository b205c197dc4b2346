/*
 * Stands in for a sound card by generating ALSA configuration text and the audio behind it. One
 * holder for the whole process owns the configuration file that ALSA is pointed at; a fixture
 * object swaps its text in on construction and an empty one on destruction. Speech comes from
 * external tools as raw samples. The FIFO microphone has a writer thread that takes chunks from a
 * mutex-guarded queue, filled by play(), and writes silence when the queue is empty.
 */
#include "support/alsa_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>

namespace kesu::test {

namespace {
// Escapes nothing, so the text must hold no character that is special inside double quotes, either
// to ALSA's configuration or to the shell commands in speak().
std::string quote(const std::string& s) { return "\"" + s + "\""; }

// ALSA_CONFIG_PATH is read by ALSA on any thread (GTK's, the program's), so it
// is never written while they run: it is set once, before main, to a file of
// this process, and the fixtures change that file's contents instead.
class ProcessAlsaConfig {
public:
    ProcessAlsaConfig() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kesu-alsa-XXXXXX").string();
        // mkdtemp writes the final name into `tmpl`. On failure `dir_` stays empty, the
        // environment is left alone, and install() and the destructor do nothing.
        if (!::mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        // Puts an empty file in place before the variable names it, so ALSA finds it even when no
        // fixture is active.
        install("");
        const std::string value = "/usr/share/alsa/alsa.conf:" + (dir_ / "asound.conf").string();
        ::setenv("ALSA_CONFIG_PATH", value.c_str(), 1);
    }
    ~ProcessAlsaConfig() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Swaps the whole text in. ALSA reloads its configuration when a file's
    // inode or modification time (in seconds) changed since it last looked:
    // each version gets a time of its own, as a rewrite within one second
    // would not.
    void install(const std::string& text) {
        if (dir_.empty()) return;
        const auto next = dir_ / "next.conf";
        // The temporary stream closes at the end of this statement. A write still buffered past
        // the next call would replace the modification time set there.
        std::ofstream(next) << text;
        // Access time is left as it is; modification time is a counter, 1000000001 for the first
        // version and one second more for each later one.
        const timespec times[2] = {{0, UTIME_OMIT}, {kFirstVersionTime + ++version_, 0}};
        ::utimensat(AT_FDCWD, next.c_str(), times, 0);
        // A rename within one directory is atomic, so a reader on another thread gets the whole
        // old text or the whole new one.
        std::filesystem::rename(next, dir_ / "asound.conf");
    }

private:
    static constexpr time_t kFirstVersionTime = 1'000'000'000;
    std::filesystem::path dir_;
    time_t version_ = 0;
};

ProcessAlsaConfig& process_alsa_config() {
    static ProcessAlsaConfig config;
    return config;
}

// before main, while the process has a single thread
[[maybe_unused]] const bool alsa_config_path_set = (process_alsa_config(), true);

}  // namespace

AlsaTestConfig::AlsaTestConfig(const std::filesystem::path& dir, const std::vector<FilePcm>& pcms,
                               std::optional<std::string> default_slave, const std::string& extra) {
    path_ = dir / "asound.conf";
    std::ostringstream out;
    for (const auto& p : pcms) {
        out << "pcm." << p.name << " {\n"
            << "    type file\n"
            << "    slave.pcm \"null\"\n"
            << "    file \"/dev/null\"\n"
            << "    infile " << quote(p.infile.string()) << "\n"
            << "    format \"raw\"\n"
            << "    hint { show on description " << quote(p.description) << " }\n"
            << "}\n";
    }
    // The "!" replaces the system's definition of default instead of merging with it, and plug
    // converts when a client asks for another format or rate.
    if (default_slave) {
        out << "pcm.!default { type plug slave.pcm " << quote(*default_slave)
            << " hint { show on description \"Default test microphone\" } }\n";
    }
    out << extra;
    // This copy is the one path() names; ALSA reads the process's own copy, installed next.
    std::ofstream(path_) << out.str();
    process_alsa_config().install(out.str());
}

// Clears the text whoever installed it, which is why two of these objects must not overlap.
AlsaTestConfig::~AlsaTestConfig() { process_alsa_config().install(""); }

std::string plugin_pcm_config(const std::filesystem::path& module, const std::string& name,
                              const std::string& format, long fail_after, const std::filesystem::path& fail_when) {
    std::ostringstream out;
    out << "pcm_type.kesutest { lib " << quote(module.string()) << " }\n"
        << "pcm." << name << " { type kesutest format " << quote(format) << " fail_after " << fail_after;
    if (!fail_when.empty()) out << " fail_when " << quote(fail_when.string());
    out << " hint { show on description " << quote("Test plugin microphone") << " } }\n";
    return out.str();
}

std::vector<std::int16_t> speak(const std::string& text, std::uint32_t rate) {
    TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    const auto raw = dir.path() / "speech.raw";
    const std::string say = "espeak-ng -w " + quote(wav.string()) + " " + quote(text) + " >/dev/null 2>&1";
    if (std::system(say.c_str()) != 0) return {};
    const std::string conv = "sox " + quote(wav.string()) + " -r " + std::to_string(rate) +
                             " -c 1 -b 16 -e signed-integer -t raw " + quote(raw.string()) + " >/dev/null 2>&1";
    if (std::system(conv.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Integer division drops a trailing odd byte, so the copy below stays within both buffers.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

void write_raw_s16(const std::filesystem::path& file, const std::vector<std::int16_t>& samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

std::vector<float> to_float(const std::vector<std::int16_t>& samples) {
    std::vector<float> out(samples.size());
    // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
}

struct FifoMicrophone::Shared {
    std::mutex mu;
    std::deque<std::vector<char>> queue;  // whole 10 ms chunks
    // Set by play() and cleared by the writer once it finds the queue empty.
    std::atomic<bool> busy{false};
    std::optional<std::size_t> silence_before_first_play;
};

namespace {
// 10 ms at 48000 Hz. The resulting 960 bytes are below Linux's PIPE_BUF of 4096, which the writer
// relies on.
constexpr std::size_t kChunkFrames = 480;
constexpr std::size_t kChunkBytes = kChunkFrames * 2;
}  // namespace

FifoMicrophone::FifoMicrophone(std::filesystem::path fifo) : path_(std::move(fifo)), shared_(std::make_unique<Shared>()) {
    if (::mkfifo(path_.c_str(), 0600) != 0 && errno != EEXIST) throw std::runtime_error("mkfifo failed");
    // Read-write keeps a reader and a writer on the FIFO at all times.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open FIFO");
    // Started last, as the thread uses the descriptor and the shared state at once.
    writer_ = std::jthread([this](std::stop_token st) { run(st); });
}

FifoMicrophone::~FifoMicrophone() {
    writer_.request_stop();
    // Joined before the descriptor is closed, so the writer never uses a closed one. Its waits
    // last about 10 ms at most, so a stop is noticed soon.
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
}

void FifoMicrophone::play(const std::vector<std::int16_t>& samples) {
    std::lock_guard lk(shared_->mu);
    for (std::size_t i = 0; i < samples.size(); i += kChunkFrames) {
        // Zero-filled so that a short tail is padded with silence: 500 samples make two chunks,
        // the second with 20 samples and 460 zeros.
        std::vector<char> chunk(kChunkBytes, 0);
        const std::size_t n = std::min(kChunkFrames, samples.size() - i);
        std::memcpy(chunk.data(), samples.data() + i, n * 2);
        shared_->queue.push_back(std::move(chunk));
    }
    shared_->busy = true;
}

bool FifoMicrophone::drained() const {
    std::lock_guard lk(shared_->mu);
    return shared_->queue.empty() && !shared_->busy;
}

std::optional<std::size_t> FifoMicrophone::silence_before_first_play() const {
    std::lock_guard lk(shared_->mu);
    return shared_->silence_before_first_play;
}

void FifoMicrophone::run(std::stop_token st) {
    using clock = std::chrono::steady_clock;
    const std::vector<char> silence(kChunkBytes, 0);
    auto next_silence = clock::now();
    std::size_t silence_frames = 0;
    while (!st.stop_requested()) {
        std::vector<char> chunk;
        bool from_queue = false;
        {
            std::lock_guard lk(shared_->mu);
            if (!shared_->queue.empty()) {
                // Copied and not removed, so that when the pipe is full the same chunk is tried
                // again and drained() stays false.
                chunk = shared_->queue.front();
                from_queue = true;
            } else {
                shared_->busy = false;
            }
        }
        if (!from_queue) {
            const auto now = clock::now();
            if (now < next_silence) {
                // Sleeps in short pieces so that newly queued audio is picked up within about 5
                // ms.
                std::this_thread::sleep_for(std::min<clock::duration>(next_silence - now, std::chrono::milliseconds(5)));
                continue;
            }
            // Silence only tops up what a reader is taking: with nobody
            // reading, none piles up ahead of the next played audio.
            int queued = 0;
            if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued >= static_cast<int>(2 * kChunkBytes)) {
                next_silence = now + std::chrono::milliseconds(10);
                continue;
            }
            chunk = silence;
            // Limits catching up after a stall: if silence was due 200 ms ago, the next is due 40
            // ms ago and not 190.
            next_silence = std::max(next_silence, now - std::chrono::milliseconds(50)) + std::chrono::milliseconds(10);
        }
        // Writes of at most PIPE_BUF bytes are all-or-nothing.
        const ssize_t w = ::write(fd_, chunk.data(), chunk.size());
        // A silence chunk that did not fit is simply dropped, while a queued one is retried after
        // the poll below.
        if (w == static_cast<ssize_t>(chunk.size())) {
            if (from_queue) {
                std::lock_guard lk(shared_->mu);
                // the first chunk ever written from the queue is the first play()'s
                if (!shared_->silence_before_first_play) shared_->silence_before_first_play = silence_frames;
                // The lock was released during the write, but play() only appends and this thread
                // alone removes, so the front is still the chunk just written.
                shared_->queue.pop_front();
            } else {
                silence_frames += kChunkFrames;
            }
            continue;
        }
        // Pipe full: nobody is reading right now.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

}  // namespace kesu::test
