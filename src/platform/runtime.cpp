#include "platform/runtime.h"

#include "platform/log.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kesu {

struct Runtime::Impl {
    asio::thread_pool workers;
    asio::thread_pool blocking;
    std::mutex mu;
    std::condition_variable idle;
    std::size_t pending = 0;  // posted and not yet finished, on either pool
    bool closed = false;
    // Refused tasks are kept, not run, until the runtime goes: one may own a
    // thread that must not be joined from itself, on the thread that posts.
    std::vector<std::function<void()>> refused;
    // Long jobs' threads; those that have ended are joined at the next spawn.
    struct Long {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex long_mu;
    std::list<Long> long_jobs;
    Impl(unsigned w, unsigned b) : workers(w), blocking(b) {}

    bool post(asio::thread_pool& pool, std::function<void()> task) {
        {
            std::lock_guard lk(mu);
            if (closed) {
                refused.push_back(std::move(task));
                return false;
            }
            ++pending;
        }
        asio::post(pool, [this, task = std::move(task)]() mutable {
            run_guarded(task);
            task = nullptr;  // what it holds goes while it still counts as pending
            std::lock_guard lk(mu);
            if (--pending == 0) idle.notify_all();
        });
        return true;
    }

    // Whatever a task throws ends here, in a log line.
    static void run_guarded(std::function<void()>& task) noexcept {
        try {
            task();
        } catch (...) {
            lg().error("runtime: a task failed: {}", exception_text(std::current_exception()));
        }
    }

    static spdlog::logger& lg() { return log_target("kesu_ovel_lib::runtime"); }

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

Runtime::~Runtime() {
    join();
    // Refused tasks go here, off their own threads; one may refuse another as it goes.
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lk(impl_->mu);
            batch.swap(impl_->refused);
        }
        if (batch.empty()) break;
    }
}

bool Runtime::spawn(std::function<void()> task) {
    if (impl_->post(impl_->workers, std::move(task))) return true;
    Impl::lg().error("runtime: a task was refused: {}", kRuntimeClosed);
    return false;
}

bool Runtime::post_blocking(std::function<void()> task) { return impl_->post(impl_->blocking, std::move(task)); }

void Runtime::spawn_long(std::function<void()> job) {
    {
        // A long job counts as pending until its body ends, so join() waits for it.
        std::lock_guard lk(impl_->mu);
        if (impl_->closed) {
            impl_->refused.push_back(std::move(job));
            Impl::lg().error("runtime: a long job was refused: {}", kRuntimeClosed);
            return;
        }
        ++impl_->pending;
    }
    std::list<Impl::Long> ended;
    std::lock_guard lk(impl_->long_mu);
    auto& jobs = impl_->long_jobs;
    for (auto it = jobs.begin(); it != jobs.end();) {
        auto next = std::next(it);
        if (it->ended->load()) ended.splice(ended.end(), jobs, it);
        it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto finished = [impl = impl_.get()] {
        std::lock_guard lk(impl->mu);
        if (--impl->pending == 0) impl->idle.notify_all();
    };
    std::jthread thread;
    try {
        thread = std::jthread([job = std::move(job), flag, finished]() mutable {
            set_thread_name("kesu-long-job");
            Impl::run_guarded(job);
            job = nullptr;
            flag->store(true);
            finished();
        });
    } catch (...) {
        finished();  // no thread, so nothing will count it off
        throw;
    }
    jobs.push_back({std::move(thread), std::move(flag)});
    // `ended` is joined here; those threads have returned already.
}

void Runtime::join() {
    {
        // Counted before it is queued, so a task that posts another keeps
        // this wait going; once it ends nothing runs and nothing can be posted.
        std::unique_lock lk(impl_->mu);
        impl_->idle.wait(lk, [&] { return impl_->pending == 0; });
        impl_->closed = true;
    }
    impl_->join_long_jobs();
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
