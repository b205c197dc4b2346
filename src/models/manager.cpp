/*
 * Answers which speech models exist and in what state their files are on disk. One constant table,
 * kCatalog, feeds the lookups: find_catalog_entry turns an id into a row, whose file name and size
 * let weights_status decide between downloaded, partial, invalid and absent. list_models first
 * removes packaging junk from unpacked encoder directories, then turns the status of each row into
 * JSON. The deleting code works through directory descriptors and passes its errors up to
 * clean_models_dir_task, which logs them, so a failed cleaning does not stop the listing. Nothing
 * is cached; each call looks at the disk again.
 */
#include "platform/utf8.h"
#include "models/manager.h"

#include "models/model_file.h"
#include "models/posix.h"
#include "models/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kesu {
namespace {

using models_posix::errno_code;
using models_posix::UniqueFd;
using models_detail::models_log;

// Full and quantized rows of one size share an encoder: "tiny" and "tiny-q5_1" both refer to
// kTinyEncoder. Code that walks the encoders by way of the rows must therefore expect duplicates.
constexpr CoreMlEncoderInfo kTinyEncoder{"tiny", "ggml-tiny-encoder.mlmodelc", 15037446};
constexpr CoreMlEncoderInfo kBaseEncoder{"base", "ggml-base-encoder.mlmodelc", 37922638};
constexpr CoreMlEncoderInfo kSmallEncoder{"small", "ggml-small-encoder.mlmodelc", 163083239};
constexpr CoreMlEncoderInfo kMediumEncoder{"medium", "ggml-medium-encoder.mlmodelc", 567829413};
constexpr CoreMlEncoderInfo kTurboEncoder{"large-v3-turbo", "ggml-large-v3-turbo-encoder.mlmodelc", 1173393014};
constexpr CoreMlEncoderInfo kLargeEncoder{"large-v3", "ggml-large-v3-encoder.mlmodelc", 1175711232};

// Row order is the order of the listing, and ids must be unique because find_catalog_entry stops
// at the first match. The last number of a row is its size in MiB, from which
// weights_threshold_bytes derives the smallest acceptable file. The count is part of the type: a
// row too many does not compile, while one too few would leave an empty row at the end.
constexpr std::array<ModelCatalogEntry, 12> kCatalog{{
    {"tiny", "ggml-tiny.bin", "Decent", "Very Fast", "Fastest processing, good for real-time use", kTinyEncoder, 74},
    {"base", "ggml-base.bin", "Good", "Fast", "Good balance of speed and accuracy", kBaseEncoder, 142},
    {"small", "ggml-small.bin", "Good", "Medium", "Better accuracy, moderate speed", kSmallEncoder, 466},
    {"medium", "ggml-medium.bin", "High", "Slow", "High accuracy for professional use", kMediumEncoder, 1463},
    {"large-v3-turbo", "ggml-large-v3-turbo.bin", "High", "Medium", "Best accuracy with improved speed",
     kTurboEncoder, 1549},
    {"large-v3", "ggml-large-v3.bin", "High", "Slow", "Most accurate, latest large model", kLargeEncoder, 2951},
    {"tiny-q5_1", "ggml-tiny-q5_1.bin", "Decent", "Very Fast", "Quantized tiny model, fastest processing",
     kTinyEncoder, 31},
    {"base-q5_1", "ggml-base-q5_1.bin", "Good", "Fast", "Quantized base model, good speed/accuracy balance",
     kBaseEncoder, 57},
    {"small-q5_1", "ggml-small-q5_1.bin", "Good", "Fast", "Quantized small model, faster than the f16 version",
     kSmallEncoder, 181},
    {"medium-q5_0", "ggml-medium-q5_0.bin", "High", "Medium", "Quantized medium model, professional quality",
     kMediumEncoder, 514},
    {"large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin", "High", "Medium",
     "Quantized large-turbo model, best balance", kTurboEncoder, 547},
    {"large-v3-q5_0", "ggml-large-v3-q5_0.bin", "High", "Slow", "Quantized large model, high accuracy",
     kLargeEncoder, 1031},
}};

constexpr std::uint64_t kThresholdFloor = 2097152;

std::string io_text(std::error_code ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// One "/" between the two unless the directory already ends with one; an
// empty directory gives the bare name.
std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

struct DirCloser {
    // closedir also closes the descriptor below the stream, so a number taken with dirfd is valid
    // only while its UniqueDir lives.
    void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// These are names macOS leaves in archives. The prefix test is on "._", so "._model.mil" is junk
// but "_model" is not.
bool is_packaging_junk(std::string_view name) {
    return name == "__MACOSX" || name == ".DS_Store" || name.starts_with("._");
}

// Opens `name` below `parent` as a directory, never through a symbolic link;
// the stream owns the descriptor.
std::expected<UniqueDir, std::error_code> open_dir_at(int parent, const char* name) {
    // O_NOFOLLOW and O_DIRECTORY make the kernel refuse a link or a plain file in the same step as
    // the open, so nothing can be swapped between a check and its use.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    UniqueDir d(::fdopendir(fd));
    if (!d) {
        // close may change errno, so the reason for the fdopendir failure is kept first. The
        // descriptor is still ours here, as no stream took it over.
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_code(err));
    }
    return d;
}

// Calls `fn(name, is_dir)` for each entry of `d` but "." and ".."; a symbolic
// link counts as a non-directory.
template <class F>
std::expected<void, std::error_code> for_each_entry(DIR* d, F&& fn) {
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, and a
        // successful call does not reset it.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(errno_code(errno));
            return {};
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = false;
        if (e->d_type != DT_UNKNOWN) {
            is_dir = e->d_type == DT_DIR;
        } else {
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(errno_code(errno));
            is_dir = S_ISDIR(st.st_mode);
        }
        // The first error from `fn` ends the loop. The name belongs to the stream and lasts until
        // its next readdir, so `fn` must copy what it keeps.
        if (auto r = fn(e->d_name, is_dir); !r) return r;
    }
}

// Deletes `name` below `parent` and everything in it, through descriptors only.
std::expected<void, std::error_code> remove_tree_at(int parent, const char* name) {
    // The directory has to be empty before it can be removed, so its entries go first, depth
    // first; each level keeps one descriptor open. A symbolic link is unlinked itself, its target
    // stays. If an entry fails, the rest is left in place.
    auto d = open_dir_at(parent, name);
    if (!d) return std::unexpected(d.error());
    const int fd = ::dirfd(d->get());
    auto emptied = for_each_entry(d->get(), [fd](const char* entry, bool is_dir) -> std::expected<void, std::error_code> {
        if (is_dir) return remove_tree_at(fd, entry);
        if (::unlinkat(fd, entry, 0) != 0) return std::unexpected(errno_code(errno));
        return {};
    });
    if (!emptied) return emptied;
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return std::unexpected(errno_code(errno));
    return {};
}

// Removes packaging junk anywhere below the open directory `d` (shown as
// `dir` in the list of removed paths). Nothing is resolved by path again and
// symbolic links are never followed.
std::expected<void, std::error_code> walk_models_tree(DIR* d, const std::string& dir, std::vector<std::string>& removed) {
    const int fd = ::dirfd(d);
    return for_each_entry(d, [&](const char* entry, bool is_dir) -> std::expected<void, std::error_code> {
        const std::string_view name = entry;
        // Junk is removed whole and listed once under its top name: for a "__MACOSX" directory
        // with ten files the list gains one path. Only other directories are searched further.
        if (is_packaging_junk(name)) {
            if (is_dir) {
                if (auto r = remove_tree_at(fd, entry); !r) return r;
            } else if (::unlinkat(fd, entry, 0) != 0) {
                return std::unexpected(errno_code(errno));
            }
            removed.push_back(join_path(dir, name));
            return {};
        }
        if (!is_dir) return {};
        auto sub = open_dir_at(fd, entry);
        if (!sub) return std::unexpected(sub.error());
        return walk_models_tree(sub->get(), join_path(dir, name), removed);
    });
}

// The encoder directories of the catalogue, each once, in table order.
std::vector<std::string_view> distinct_encoder_names() {
    std::vector<std::string_view> names;
    std::unordered_set<std::string_view> seen;
    for (const auto& row : kCatalog) {
        if (!row.core_ml) continue;
        // Keyed by the directory name, so the twelve rows yield six names. The views refer to
        // string literals and stay valid for the whole run.
        if (seen.insert(row.core_ml->encoder_name).second) names.push_back(row.core_ml->encoder_name);
    }
    return names;
}

// Only a completely unpacked encoder (one with its "coremldata.bin") is
// cleaned; one that is a symbolic link is skipped, and one that cannot be
// cleaned is logged and left as it is. The models directory itself may be a
// link: that is the user's choice.
std::vector<std::string> clean_models_dir_task(const std::filesystem::path& models_dir) {
    auto& lg = models_log();
    std::vector<std::string> removed_all;
    UniqueFd root(::open(models_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be opened, for example because nothing was downloaded yet, gives an
    // empty result rather than an error.
    if (!root) return removed_all;
    for (const auto name : distinct_encoder_names()) {
        const std::string name_z(name);
        auto d = open_dir_at(root.get(), name_z.c_str());
        if (!d) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d->get()), "coremldata.bin", &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string dir = join_path(models_dir.native(), name);
        std::vector<std::string> removed;
        auto r = walk_models_tree(d->get(), dir, removed);
        if (!r) {
            lg.warn("models: could not clean `{}` ({}); leaving it as it is", lossy_utf8(dir), io_text(r.error()));
            continue;
        }
        removed_all.insert(removed_all.end(), std::make_move_iterator(removed.begin()),
                           std::make_move_iterator(removed.end()));
    }
    return removed_all;
}

// Best effort: a failed walk of one encoder is logged inside the task, and a standard exception
// ends in a warning here, so list_models can go on to build its list.
void clean_models_dir(const std::filesystem::path& models_dir) {
    auto& lg = models_log();
    std::vector<std::string> removed;
    try {
        removed = clean_models_dir_task(models_dir);
    } catch (const std::exception& e) {
        lg.warn("models: encoder repair task failed: {}", e.what());
        return;
    }
    if (removed.empty() || !lg.should_log(spdlog::level::info)) return;
    std::string paths;
    for (const auto& p : removed) {
        if (!paths.empty()) paths += ", ";
        paths += lossy_utf8(p);
    }
    lg.info("models: removed {} packaging-junk entr{} left by an earlier build ({})", removed.size(),
            removed.size() == 1 ? "y" : "ies", paths);
}

}  // namespace

// What `text` holds depends on the kind: the model id for the first two, a complete message for
// Http and Io, the detail after a prefix for Validation and CoreMl. `status` matters only for
// HttpStatus.
std::string ModelError::display() const {
    switch (kind) {
        case Kind::UnknownModel: return fmt::format("unknown model `{}` — not in the ggml catalog", text);
        case Kind::AlreadyDownloading: return fmt::format("download already in progress for model `{}`", text);
        case Kind::Cancelled: return "download cancelled — partial file kept for resume";
        case Kind::HttpStatus: return fmt::format("download failed with HTTP status {}", status);
        case Kind::Validation: return fmt::format("model file failed validation: {}", text);
        case Kind::CoreMl: return fmt::format("Core ML encoder unavailable: {}", text);
        case Kind::Http: return text;
        case Kind::Io: return text;
    }
    return text;
}

std::string display_model_error(const ModelError& e) { return e.display(); }

ModelError ModelError::unknown_model(std::string_view id) { return {Kind::UnknownModel, std::string(id), 0}; }
ModelError ModelError::already_downloading(std::string_view name) {
    return {Kind::AlreadyDownloading, std::string(name), 0};
}
ModelError ModelError::cancelled() { return {Kind::Cancelled, {}, 0}; }
ModelError ModelError::http_status(std::uint16_t status) { return {Kind::HttpStatus, {}, status}; }
ModelError ModelError::validation(std::string message) { return {Kind::Validation, std::move(message), 0}; }
ModelError ModelError::core_ml(std::string message) { return {Kind::CoreMl, std::move(message), 0}; }
ModelError ModelError::http(std::string client_error) { return {Kind::Http, std::move(client_error), 0}; }
ModelError ModelError::io(std::error_code ec) { return {Kind::Io, io_text(ec), 0}; }
ModelError ModelError::io(std::string text) { return {Kind::Io, std::move(text), 0}; }

std::span<const ModelCatalogEntry> model_catalog() { return kCatalog; }

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// freed. Null means an unknown id; callers turn that into unknown_model or an empty result.
const ModelCatalogEntry* find_catalog_entry(std::string_view id) {
    // string_view equality compares lengths first, so only same-length ids are compared.
    for (const auto& row : kCatalog)
        if (row.id == id) return &row;
    return nullptr;
}

std::optional<std::string> model_file_path(const std::filesystem::path& models_dir, std::string_view id) {
    const auto* row = find_catalog_entry(id);
    if (row == nullptr) return std::nullopt;
    return lossy_utf8(join_path(models_dir.native(), row->file));
}

std::uint64_t weights_threshold_bytes(std::uint32_t size_mb) {
    // Nine tenths of the catalogue size, rounded down: 74 MiB are 77594624 bytes, which gives
    // 69835161. Widening size_mb first keeps the product in 64 bits, where even the largest 32-bit
    // size does not overflow.
    return std::max(std::uint64_t{size_mb} * 1048576u * 9u / 10u, kThresholdFloor);
}

std::string_view WeightsStatus::list_text() const {
    switch (kind) {
        case Kind::Downloaded: return "downloaded";
        case Kind::Partial: return "partial";
        case Kind::NotDownloaded:
        // A file of full size that fails the check is shown as not downloaded, which fits
        // run_download: it does not keep such a file either.
        case Kind::CompleteSizedInvalid: return "notDownloaded";
    }
    return "notDownloaded";
}

std::string_view encoder_status_text(EncoderStatus s) {
    switch (s) {
        case EncoderStatus::NotApplicable: return "notApplicable";
        case EncoderStatus::Missing: return "missing";
        case EncoderStatus::Present: return "present";
    }
    return "notApplicable";
}

std::expected<void, ModelError> validate_model_magic(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Failing to open is an Io error, while every failure after this is a Validation error.
    // weights_status treats both alike, but run_download passes the error on.
    if (fd.get() < 0) return std::unexpected(ModelError::io(errno_code(errno)));

    std::array<char, 8> header{};
    std::size_t got = 0;
    while (got < header.size()) {
        // A read may return fewer bytes than asked for, so it repeats until the header is full.
        // The file needs all 8 bytes although only the first 4 are compared; a 5-byte file ends in
        // "early eof".
        const ssize_t n = ::read(fd.get(), header.data() + got, header.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                ModelError::validation(fmt::format("header unreadable: {}", io_text(errno_code(errno)))));
        }
        if (n == 0) return std::unexpected(ModelError::validation("header unreadable: early eof"));
        got += static_cast<std::size_t>(n);
    }
    const std::string_view magic(header.data(), 4);
    if (magic != kWhisperModelMagic)
        return std::unexpected(ModelError::validation("missing GGML/GGUF magic number"));
    // A file the speech engine would refuse is no usable model, whatever its first bytes say.
    if (auto sound = check_whisper_model_file(path); !sound)
        return std::unexpected(ModelError::validation(fmt::format("the speech engine cannot load it: {}", sound.error())));
    return {};
}

