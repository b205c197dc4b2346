/*
 * Runs a body on a thread that was created earlier, so that thread creation can fail before
 * anything depends on it. prepare() starts the thread, which sleeps until run() hands over a body
 * or a stop is requested; the outcome is then published under its lock for those who wait.
 */
#include "session/task.h"

#include "platform/log.h"
#include "platform/runtime.h"

namespace kesu {

std::shared_ptr<SessionTask> SessionTask::prepare(const char* name) {
    auto task = std::make_shared<SessionTask>();
    // The thread never keeps the task alive, so the task is normally released
    // (and joined) elsewhere.
    task->thread_ = std::jthread([o = task->outcome_, thread_name = std::string(name)](std::stop_token stop) {
        set_thread_name(thread_name.c_str());
        std::function<void(std::stop_token)> body;
        {
            std::unique_lock lk(o->mu);
            // A body handed over before the stop was noticed still runs, with its token already
            // stopped.
            if (o->cv.wait(lk, stop, [&] { return o->body.has_value(); })) body = std::move(*o->body);
        }
        End end = End::Finished;
        std::string failure;
        try {
            if (body) body(stop);
            // A body that returns normally after a stop request still counts as cancelled.
            if (stop.stop_requested()) end = End::Cancelled;
        } catch (...) {
            // An exception leaving the thread would terminate the program, so it is kept as text.
            failure = exception_text(std::current_exception());
            end = End::Panicked;
        }
        {
            std::lock_guard lk(o->mu);
            o->end = end;
            o->failure = std::move(failure);
            // The body's captures are destroyed only after this, so wait() can return while they
            // still exist; only the join comes after them.
            o->done = true;
        }
        o->cv.notify_all();
    });
    return task;
}

void SessionTask::run(std::function<void(std::stop_token)> body) {
    {
        std::lock_guard lk(outcome_->mu);
        outcome_->body = std::move(body);
    }
    outcome_->cv.notify_all();
}

SessionTask::~SessionTask() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Cannot join itself: the runtime's pool joins it once the body returned.
        log_target("kesu_ovel_lib::commands").warn("session task released on its own thread; joined on the runtime");
        auto owned = std::make_shared<std::jthread>(std::move(thread_));
        runtime().spawn([owned] { owned->join(); });
        return;
    }
    thread_.join();
}

SessionTask::End SessionTask::wait() {
    std::unique_lock lk(outcome_->mu);
    outcome_->cv.wait(lk, [&] { return outcome_->done; });
    return outcome_->end;
}

bool SessionTask::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(outcome_->mu);
    // False means the time ran out with the body still running.
    return outcome_->cv.wait_for(lk, d, [&] { return outcome_->done; });
}

std::string SessionTask::failure() const {
    std::lock_guard lk(outcome_->mu);
    return outcome_->failure;
}

}  // namespace kesu
