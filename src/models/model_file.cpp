/*
 * Decides whether a file has the layout of a ggml Whisper model, walking it front to back through
 * a single stream. The order is the file's own: magic, eleven header integers, filter table,
 * vocabulary, then tensor records until the end. Counts and sizes read from the file are
 * range-checked before they steer a loop, a seek or a division. The first mismatch ends the walk
 * with a short reason.
 */
#include "models/model_file.h"

#include <ggml.h>

#include <cstdint>
#include <fstream>

namespace kesu {

// whisper.cpp trusts the file's structure: a bad weight type aborts the
// process and a bad tensor rank overruns its stack. It also loads a file
// without weights as an empty model that transcribes nothing, and it reads
// only its own legacy format (not GGUF).
std::expected<void, std::string> check_whisper_model_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("the file cannot be opened"));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    auto read_i32 = [&](std::int32_t& v) { return static_cast<bool>(in.read(reinterpret_cast<char*>(&v), sizeof v)); };
    auto in_range = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
    auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
    const char* const truncated = "the file ends inside the model's header";
    const char* const out_of_range = "a value in the model's header is out of range";

    char magic[4];
    if (!in.read(magic, sizeof magic)) return fail(truncated);
    if (std::string_view(magic, sizeof magic) != kWhisperModelMagic) return fail("not a Whisper model in the ggml format");
    std::int32_t h[11];
    for (auto& v : h)
        if (!read_i32(v)) return fail(truncated);
    for (int i = 0; i < 10; ++i)
        if (!in_range(h[i], 1, 1 << 20)) return fail(out_of_range);
    // Judged by its remainder, so 2007 is tested as 7. The two ranges leave out the enum values
    // between Q4_1 and Q8_0.
    const std::int32_t ftype = h[10] % 1000;
    if (!(in_range(ftype, GGML_FTYPE_ALL_F32, GGML_FTYPE_MOSTLY_Q4_1) ||
          in_range(ftype, GGML_FTYPE_MOSTLY_Q8_0, GGML_FTYPE_MOSTLY_Q1_0)))
        return fail(out_of_range);

    std::int32_t n_mel = 0, n_fft = 0;
    if (!read_i32(n_mel) || !read_i32(n_fft)) return fail(truncated);
    if (!in_range(n_mel, 1, 1 << 12) || !in_range(n_fft, 1, 1 << 12)) return fail(out_of_range);
    // Skips the table of 4-byte values, 64320 bytes for 80 by 201. A seek past the end need not
    // fail here; the read of n_tokens then does.
    in.seekg(static_cast<std::streamoff>(n_mel) * n_fft * 4, std::ios::cur);

    std::int32_t n_tokens = 0;
    if (!read_i32(n_tokens)) return fail(truncated);
    if (!in_range(n_tokens, 0, 1 << 20)) return fail(out_of_range);
    for (std::int32_t i = 0; i < n_tokens; ++i) {
        std::int32_t len = 0;
        if (!read_i32(len)) return fail(truncated);
        if (!in_range(len, 0, 1 << 16)) return fail(out_of_range);
        in.ignore(len);  // through the buffer: tens of thousands of short tokens
    }
    if (!in) return fail(truncated);

    const char* const damaged = "the model's tensor table is damaged or cut short";
    int tensors = 0;
    while (true) {
        std::int32_t n_dims = 0, name_len = 0, type = 0;
        if (!read_i32(n_dims)) {
            // No bytes at all means the last tensor ended exactly at the end of the file; one to
            // three stray bytes mean damage.
            if (in.gcount() != 0) return fail(damaged);
            break;  // end of file after the last tensor
        }
        if (!read_i32(name_len) || !read_i32(type)) return fail(damaged);
        if (!in_range(n_dims, 1, 4) || !in_range(name_len, 1, 256) || !in_range(type, 0, GGML_TYPE_COUNT - 1))
            return fail(damaged);
        const auto t = static_cast<ggml_type>(type);
        // Retired type numbers inside the range have a block size of zero, which would divide by
        // zero below.
        if (ggml_blck_size(t) <= 0 || ggml_type_size(t) == 0) return fail(damaged);
        std::int64_t elements = 1;
        for (std::int32_t d = 0; d < n_dims; ++d) {
            std::int32_t ne = 0;
            if (!read_i32(ne) || !in_range(ne, 1, 1 << 24)) return fail(damaged);
            elements *= ne;
            // Tested after each factor, so the product stays at or below 2^60 and cannot overflow.
            if (elements > (std::int64_t{1} << 36)) return fail(damaged);
        }
        // For Q8_0, 1024 elements are 32 blocks of 34 bytes, so 1088 bytes.
        const std::int64_t bytes = elements / ggml_blck_size(t) * static_cast<std::int64_t>(ggml_type_size(t));
        in.seekg(name_len + bytes, std::ios::cur);
        // A seek beyond the end can succeed, so the position is compared with the size to catch a
        // cut-off tensor.
        if (!in || in.tellg() > size) return fail(damaged);
        ++tensors;
    }
    if (tensors == 0) return fail("the model holds no weights");
    return {};
}

}  // namespace kesu