std::expected<WeightsStatus, ModelError> weights_status(const std::filesystem::path& models_dir,
                                                        std::string_view id) {
    const auto* row = find_catalog_entry(id);
    if (row == nullptr) return std::unexpected(ModelError::unknown_model(id));
    const std::string path = join_path(models_dir.native(), row->file);

    // Without a final file, a download's ".part" shows how far it got.
    auto partial = [&]() -> std::expected<WeightsStatus, ModelError> {
        struct stat st {};
        // lstat and the regular-file test mean that a link or a directory under the ".part" name
        // does not count as progress.
        if (::lstat((path + ".part").c_str(), &st) != 0) {
            if (errno == ENOENT) return WeightsStatus{};
            return std::unexpected(ModelError::io(errno_code(errno)));
        }
        if (!S_ISREG(st.st_mode) || st.st_size == 0) return WeightsStatus{};
        return WeightsStatus{WeightsStatus::Kind::Partial, static_cast<std::uint64_t>(st.st_size), row->size_bytes()};
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return partial();
        return std::unexpected(ModelError::io(errno_code(err)));
    }
    const auto len = static_cast<std::uint64_t>(st.st_size);
    // An empty final file is treated like a missing one, as in run_download, so a ".part" beside
    // it still counts.
    if (len == 0) return partial();
    const std::uint64_t threshold = weights_threshold_bytes(row->size_mb);
    // For "tiny" the limit is 69835161: a file of 50000000 bytes is partial, one of 70000000 goes
    // on to the header check. run_download can resume such a short file after moving it to
    // ".part".
    if (len < threshold) return WeightsStatus{WeightsStatus::Kind::Partial, len, row->size_bytes()};
    // A file that cannot be opened or read here is as bad as a wrong header.
    if (validate_model_magic(path)) return WeightsStatus{WeightsStatus::Kind::Downloaded, 0, 0};
    return WeightsStatus{WeightsStatus::Kind::CompleteSizedInvalid, len, threshold};
}

