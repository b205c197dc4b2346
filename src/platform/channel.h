#pragma once
// Unbounded multi-producer channel: sends never wait; a send fails only once
// the receiver is gone; a receive ends (nullopt) once every sender is gone
// and the queue is empty.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kesu {

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& o) : core_(o.core_) { attach(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!core_) return false;
        {
            std::lock_guard lk(core_->mu);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->cv.notify_one();
        return true;
    }
    bool receiver_alive() const {
        if (!core_) return false;
        std::lock_guard lk(core_->mu);
        return core_->receiver_alive;
    }
    void reset() {
        if (!core_) return;
        {
            std::lock_guard lk(core_->mu);
            --core_->senders;
        }
        core_->cv.notify_all();
        core_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lk(core_->mu);
        ++core_->senders;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Blocks until a value arrives; nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        std::unique_lock lk(core_->mu);
        core_->cv.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked();
    }
    // As recv(), but also returns nullopt when a stop is requested.
    std::optional<T> recv(std::stop_token st) {
        if (!core_) return std::nullopt;
        std::unique_lock lk(core_->mu);
        core_->cv.wait(lk, st, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked();
    }
    // nullopt on time-out or when closed; closed() tells which.
    std::optional<T> recv_for(std::chrono::milliseconds d) {
        if (!core_) return std::nullopt;
        std::unique_lock lk(core_->mu);
        core_->cv.wait_for(lk, d, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked();
    }
    std::optional<T> recv_until(std::chrono::steady_clock::time_point t, std::stop_token st = {}) {
        if (!core_) return std::nullopt;
        std::unique_lock lk(core_->mu);
        core_->cv.wait_until(lk, st, t, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        if (!core_) return std::nullopt;
        std::lock_guard lk(core_->mu);
        return pop_locked();
    }
    // True once every sender is gone and nothing is queued.
    bool closed() const {
        if (!core_) return true;
        std::lock_guard lk(core_->mu);
        return core_->senders == 0 && core_->queue.empty();
    }
    std::size_t size() const {
        if (!core_) return 0;
        std::lock_guard lk(core_->mu);
        return core_->queue.size();
    }
    // Drops the receiving end: later sends fail, queued values are dropped.
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lk(core_->mu);
            core_->receiver_alive = false;
            dropped.swap(core_->queue);
        }
        core_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    std::optional<T> pop_locked() {
        if (core_->queue.empty()) return std::nullopt;
        T v = std::move(core_->queue.front());
        core_->queue.pop_front();
        return v;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kesu
