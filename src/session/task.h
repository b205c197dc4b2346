#pragma once
// A session task: a named thread whose body is cancellable at its waits and
// awaitable from many places. The task owns its thread and joins it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace kesu {

class SessionTask {
public:
    enum class End { Finished, Cancelled, Panicked };
    // Creates the thread (std::system_error when it cannot be created); the
    // body comes later through run(). Released without a body, it just ends.
    static std::shared_ptr<SessionTask> prepare(const char* name);
    void run(std::function<void(std::stop_token)> body);

    SessionTask() = default;
    // Requests the stop and joins.
    ~SessionTask();
    SessionTask(const SessionTask&) = delete;
    SessionTask& operator=(const SessionTask&) = delete;

    void abort() { thread_.request_stop(); }
    bool aborted() const { return thread_.get_stop_token().stop_requested(); }
    End wait();  // blocks until the body returned
    bool wait_for(std::chrono::milliseconds d);
    std::string failure() const;

private:
    // Shared with the thread, which may outlive the task when it released
    // the task itself.
    struct Outcome {
        std::mutex mu;
        std::condition_variable_any cv;
        bool done = false;
        End end = End::Finished;
        std::string failure;
        std::optional<std::function<void(std::stop_token)>> body;  // handed over by run()
    };
    std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
    std::jthread thread_;
};

}  // namespace kesu
