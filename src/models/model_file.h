#pragma once
// The structural check of a Whisper weights file, shared by the model status
// (a file that fails it is not "downloaded") and the speech engine (which
// refuses to hand such a file to whisper.cpp).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesu {

// The first four bytes of every model whisper.cpp reads, as they stand in the
// file: the ggml magic, little-endian. No other magic is a usable model.
inline constexpr std::string_view kWhisperModelMagic = "lmgg";

// Walks the file's header, vocabulary and tensor table without reading the
// weights. Fails, with a short reason, for anything but a ggml-format Whisper
// model whose every header value is in range, whose tensors fill the file
// exactly and which holds at least one tensor. Blocks on file I/O.
std::expected<void, std::string> check_whisper_model_file(const std::filesystem::path& path);

}  // namespace kesu
