/*
 * Downloads the weights of a catalogue model over HTTPS and turns them into a usable file.
 * download_model calls run_download, which registers the id, decides whether to keep, resume or
 * restart, and hands the transfer to fetch_model_file. There a FileTransfer receives the response
 * head and then the chunks, writes them to the ".part" file and reports through a ProgressTracker.
 * Only a file that is long enough and passes validate_model_magic is renamed to its final name, so
 * the order transfer, sync, check, rename matters. Cancellation and broken connections leave the
 * partial file for the next attempt.
 */
#include "models/download.h"

#include "models/posix.h"
#include "platform/dirs.h"
#include "platform/http.h"
#include "models/log.h"
#include "platform/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#ifndef KESU_MODEL_BASE_URL
#define KESU_MODEL_BASE_URL ""
#endif

namespace kesu {
namespace {

using models_posix::errno_code;
using models_posix::UniqueFd;
using models_detail::models_log;

constexpr std::uint64_t kUnknownLengthStep = 8388608;

// Needs a total other than zero; both reports check that before calling. Capping at the total
// keeps the result within 0 to 100, and the 128-bit product cannot overflow. The division rounds
// down: 999 of 1000 bytes give 99, so 100 appears only when everything is counted.
std::uint8_t percent_of(std::uint64_t total, std::uint64_t downloaded) {
    const auto done = static_cast<unsigned __int128>(std::min(total, downloaded));
    return static_cast<std::uint8_t>(done * 100 / total);
}

// The first byte of a "bytes A-B/T" value; none for any other form.
std::optional<std::uint64_t> content_range_start(std::string_view v) {
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    std::uint64_t start = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc() || p == v.data() || p == v.data() + v.size() || *p != '-') return std::nullopt;
    return start;
}

// Removes a partial file the server made useless; a failure is only logged,
// as the answer already says what went wrong.
void discard_partial(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        models_log().warn("models: could not remove `{}`: {}", lossy_utf8(path.native()),
                  ModelError::io(errno_code(errno)).display());
}

// One write may take only part of the data, so the loop drops what was accepted and goes on with
// the rest. A call interrupted by a signal is repeated. After an error, some of the data may
// already be in the file.
std::expected<void, ModelError> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ModelError::io(errno_code(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// One transfer's state between the client's callbacks.
struct FileTransfer {
    const std::filesystem::path& dest;
    std::optional<std::uint64_t> resume_from;
    const ProgressSink& sink;
    ProgressTracker& tracker;
    UniqueFd fd;
    std::uint64_t written = 0;
    std::optional<std::uint64_t> file_total;
    std::optional<ModelError> error;
    bool cancelled = false;

    bool on_head(const HttpResponseHead& head) {
        if (!head.success()) return false;
        const std::uint64_t asked = resume_from.value_or(0);
        if (head.status == 206) {
            const auto start = head.content_range ? content_range_start(*head.content_range) : std::nullopt;
            // An empty optional differs from every number, so a 206 without a readable range is
            // refused too. Appending at the wrong place would corrupt the file: if 500 was asked
            // and the server starts at 400, 100 bytes would be in it twice.
            if (start != asked) {
                discard_partial(dest);
                error = ModelError::http(
                    fmt::format("server sent a range that does not start at byte {} (Content-Range `{}`) — partial "
                                "discarded",
                                asked, head.content_range.value_or("")));
                return false;
            }
        }
        // A server may ignore the Range header and answer 200 with the whole file. Then the old
        // partial is truncated and counting restarts at 0.
        const bool append = head.status == 206 && resume_from;
        // The append case leaves out O_CREAT: if the partial has vanished, the open fails instead
        // of starting a file without its beginning. O_NOFOLLOW refuses a symbolic link under the
        // ".part" name.
        const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_CREAT | O_TRUNC);
        fd = UniqueFd(::open(dest.c_str(), flags, 0600));
        if (!fd) {
            error = ModelError::io(errno_code(errno));
            return false;
        }
        written = append ? asked : 0;
        // For a resumed answer the Content-Length covers only the remainder: 300 bytes held plus
        // 700 announced make a file of 1000.
        if (head.content_length) file_total = *head.content_length + written;
        report_progress(tracker, sink.callback, written, file_total);
        return true;
    }

    bool on_chunk(std::string_view chunk) {
        // Checked before the write, so `written` still matches the bytes in the file when the
        // transfer stops.
        if (sink.cancel && sink.cancel->load()) {
            cancelled = true;
            return false;
        }
        if (auto w = write_all(fd.get(), chunk); !w) {
            error = std::move(w.error());
            return false;
        }
        written += chunk.size();
        report_progress_throttled(tracker, sink.callback, written, file_total);
        return true;
    }
};

}  // namespace

std::optional<ActiveDownloadGuard> ActiveDownloadGuard::acquire(ActiveDownloads& set, std::string name) {
    std::lock_guard lk(set.mu);
    // The insert both tests and registers under one lock, so of two threads asking for the same
    // name just one gets a guard.
    if (!set.ids.insert(name).second) return std::nullopt;
    return ActiveDownloadGuard(set, std::move(name));
}

ActiveDownloadGuard::~ActiveDownloadGuard() {
    // A guard that was moved from holds no set and must not release the name its successor still
    // holds.
    if (!set_) return;
    std::lock_guard lk(set_->mu);
    set_->ids.erase(name_);
}

ActiveDownloadGuard::ActiveDownloadGuard(ActiveDownloadGuard&& o) noexcept
    : set_(std::exchange(o.set_, nullptr)), name_(std::move(o.name_)) {}

std::string_view model_progress_phase_text(ModelProgressPhase phase) {
    switch (phase) {
        case ModelProgressPhase::Weights: return "weights";
        case ModelProgressPhase::CoreMlEncoder: return "coreMlEncoder";
        case ModelProgressPhase::UnpackingEncoder: return "unpackingEncoder";
        case ModelProgressPhase::PreparingNeuralEngine: return "preparingNeuralEngine";
    }
    return "weights";
}

namespace {

// Steps 1-2 of both reports: the bytes counted as done (never decreasing) and
// the grand total when the file's length is known.
struct Counted {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
};

// base_bytes enters both figures, extra_total_bytes only the total: with base 100, extra 50 and
// 200 written of 1000, the result is 300 of 1150. If a later call brings a smaller `written`, the
// earlier maximum stands.
Counted count(ProgressTracker& tracker, std::uint64_t written, std::optional<std::uint64_t> file_total) {
    tracker.max_downloaded = std::max(tracker.base_bytes + written, tracker.max_downloaded);
    std::optional<std::uint64_t> total;
    if (file_total) total = tracker.base_bytes + *file_total + tracker.extra_total_bytes;
    return {tracker.max_downloaded, total};
}

}  // namespace

void report_progress(ProgressTracker& tracker, const ProgressCallback& callback, std::uint64_t written,
                     std::optional<std::uint64_t> file_total) {
    if (!callback) return;
    const auto [downloaded, total] = count(tracker, written, file_total);
    std::optional<std::uint8_t> percent;
    if (total && *total != 0) percent = percent_of(*total, downloaded);
    tracker.last_percent = percent;
    tracker.reported_written = written;
    callback(DownloadProgress{total, downloaded, percent, tracker.phase});
}

void report_progress_throttled(ProgressTracker& tracker, const ProgressCallback& callback, std::uint64_t written,
                               std::optional<std::uint64_t> file_total) {
    if (!callback) return;
    const auto [downloaded, total] = count(tracker, written, file_total);
    if (total && *total != 0) {
        const std::uint8_t percent = percent_of(*total, downloaded);
        // An empty last_percent equals no number, so the first known percentage is reported. After
        // that, chunks within the same percent are silent.
        if (tracker.last_percent == percent) return;
        tracker.last_percent = percent;
        tracker.reported_written = written;
        callback(DownloadProgress{total, downloaded, percent, tracker.phase});
        return;
    }
    // The guard against a smaller `written` keeps the unsigned subtraction from wrapping to a huge
    // number.
    const std::uint64_t since = written > tracker.reported_written ? written - tracker.reported_written : 0;
    if (since < kUnknownLengthStep) return;
    tracker.reported_written = written;
    tracker.last_percent.reset();
    callback(DownloadProgress{total, downloaded, std::nullopt, tracker.phase});
}

nlohmann::ordered_json ModelProgressEvent::to_json() const {
    nlohmann::ordered_json j;
    j["modelId"] = model_id;
    j["phase"] = model_progress_phase_text(phase);
    j["downloadedBytes"] = downloaded_bytes;
    j["totalBytes"] = total_bytes ? nlohmann::ordered_json(*total_bytes) : nlohmann::ordered_json();
    return j;
}

DownloadSettings DownloadSettings::defaults() {
    DownloadSettings s;
    s.base_url = KESU_MODEL_BASE_URL;
    return s;
}

std::expected<std::uint64_t, ModelError> fetch_model_file(const HttpClient& client, const DownloadSettings& settings,
                                                          const std::string& url, const std::filesystem::path& dest,
                                                          std::optional<std::uint64_t> resume_from,
                                                          const ProgressSink& sink, ProgressTracker& tracker,
                                                          std::string_view name) {
    if (resume_from)
        models_log().info("models: resuming `{}` at byte {}", name, *resume_from);
    else
        models_log().info("models: downloading `{}`", name);

    HttpRequest req;
    req.url = url;
    req.range_from = resume_from;
    // Redirects are followed (the endpoint sends files on to a content host),
    // but never off HTTPS.
    req.protocols = "https";
    req.redirect_protocols = "https";
    req.ca_file = settings.ca_file;
    req.connect_timeout_ms = settings.connect_timeout_ms;
    req.low_speed_bytes = settings.low_speed_bytes;
    req.low_speed_seconds = settings.low_speed_seconds;
    req.stop = sink.cancel;

    FileTransfer t{dest, resume_from, sink, tracker, {}, 0, std::nullopt, std::nullopt, false};
    auto result = client.get(
        req, [&](const HttpResponseHead& h) { return t.on_head(h); },
        [&](std::string_view chunk) { return t.on_chunk(chunk); });

    auto cancelled = [&] {
        models_log().info("models: download of `{}` cancelled at {} bytes (partial kept)", name, t.written);
        return std::unexpected(ModelError::cancelled());
    };
    // The transfer's own error comes first, because it names the file or range problem, while
    // `result` tells only how the client ended.
    if (t.error) return std::unexpected(std::move(*t.error));
    if (t.cancelled || (!result && result.error().stopped())) return cancelled();
    if (!result) return std::unexpected(ModelError::http(result.error().text));
    if (!result->success()) {
        // Asking again for the same range would get the same answer forever.
        if (result->status == 416 && resume_from) discard_partial(dest);
        return std::unexpected(ModelError::http_status(static_cast<std::uint16_t>(result->status)));
    }
    if (!t.fd) return std::unexpected(ModelError::io("the response ended before its body"));
    // Sync and close both come before success is returned, since a write error may surface only
    // there. The caller renames the file next, and the new name should not point to data that is
    // not on disk yet.
    if (::fsync(t.fd.get()) != 0) return std::unexpected(ModelError::io(errno_code(errno)));
    if (const int err = t.fd.close(); err != 0) return std::unexpected(ModelError::io(errno_code(err)));
    return t.written;
}

namespace {

std::expected<void, ModelError> run_download(const DownloadServices& state, std::string_view id,
                                             const ProgressCallback& on_progress) {
    const ModelCatalogEntry* row = find_catalog_entry(id);
    if (row == nullptr) return std::unexpected(ModelError::unknown_model(id));
    const DownloadSettings settings = state.downloads;
    if (settings.base_url.empty())
        return std::unexpected(
            ModelError::http("model downloads are not configured in this build (no download endpoint)"));
    if (!state.http_client) return std::unexpected(ModelError::http("no HTTP client"));

    // Taken before anything on disk is touched and held until this function returns, so a second
    // download of the same id cannot write into the same ".part" file.
    auto guard = ActiveDownloadGuard::acquire(state.active_downloads, std::string(id));
    if (!guard) return std::unexpected(ModelError::already_downloading(id));
    const ProgressSink sink{on_progress, &state.stopping};

    if (auto made = create_private_dirs_checked(state.models_dir); !made)
        return std::unexpected(ModelError::io(made.error()));
    const std::filesystem::path final_path = state.models_dir / row->file;
    std::filesystem::path part_path = final_path;
    part_path += ".part";
    const std::uint64_t threshold = weights_threshold_bytes(row->size_mb);

    struct stat st {};
    std::uint64_t final_len = 0;
    if (::stat(final_path.c_str(), &st) == 0)
        final_len = static_cast<std::uint64_t>(st.st_size);
    else if (errno != ENOENT)
        return std::unexpected(ModelError::io(errno_code(errno)));

    // Where to start: a complete, valid file is kept; otherwise a partial
    // file resumes (a short one under the final name is moved to ".part"
    // first); otherwise the transfer starts over and replaces whatever the
    // final name holds.
    if (final_len >= threshold) {
        if (validate_model_magic(final_path)) {
            models_log().info("models: `{}` weights already complete, skipping download", id);
            discard_partial(part_path);
            ProgressTracker done;
            report_progress(done, sink.callback, final_len, final_len);
            return {};
        }
        models_log().warn("models: `{}` is complete-sized but fails magic validation — restarting download", id);
    }
    std::uint64_t part_len = 0;
    // lstat looks at the ".part" name itself, in line with the O_NOFOLLOW open; the final name
    // above may be a link and is followed.
    if (::lstat(part_path.c_str(), &st) == 0)
        part_len = static_cast<std::uint64_t>(st.st_size);
    else if (errno != ENOENT)
        return std::unexpected(ModelError::io(errno_code(errno)));
    // A non-empty partial wins over a short final file, which is then left for the closing rename
    // to replace. An empty ".part" does not block the move, as rename overwrites it.
    if (part_len == 0 && final_len > 0 && final_len < threshold) {
        if (::rename(final_path.c_str(), part_path.c_str()) != 0)
            return std::unexpected(ModelError::io(errno_code(errno)));
        part_len = final_len;
    }
    std::optional<std::uint64_t> resume_from;
    if (part_len > 0) resume_from = part_len;

    ProgressTracker tracker;
    const std::string url = fmt::format("{}/{}", settings.base_url, row->file);
    auto written = fetch_model_file(*state.http_client, settings, url, part_path, resume_from, sink, tracker, id);
    if (!written) return std::unexpected(std::move(written.error()));

    if (::stat(part_path.c_str(), &st) != 0) return std::unexpected(ModelError::io(errno_code(errno)));
    const auto on_disk = static_cast<std::uint64_t>(st.st_size);
    // Too short although the transfer succeeded, so resuming would not help; removing the partial
    // makes the next attempt start at byte 0.
    if (on_disk < threshold) {
        discard_partial(part_path);
        return std::unexpected(ModelError::validation(fmt::format(
            "downloaded {} bytes, expected about {} — discarded; the next download starts over", on_disk,
            row->size_bytes())));
    }
    if (auto valid = validate_model_magic(part_path); !valid) {
        discard_partial(part_path);
        return std::unexpected(std::move(valid.error()));
    }
    // Both names are in the same directory, so the rename replaces the final file in one step:
    // readers find either the old file or the complete new one.
    if (::rename(part_path.c_str(), final_path.c_str()) != 0) return std::unexpected(ModelError::io(errno_code(errno)));
    // The rename itself must survive a crash before the model counts as there.
    if (UniqueFd dir(::open(state.models_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());

    // The written length serves as the total, so this last report says 100 percent even if the
    // server never gave a length.
    report_progress(tracker, sink.callback, *written, *written);
    models_log().info("models: `{}` download complete ({} bytes)", id, on_disk);
    return {};
}

}  // namespace

std::expected<void, ModelError> download_model(const DownloadServices& state, std::string_view id,
                                               const ProgressCallback& on_progress) {
    // All failures of run_download pass through here, so each is logged once and its early returns
    // need no logging of their own.
    auto done = run_download(state, id, on_progress);
    // The window says only "Download failed"; the reason is kept here. A
    // cancellation is no failure and is logged where it happens.
    if (!done && done.error().kind != ModelError::Kind::Cancelled)
        models_log().warn("models: download of `{}` failed: {}", id, done.error().display());
    return done;
}

}  // namespace kesu
