#include "platform/runtime.h"

#include "platform/log.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <pthread.h>

#include <algorithm>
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

Runtime& runtime() {
    // Command tasks may wait on each other (the session slot), so keep enough workers.
    static Runtime rt(std::max(8u, std::thread::hardware_concurrency()), 16);
    return rt;
}

void set_thread_name(const char* name) {
    char buf[16] = {};
    std::snprintf(buf, sizeof buf, "%s", name);
    pthread_setname_np(pthread_self(), buf);
}

}  // namespace kesu
