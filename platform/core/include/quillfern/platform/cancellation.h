#pragma once
// Cooperative cancellation shared by every long operation. A CancellationSource owns the state and
// cancels; CancellationToken copies are handed to the work, which polls isCancelled() between chunks
// or registers a callback to wake a wait (a lock wait, a retry pause, an in-flight network reply).
// Thread-safe: cancel() may be called from any thread; callbacks run on the cancelling thread.
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <map>
#include <cstdint>

namespace quillfern::platform {

namespace detail {
struct CancellationState {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};
} // namespace detail

class CancellationToken;

// Removes its callback when destroyed (or when reset() is called).
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(std::weak_ptr<detail::CancellationState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    ~CancellationRegistration() { reset(); }
    CancellationRegistration(CancellationRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    CancellationRegistration& operator=(CancellationRegistration&& o) noexcept
    {
        if (this != &o) {
            reset();
            state_ = std::move(o.state_);
            id_ = o.id_;
            o.id_ = 0;
        }
        return *this;
    }
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    void reset()
    {
        if (id_ == 0)
            return;
        if (auto s = state_.lock()) {
            std::lock_guard lock(s->mutex);
            s->callbacks.erase(id_);
        }
        id_ = 0;
    }

private:
    std::weak_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

// A cheap, copyable view of a cancellation state. A default-constructed token is never cancelled.
class CancellationToken {
public:
    CancellationToken() = default;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}

    bool isCancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }
    bool canBeCancelled() const { return state_ != nullptr; }

    // Runs `callback` once when cancelled; at once (on this thread) if already cancelled.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const
    {
        if (!state_)
            return {};
        std::unique_lock lock(state_->mutex);
        if (state_->cancelled.load(std::memory_order_acquire)) {
            lock.unlock();
            callback();
            return {};
        }
        std::uint64_t id = state_->nextId++;
        state_->callbacks.emplace(id, std::move(callback));
        return CancellationRegistration(state_, id);
    }

private:
    std::shared_ptr<detail::CancellationState> state_;
};

// Owner side: creates tokens and cancels them.
class CancellationSource {
public:
    CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}
    CancellationToken token() const { return CancellationToken(state_); }
    bool isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
    // Sets the flag and runs the registered callbacks once. Later calls do nothing.
    void cancel()
    {
        std::map<std::uint64_t, std::function<void()>> callbacks;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled.exchange(true, std::memory_order_acq_rel))
                return;
            callbacks.swap(state_->callbacks);
        }
        for (auto& [id, cb] : callbacks)
            cb();
    }

private:
    std::shared_ptr<detail::CancellationState> state_;
};

} // namespace quillfern::platform
