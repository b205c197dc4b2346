#pragma once
// The Whisper model catalogue and what the models directory holds of it: the
// twelve known models, their weights files' state on disk and the model list
// the setup form shows. Every answer comes from the file system at the moment
// of the call; all calls block and belong on the blocking pool.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kesu {

// Every failure of the model operations; display() is the message the model
// commands answer.
struct ModelError {
    enum class Kind {
        UnknownModel,        // text: the requested id
        AlreadyDownloading,  // text: the id or encoder name
        Cancelled,
        HttpStatus,          // status
        Validation,          // text: the message
        CoreMl,              // text: the message
        Http,                // text: the HTTP client's error text
        Io,                  // text: the I/O error's display text
    };

    Kind kind = Kind::Io;
    std::string text;
    std::uint16_t status = 0;

    std::string display() const;

    static ModelError unknown_model(std::string_view id);
    static ModelError already_downloading(std::string_view name);
    static ModelError cancelled();
    static ModelError http_status(std::uint16_t status);
    static ModelError validation(std::string message);
    static ModelError core_ml(std::string message);
    static ModelError http(std::string client_error);
    // An operating-system error, shown as "<description> (os error <n>)".
    static ModelError io(std::error_code ec);
    // An I/O error without an OS code, e.g. "background task failed".
    static ModelError io(std::string text);
};

std::string display_model_error(const ModelError& e);

struct CoreMlEncoderInfo {
    std::string_view family;
    std::string_view encoder_name;
    std::uint64_t archive_bytes = 0;
};

struct ModelCatalogEntry {
    std::string_view id;
    std::string_view file;
    std::string_view accuracy;
    std::string_view speed;
    std::string_view description;
    std::optional<CoreMlEncoderInfo> core_ml;
    std::uint32_t size_mb = 0;

    // The catalogue size in bytes (one megabyte counts 1048576 bytes).
    constexpr std::uint64_t size_bytes() const { return std::uint64_t{size_mb} * 1048576u; }
};

// The twelve models in catalogue order.
std::span<const ModelCatalogEntry> model_catalog();

// The row whose id equals `id` byte for byte; no trimming or case folding.
const ModelCatalogEntry* find_catalog_entry(std::string_view id);

// The weights file's path under `models_dir` as text (bytes that are not
// UTF-8 become U+FFFD), or none for an id outside the catalogue. The file is
// not looked at.
std::optional<std::string> model_file_path(const std::filesystem::path& models_dir, std::string_view id);

// Smallest length that counts as a complete weights file: 90 % of the
// catalogue size, never below 2 MiB.
std::uint64_t weights_threshold_bytes(std::uint32_t size_mb);

struct WeightsStatus {
    enum class Kind { Downloaded, NotDownloaded, Partial, CompleteSizedInvalid };

    Kind kind = Kind::NotDownloaded;
    std::uint64_t on_disk_bytes = 0;  // Partial, CompleteSizedInvalid: the length found
    std::uint64_t expected_bytes = 0; // Partial: the full size; CompleteSizedInvalid: the threshold

    // "downloaded", "partial" or "notDownloaded" (a complete-sized file with a
    // bad header is shown as not downloaded).
    std::string_view list_text() const;

    friend bool operator==(const WeightsStatus&, const WeightsStatus&) = default;
};

enum class EncoderStatus { NotApplicable, Missing, Present };

// "notApplicable", "missing" or "present".
std::string_view encoder_status_text(EncoderStatus s);

// Judges the final name; when that is absent or empty, a non-empty ".part"
// beside it counts as Partial.
std::expected<WeightsStatus, ModelError> weights_status(const std::filesystem::path& models_dir,
                                                        std::string_view id);

// Checks the first bytes of a weights file for the magic the speech engine
// reads (kWhisperModelMagic), then that the engine would take the file
// (check_whisper_model_file). Reads the headers, not the weights.
std::expected<void, ModelError> validate_model_magic(const std::filesystem::path& path);

// No Core ML encoder exists on Linux: NotApplicable for every known id.
std::expected<EncoderStatus, ModelError> encoder_status(const std::filesystem::path& models_dir,
                                                        std::string_view id);

struct ModelListEntry {
    std::string id;
    std::string display_name;
    std::uint32_t size_mb = 0;
    std::optional<std::uint32_t> encoder_size_mb;
    std::uint32_t total_download_mb = 0;
    std::uint32_t remaining_download_mb = 0;
    WeightsStatus status;
    EncoderStatus core_ml_encoder = EncoderStatus::NotApplicable;

    nlohmann::ordered_json to_json() const;
};

// The body of `ovel_list_models`: cleans packaging leftovers out of unpacked
// encoder directories, then answers the JSON array of the twelve entries in
// catalogue order, or the first status error. Downloads in progress are not
// consulted: such a model shows the bytes written so far.
std::expected<nlohmann::ordered_json, ModelError> list_models(
    const std::filesystem::path& models_dir, const std::set<std::string>& active_downloads = {});


}  // namespace kesu
