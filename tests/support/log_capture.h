/*
 * Swaps the sinks of spdlog loggers for one in-memory sink, so that a test can assert on what was
 * logged. The constructor saves the level and sinks of each target at the same index as its name,
 * log calls then land in the shared sink as copied records, and the destructor puts the saved
 * values back. Reading and clearing take the sink's own mutex, so they may run while other threads
 * log.
 */
#pragma once
// Records what some log targets write while it lives, then restores them.
#include "platform/log.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::test {

struct LogRecord {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;

    bool operator==(const LogRecord&) const = default;
};

class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level = spdlog::level::trace)
        : targets_(std::move(targets)) {
        for (const auto& t : targets_) {
            auto& lg = log_target(t);
            levels_.push_back(lg.level());
            saved_sinks_.push_back(lg.sinks());
            // spdlog does not lock a logger's sink list, so nothing may log to these targets while
            // a capture is set up or torn down.
            lg.sinks().assign(1, sink_);
            lg.set_level(level);
        }
    }
    explicit LogCapture(std::string_view target, spdlog::level::level_enum level = spdlog::level::trace)
        : LogCapture(std::vector<std::string>{std::string(target)}, level) {}
    explicit LogCapture(const char* target, spdlog::level::level_enum level = spdlog::level::trace)
        : LogCapture(std::string_view(target), level) {}
    ~LogCapture() {
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            auto& lg = log_target(targets_[i]);
            lg.sinks() = saved_sinks_[i];
            lg.set_level(levels_[i]);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard lk(sink_->mu);
        return sink_->records;
    }
    // Records whose text contains `needle`.
    std::vector<LogRecord> matching(std::string_view needle) const {
        std::vector<LogRecord> out;
        for (auto& r : records())
            if (r.text.find(needle) != std::string::npos) out.push_back(r);
        return out;
    }
    void clear() {
        std::lock_guard lk(sink_->mu);
        sink_->records.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // The mutex of base_sink is held only around sink_it_; readers come from outside that path
        // and need a lock of their own.
        mutable std::mutex mu;
        std::vector<LogRecord> records;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lk(mu);
            // The message only views buffers that last for this call, so name and text are copied.
            records.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                               std::string(msg.payload.begin(), msg.payload.end())});
        }
        void flush_() override {}
    };
    std::vector<std::string> targets_;
    std::vector<spdlog::level::level_enum> levels_;
    std::vector<std::vector<spdlog::sink_ptr>> saved_sinks_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace kesu::test
