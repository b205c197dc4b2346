#pragma once
// Shared helpers of the model tests: a scratch models directory, sparse
// weights files and a capture of the manager's log records.
#include "platform/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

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
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kesu-models-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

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
    fs::path root_;
};

// Collects the records of one log target at info level while it lives.
class LogCapture {
public:
    explicit LogCapture(std::string_view target)
        : logger_(log_target(target)),
          old_level_(logger_.level()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        logger_.sinks().push_back(sink_);
        logger_.set_level(spdlog::level::info);
    }
    ~LogCapture() {
        auto& sinks = logger_.sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_.set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Record {
        spdlog::level::level_enum level;
        std::string text;
    };
    std::vector<Record> records() const {
        std::vector<Record> out;
        for (const auto& m : sink_->last_raw())
            out.push_back({m.level, std::string(m.payload.data(), m.payload.size())});
        return out;
    }

private:
    spdlog::logger& logger_;
    spdlog::level::level_enum old_level_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace kesu::test
