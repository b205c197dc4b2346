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

private:
    TempDir dir_;
};

}  // namespace kesu::test
