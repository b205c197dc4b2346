#include "platform/utf8.h"
#include "models/manager.h"

#include "platform/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kesu {
namespace {

constexpr std::string_view kLogTarget = "kesu_ovel_lib::models::manager";

constexpr CoreMlEncoderInfo kTinyEncoder{"tiny", "ggml-tiny-encoder.mlmodelc", 15037446};
constexpr CoreMlEncoderInfo kBaseEncoder{"base", "ggml-base-encoder.mlmodelc", 37922638};
constexpr CoreMlEncoderInfo kSmallEncoder{"small", "ggml-small-encoder.mlmodelc", 163083239};
constexpr CoreMlEncoderInfo kMediumEncoder{"medium", "ggml-medium-encoder.mlmodelc", 567829413};
constexpr CoreMlEncoderInfo kTurboEncoder{"large-v3-turbo", "ggml-large-v3-turbo-encoder.mlmodelc", 1173393014};
constexpr CoreMlEncoderInfo kLargeEncoder{"large-v3", "ggml-large-v3-encoder.mlmodelc", 1175711232};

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

// Accepted in the byte order they stand in the file, each magic both ways round.
constexpr std::array<std::string_view, 6> kMagics{"GGUF", "FUGG", "ggml", "lmgg", "ggmf", "fmgg"};

constexpr std::uint64_t kThresholdFloor = 2097152;

std::string io_text(std::error_code ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::error_code errno_code(int err) { return {err, std::system_category()}; }

// One "/" between the two unless the directory already ends with one; an
// empty directory gives the bare name.
std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool is_packaging_junk(std::string_view name) {
    return name == "__MACOSX" || name == ".DS_Store" || name.starts_with("._");
}

// Removes packaging junk anywhere below `dir`, appending each removed path.
// Symbolic links count as non-directories and are never followed.
std::expected<void, std::error_code> walk_models_tree(const std::string& dir, std::vector<std::string>& removed) {
    UniqueDir d(::opendir(dir.c_str()));
    if (!d) return std::unexpected(errno_code(errno));
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(errno_code(errno));
            return {};
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = join_path(dir, name);

        bool is_dir = false;
        if (e->d_type != DT_UNKNOWN) {
            is_dir = e->d_type == DT_DIR;
        } else {
            struct stat st {};
            if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(errno_code(errno));
            is_dir = S_ISDIR(st.st_mode);
        }

        if (is_packaging_junk(name)) {
            if (is_dir) {
                // remove_all does not follow symbolic links inside the tree.
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
                if (ec) return std::unexpected(ec);
            } else if (::unlink(path.c_str()) != 0) {
                return std::unexpected(errno_code(errno));
            }
            removed.push_back(path);
        } else if (is_dir) {
            if (auto r = walk_models_tree(path, removed); !r) return r;
        }
    }
}

// The encoder directories of the catalogue, each once, in table order.
std::vector<std::string> distinct_encoder_dirs(const std::filesystem::path& models_dir) {
    std::vector<std::string> dirs;
    std::unordered_set<std::string_view> seen;
    for (const auto& row : kCatalog) {
        if (!row.core_ml) continue;
        if (!seen.insert(row.core_ml->encoder_name).second) continue;
        dirs.push_back(join_path(models_dir.native(), row.core_ml->encoder_name));
    }
    return dirs;
}

// Only a completely unpacked encoder (one with its "coremldata.bin") is
// cleaned; a directory that cannot be cleaned is logged and left as it is.
std::vector<std::string> clean_models_dir_task(std::vector<std::string> encoder_dirs) {
    auto& lg = log_target(kLogTarget);
    std::vector<std::string> removed_all;
    for (const auto& dir : encoder_dirs) {
        struct stat st {};
        const std::string marker = join_path(dir, "coremldata.bin");
        if (::stat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::vector<std::string> removed;
        if (auto r = walk_models_tree(dir, removed); !r) {
            lg.warn("models: could not clean `{}` ({}); leaving it as it is", lossy_utf8(dir), io_text(r.error()));
            continue;
        }
        removed_all.insert(removed_all.end(), std::make_move_iterator(removed.begin()),
                           std::make_move_iterator(removed.end()));
    }
    return removed_all;
}

void clean_models_dir(const std::filesystem::path& models_dir) {
    auto& lg = log_target(kLogTarget);
    std::vector<std::string> removed;
    try {
        removed = clean_models_dir_task(distinct_encoder_dirs(models_dir));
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
    return std::max(std::uint64_t{size_mb} * 1048576u * 9u / 10u, kThresholdFloor);
}

std::string_view WeightsStatus::list_text() const {
    switch (kind) {
        case Kind::Downloaded: return "downloaded";
        case Kind::Partial: return "partial";
        case Kind::NotDownloaded:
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
    if (fd.get() < 0) return std::unexpected(ModelError::io(errno_code(errno)));

    std::array<char, 8> header{};
    std::size_t got = 0;
    while (got < header.size()) {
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
    if (std::ranges::find(kMagics, magic) != kMagics.end()) return {};
    return std::unexpected(ModelError::validation("missing GGML/GGUF magic number"));
}

std::expected<WeightsStatus, ModelError> weights_status(const std::filesystem::path& models_dir,
                                                        std::string_view id) {
    const auto* row = find_catalog_entry(id);
    if (row == nullptr) return std::unexpected(ModelError::unknown_model(id));
    const std::string path = join_path(models_dir.native(), row->file);

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return WeightsStatus{};
        return std::unexpected(ModelError::io(errno_code(err)));
    }
    const auto len = static_cast<std::uint64_t>(st.st_size);
    if (len == 0) return WeightsStatus{};
    const std::uint64_t threshold = weights_threshold_bytes(row->size_mb);
    if (len < threshold) return WeightsStatus{WeightsStatus::Kind::Partial, len, row->size_bytes()};
    // A file that cannot be opened or read here is as bad as a wrong header.
    if (validate_model_magic(path)) return WeightsStatus{WeightsStatus::Kind::Downloaded, 0, 0};
    return WeightsStatus{WeightsStatus::Kind::CompleteSizedInvalid, len, threshold};
}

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
        entry.remaining_download_mb = weights->kind == WeightsStatus::Kind::Downloaded ? 0 : row.size_mb;
        if (*encoder == EncoderStatus::Missing) entry.remaining_download_mb += encoder_mb;
        entry.status = *weights;
        entry.core_ml_encoder = *encoder;
        list.push_back(entry.to_json());
    }
    return list;
}

}  // namespace kesu