// Only the id is checked; for a known model the answer is the same whatever lies on disk.
std::expected<EncoderStatus, ModelError> encoder_status(const std::filesystem::path&, std::string_view id) {
    if (find_catalog_entry(id) == nullptr) return std::unexpected(ModelError::unknown_model(id));
    return EncoderStatus::NotApplicable;
}

nlohmann::ordered_json ModelListEntry::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["displayName"] = display_name;
    j["sizeMb"] = size_mb;
    j["encoderSizeMb"] = encoder_size_mb ? nlohmann::ordered_json(*encoder_size_mb) : nlohmann::ordered_json();
    j["totalDownloadMb"] = total_download_mb;
    j["remainingDownloadMb"] = remaining_download_mb;
    j["status"] = status.list_text();
    j["coreMlEncoder"] = encoder_status_text(core_ml_encoder);
    return j;
}

std::expected<nlohmann::ordered_json, ModelError> list_models(const std::filesystem::path& models_dir,
                                                              const std::set<std::string>&) {
    clean_models_dir(models_dir);

    // Core ML never applies on Linux, so no row carries an encoder size.
    constexpr bool core_ml_applies = false;

    auto list = nlohmann::ordered_json::array();
    for (const auto& row : kCatalog) {
        auto weights = weights_status(models_dir, row.id);
        // An error in one row gives up the whole list; no partial list is returned. A file that is
        // only invalid is no error here, just a status.
        if (!weights) return std::unexpected(std::move(weights.error()));
        auto encoder = encoder_status(models_dir, row.id);
        if (!encoder) return std::unexpected(std::move(encoder.error()));

        ModelListEntry entry;
        entry.id = row.id;
        entry.display_name = row.id;
        entry.size_mb = row.size_mb;
        if (core_ml_applies && row.core_ml)
            entry.encoder_size_mb = static_cast<std::uint32_t>((row.core_ml->archive_bytes + 524288) >> 20);
        const std::uint32_t encoder_mb = entry.encoder_size_mb.value_or(0);
        entry.total_download_mb = row.size_mb + encoder_mb;
        // All or nothing: a partial file still counts with its full size, so "tiny" shows 74 until
        // it is downloaded and then 0.
        entry.remaining_download_mb = weights->kind == WeightsStatus::Kind::Downloaded ? 0 : row.size_mb;
        if (*encoder == EncoderStatus::Missing) entry.remaining_download_mb += encoder_mb;
        entry.status = *weights;
        entry.core_ml_encoder = *encoder;
        list.push_back(entry.to_json());
    }
    return list;
}


}  // namespace kesu
