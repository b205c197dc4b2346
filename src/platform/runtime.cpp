#include "platform/runtime.h"

#include "platform/log.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace kesu {

struct Runtime::Impl {
    asio::thread_pool workers;
    asio::thread_pool blocking;
    Impl(unsigned w, unsigned b) : workers(w), blocking(b) {}
};

Runtime::Runtime(unsigned workers, unsigned blocking) : impl_(std::make_unique<Impl>(workers, blocking)) {}

Runtime::~Runtime() { join(); }

void Runtime::spawn(std::function<void()> task) {
    asio::post(impl_->workers, [task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            log_target("kesu_ovel_lib::runtime").error("runtime: a task failed: {}", e.what());
        }
    });
}

void Runtime::post_blocking(std::function<void()> task) { asio::post(impl_->blocking, std::move(task)); }

void Runtime::join() {
    impl_->workers.join();
    impl_->blocking.join();
}

namespace {
std::atomic<Runtime*> g_installed{nullptr};
}

Runtime& runtime() {
    Runtime* rt = g_installed.load();
    if (!rt) throw std::logic_error("no runtime is installed");
    return *rt;
}

RuntimeInstall::RuntimeInstall(Runtime& rt) : previous_(g_installed.exchange(&rt)) {}
RuntimeInstall::~RuntimeInstall() { g_installed.store(previous_); }

unsigned default_runtime_workers() { return std::max(kMinRuntimeWorkers, std::thread::hardware_concurrency()); }

void set_thread_name(const char* name) {
    char buf[16] = {};
    std::snprintf(buf, sizeof buf, "%s", name);
    pthread_setname_np(pthread_self(), buf);
}

}  // namespace kesu
