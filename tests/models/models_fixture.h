#pragma once
// Shared helpers of the model tests: a scratch models directory, sparse
// weights files and a capture of the manager's log records.
#include "support/temp_dir.h"
#include "platform/log.h"

#include <gtest/gtest.h>
#include "support/log_capture.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesu::test {

namespace fs = std::filesystem;

class ModelsDirTest : public ::testing::Test {
protected:
    const fs::path& root() const { return dir_.path(); }

    // Writes `head` and then extends the file to `size` bytes with a hole, so a
    // multi-gigabyte "complete" file costs no disk.
    static void write_file(const fs::path& p, std::string_view head, std::uint64_t size) {
        fs::create_directories(p.parent_path());
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out.write(head.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(head.size(), size)));
            ASSERT_TRUE(out.good()) << p;
        }
        fs::resize_file(p, size);
    }
    static void write_file(const fs::path& p, std::string_view content) { write_file(p, content, content.size()); }

    // A weights file of exactly `size` bytes that passes the speech engine's
    // structural check: a "tiny"-shaped header, a one-token vocabulary and
    // byte tensors that fill the rest as holes. `head` then overwrites its
    // first bytes (a foreign magic, say).
    static void write_sound_weights(const fs::path& p, std::uint64_t size, std::string_view head = {}) {
        std::string bytes;
        auto i32 = [&](std::int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); };
        i32(0x67676d6c);
        for (std::int32_t v : {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1}) i32(v);
        i32(80);
        i32(201);
        bytes.append(std::size_t{80} * 201 * 4, '\0');
        i32(1);
        i32(1);
        bytes.push_back(' ');
        constexpr std::int32_t kMaxNe = 1 << 24;
        constexpr std::int32_t kByteType = 24;  // ggml's I8: one byte per element
        ASSERT_GT(size, bytes.size() + 17);
        std::uint64_t rest = size - bytes.size();
        std::vector<std::pair<std::uint64_t, std::string>> tensors;  // data offset, header
        auto tensor_header = [&](std::vector<std::int32_t> ne) {
            std::string h;
            auto put = [&](std::int32_t v) { h.append(reinterpret_cast<const char*>(&v), sizeof v); };
            put(static_cast<std::int32_t>(ne.size()));
            put(1);
            put(kByteType);
            for (auto n : ne) put(n);
            h.push_back('w');
            return h;
        };
        std::uint64_t at = bytes.size();
        // A 1-D header is 17 bytes, a 2-D one 21; no step leaves 1 to 17 bytes over.
        while (rest > 0) {
            std::vector<std::int32_t> ne;
            if (rest - 17 <= kMaxNe) ne = {static_cast<std::int32_t>(rest - 17)};
            else if (rest >= kMaxNe + 39u) ne = {kMaxNe, static_cast<std::int32_t>((rest - 39) / kMaxNe)};
            else ne = {kMaxNe / 2};
            auto h = tensor_header(ne);
            std::uint64_t data = 1;
            for (auto n : ne) data *= static_cast<std::uint64_t>(n);
            tensors.emplace_back(at, h);
            at += h.size() + data;
            rest -= h.size() + data;
        }
        fs::create_directories(p.parent_path());
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            for (auto& [offset, h] : tensors) {
                out.seekp(static_cast<std::streamoff>(offset));
                out.write(h.data(), static_cast<std::streamsize>(h.size()));
            }
            out.seekp(0);
            out.write(head.data(), static_cast<std::streamsize>(head.size()));
            ASSERT_TRUE(out.good()) << p;
        }
        fs::resize_file(p, size);
    }

private:
    TempDir dir_;
};

}  // namespace kesu::test
