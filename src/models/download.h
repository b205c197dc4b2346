#pragma once
// Model downloads: the registration that keeps two downloads of one model
// apart, the progress accounting and event, the transfer of one file into
// its ".part" name, and the download of a catalogue model's weights.
#include "models/manager.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kesu {

class HttpClient;

// The ids (and encoder names) being downloaded.
struct ActiveDownloads {
    std::mutex mu;
    std::set<std::string> ids;
};

// Holds one registration and releases it when it goes, on every path.
class ActiveDownloadGuard {
public:
    // None when `name` is already registered.
    static std::optional<ActiveDownloadGuard> acquire(ActiveDownloads& set, std::string name);
    ~ActiveDownloadGuard();
    ActiveDownloadGuard(ActiveDownloadGuard&& o) noexcept;
    ActiveDownloadGuard(const ActiveDownloadGuard&) = delete;
    ActiveDownloadGuard& operator=(const ActiveDownloadGuard&) = delete;
    ActiveDownloadGuard& operator=(ActiveDownloadGuard&&) = delete;

private:
    ActiveDownloadGuard(ActiveDownloads& set, std::string name) : set_(&set), name_(std::move(name)) {}
    ActiveDownloads* set_;
    std::string name_;
};

enum class ModelProgressPhase { Weights, CoreMlEncoder, UnpackingEncoder, PreparingNeuralEngine };

// "weights", "coreMlEncoder", "unpackingEncoder" or "preparingNeuralEngine".
std::string_view model_progress_phase_text(ModelProgressPhase phase);

struct DownloadProgress {
    std::optional<std::uint64_t> total_bytes;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint8_t> percent;
    ModelProgressPhase phase = ModelProgressPhase::Weights;

    friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

using ProgressCallback = std::function<void(const DownloadProgress&)>;

struct ProgressSink {
    ProgressCallback callback;
    // Read before each chunk and by the transfer itself; set: the transfer
    // ends with Cancelled and keeps its partial file.
    const std::atomic<bool>* cancel = nullptr;
};

struct ProgressTracker {
    std::uint64_t reported_written = 0;
    std::uint64_t base_bytes = 0;
    std::uint64_t extra_total_bytes = 0;
    std::uint64_t max_downloaded = 0;
    ModelProgressPhase phase = ModelProgressPhase::Weights;
    std::optional<std::uint8_t> last_percent;
};

// The unconditional report of `written` bytes of the current file.
void report_progress(ProgressTracker& tracker, const ProgressCallback& callback, std::uint64_t written,
                     std::optional<std::uint64_t> file_total);
// The per-chunk form: one report per whole percent, or per 8 MiB when the
// length is unknown.
void report_progress_throttled(ProgressTracker& tracker, const ProgressCallback& callback, std::uint64_t written,
                               std::optional<std::uint64_t> file_total);

inline constexpr std::string_view kModelProgressEvent = "ovel://model-progress";

struct ModelProgressEvent {
    std::string model_id;
    ModelProgressPhase phase = ModelProgressPhase::Weights;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;

    nlohmann::ordered_json to_json() const;
};

// Where models come from and how long a transfer may wait. Tests point it
// at their loopback server and shorten the limits.
struct DownloadSettings {
    std::string base_url;  // HTTPS, no trailing "/"; empty: downloads are off
    std::string ca_file;   // empty: the system's certificates
    long connect_timeout_ms = 30000;
    long low_speed_bytes = 1024;
    long low_speed_seconds = 60;

    // The build's endpoint and the default limits.
    static DownloadSettings defaults();
};

// Moves one file to `dest` (the caller's ".part" name): a GET over HTTPS,
// resumed from `resume_from` with a Range header. Answers the bytes the file
// holds. A 206 whose range does not start where asked, or a 416 to a resume,
// deletes `dest`; every other failure leaves it as it is.
std::expected<std::uint64_t, ModelError> fetch_model_file(const HttpClient& client, const DownloadSettings& settings,
                                                          const std::string& url, const std::filesystem::path& dest,
                                                          std::optional<std::uint64_t> resume_from,
                                                          const ProgressSink& sink, ProgressTracker& tracker,
                                                          std::string_view name);

// The program's state as a download sees it: references into the state that
// the composition owns.
struct DownloadServices {
    const std::filesystem::path& models_dir;
    const std::shared_ptr<HttpClient>& http_client;
    ActiveDownloads& active_downloads;
    const DownloadSettings& downloads;
    const std::atomic<bool>& stopping;
};

// Brings the weights of catalogue model `id` into the models directory of
// `state`, reporting progress to `on_progress`. Blocks: run it on the
// blocking pool. The transfer ends early once `state.stopping` is set.
std::expected<void, ModelError> download_model(const DownloadServices& state, std::string_view id,
                                               const ProgressCallback& on_progress);

}  // namespace kesu
