#include "platform/runtime.h"

#include "platform/log.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kesu {

struct Runtime::Impl {
    asio::thread_pool workers;
    asio::thread_pool blocking;
    // Long jobs' threads; those that have ended are joined at the next spawn.
    struct Long {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex long_mu;
    std::list<Long> long_jobs;
    Impl(unsigned w, unsigned b) : workers(w), blocking(b) {}

    // Joins every long job, also those started meanwhile.
    void join_long_jobs() {
        for (;;) {
            std::list<Long> jobs;
            {
                std::lock_guard lk(long_mu);
                jobs.swap(long_jobs);
            }
            if (jobs.empty()) return;
            jobs.clear();
        }
    }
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

void Runtime::spawn_long(std::function<void()> job) {
    std::list<Impl::Long> ended;
    std::lock_guard lk(impl_->long_mu);
    auto& jobs = impl_->long_jobs;
    for (auto it = jobs.begin(); it != jobs.end();) {
        auto next = std::next(it);
        if (it->ended->load()) ended.splice(ended.end(), jobs, it);
        it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([job = std::move(job), flag] {
        set_thread_name("kesu-long-job");
        try {
            job();
        } catch (const std::exception& e) {
            log_target("kesu_ovel_lib::runtime").error("runtime: a long job failed: {}", e.what());
        }
        flag->store(true);
    });
    jobs.push_back({std::move(thread), std::move(flag)});
    // `ended` is joined here; those threads have returned already.
}

void Runtime::post_blocking(std::function<void()> task) { asio::post(impl_->blocking, std::move(task)); }

void Runtime::join() {
    // Long jobs post to both pools, so they end first.
    impl_->join_long_jobs();
    impl_->workers.join();
    impl_->join_long_jobs();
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
