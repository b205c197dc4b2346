#pragma once
// Holds a state of the program while a test looks at it, instead of racing
// it. The program runs its own event listeners on the thread that emits the
// event, before any page hears it: a listener that blocks parks that thread
// (the probe's run, a download's progress, the drain, the forwarder) while
// the page keeps showing the state before. The test waits until the hold has
// caught its event, looks, then releases it; the destructor releases too, so
// a failed assertion never leaves a thread parked.
#include "ipc/state.h"
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kesu::test {

// How long a hold waits for its event, and how long it keeps a thread parked:
// below the test's time-out, so a hold that never comes, or is never let go,
// fails the test naming its event instead of being killed without a word.
// Five minutes under ctest's 600 s; a test binary with a longer time-out,
// whose tests hold a state across longer waits, sets its own.
inline std::chrono::milliseconds& hold_limit() {
    static std::chrono::milliseconds limit = std::chrono::minutes(5);
    return limit;
}
inline long long seconds_of(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

class EventHold {
public:
    using Match = std::function<bool(const nlohmann::json& payload)>;

    // Listens on the shell (window tests). Scope it inside the window's
    // script: it goes before the shell does.
    EventHold(platform::Shell& shell, std::string event, Match when = {})
        : state_(std::make_shared<State>(std::move(event), std::move(when))) {
        shell_ = &shell;
        listener_ = shell.listen(state_->event, [st = state_](const std::string& payload) { st->pass(payload); });
        registry().add(state_);
    }
    // Wraps the program's event sink (tests without a window). Install it
    // before the work starts: a session's tasks copy the sink at start.
    EventHold(AppHandle& app, std::string event, Match when = {})
        : state_(std::make_shared<State>(std::move(event), std::move(when))) {
        auto inner = app.emit;
        app.emit = [inner, st = state_](std::string_view name,
                                        const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
            if (name == st->event) st->pass(payload.dump());
            return inner ? inner(name, payload) : std::expected<void, std::string>{};
        };
        registry().add(state_);
    }
    ~EventHold() {
        release();
        if (shell_) shell_->unlisten(listener_);
        registry().remove(state_);
    }
    EventHold(const EventHold&) = delete;
    EventHold& operator=(const EventHold&) = delete;

    // The first matching event has been caught and its thread is parked.
    bool held() const {
        std::lock_guard lk(state_->mu);
        return state_->held && !state_->released;
    }
    // Waits (off the main thread) until it is held; bounded only so that a
    // test that never gets there fails, saying which event it waited for.
    ::testing::AssertionResult wait_held(std::chrono::milliseconds limit = hold_limit()) const {
        std::unique_lock lk(state_->mu);
        if (state_->cv.wait_for(lk, limit, [&] { return state_->held; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << not_held(limit);
    }
    // "no "<event>" came to hold in N s", for a wait of the caller's own.
    std::string not_held(std::chrono::milliseconds limit) const {
        return "no \"" + state_->event + "\" event came to hold in " + std::to_string(seconds_of(limit)) + " s";
    }
    // The payload that was caught.
    nlohmann::json payload() const {
        std::lock_guard lk(state_->mu);
        return state_->payload;
    }
    // Lets the parked thread go on; later events pass through.
    void release() { state_->release(); }

    // Every hold still in place lets go: the window's background work is
    // awaited after this, and must not wait for a hold a test left behind.
    static void release_all() { registry().release_all(); }

private:
    struct State {
        State(std::string e, Match m) : event(std::move(e)), when(std::move(m)) {}
        const std::string event;
        const Match when;
        mutable std::mutex mu;
        std::condition_variable cv;
        bool held = false, released = false;
        nlohmann::json payload;

        void pass(const std::string& text) {
            std::unique_lock lk(mu);
            if (held || released) return;
            nlohmann::json p = nlohmann::json::parse(text, nullptr, false);
            if (when && !when(p)) return;
            held = true;
            payload = std::move(p);
            cv.notify_all();
            const auto limit = hold_limit();
            if (cv.wait_for(lk, limit, [&] { return released; })) return;
            released = true;
            cv.notify_all();
            ADD_FAILURE() << "the hold on \"" << event << "\" kept its thread parked for " << seconds_of(limit)
                          << " s and was never released: it lets go now";
        }
        void release() {
            std::lock_guard lk(mu);
            released = true;
            cv.notify_all();
        }
    };
    struct Registry {
        std::mutex mu;
        std::set<std::shared_ptr<State>> live;
        void add(const std::shared_ptr<State>& s) {
            std::lock_guard lk(mu);
            live.insert(s);
        }
        void remove(const std::shared_ptr<State>& s) {
            std::lock_guard lk(mu);
            live.erase(s);
        }
        void release_all() {
            std::lock_guard lk(mu);
            for (auto& s : live) s->release();
        }
    };
    static Registry& registry() {
        static Registry r;
        return r;
    }

    std::shared_ptr<State> state_;
    platform::Shell* shell_ = nullptr;
    platform::ListenerId listener_ = 0;
};

}  // namespace kesu::test
