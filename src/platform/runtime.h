#pragma once
// The async runtime: a pool of worker threads for command tasks and a larger
// pool for blocking work (database, model loading, device enumeration).
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace kesu {

class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Fire-and-forget task on a worker thread. After join() nothing runs any
    // more: the task is refused at once (logged) and false is returned.
    bool spawn(std::function<void()> task);

    // A job that may wait for minutes (a draining stop, a download) runs on a
    // thread of its own, so it never keeps the workers from other tasks. The
    // runtime owns the thread and joins it; std::system_error when it cannot
    // be created.
    void spawn_long(std::function<void()> job);

    // Runs `fn` on the blocking pool; the future yields its result, or the
    // text of what it threw ("task failure"). After join() the future is
    // ready at once with kRuntimeClosed.
    template <class F>
    auto spawn_blocking(F fn) -> std::future<std::expected<std::invoke_result_t<F>, std::string>> {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
        auto fut = promise->get_future();
        auto job = [promise, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    promise->set_value({});
                } else {
                    promise->set_value(fn());
                }
            } catch (const std::exception& e) {
                promise->set_value(std::unexpected(std::string(e.what())));
            } catch (...) {
                promise->set_value(std::unexpected(std::string("unknown failure")));
            }
        };
        if (!post_blocking(std::move(job))) promise->set_value(std::unexpected(std::string(kRuntimeClosed)));
        return fut;
    }

    // Waits for every queued task, including the ones those post, then
    // closes the runtime for good (tests and shutdown).
    void join();

    static constexpr const char* kRuntimeClosed = "the runtime has shut down";

private:
    bool post_blocking(std::function<void()> task);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The runtime the composition root installed (tests install their own).
// Throws std::logic_error when none is installed.
Runtime& runtime();

// Makes `rt` what runtime() returns for this object's lifetime; the owner of
// `rt` outlives it and joins it.
class RuntimeInstall {
public:
    explicit RuntimeInstall(Runtime& rt);
    ~RuntimeInstall();
    RuntimeInstall(const RuntimeInstall&) = delete;
    RuntimeInstall& operator=(const RuntimeInstall&) = delete;

private:
    Runtime* previous_;
};

// Command tasks may wait on each other (the session slot), so keep enough workers.
inline constexpr unsigned kMinRuntimeWorkers = 8;
inline constexpr unsigned kBlockingThreads = 16;
unsigned default_runtime_workers();

// Names the calling thread (at most 15 bytes are kept).
void set_thread_name(const char* name);

}  // namespace kesu
