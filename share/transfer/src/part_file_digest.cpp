// The running SHA-256 of a part file, hashed on a thread of its own.
#include "part_file_digest.h"

#include <algorithm>

namespace quillfern::detail {

// Drops what is still unhashed and wakes every waiter. The join stays outside the locked block
// because run() needs the mutex to see stopping_ and leave.
PartFileDigest::~PartFileDigest()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();
        pendingBytes_ = 0;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// The reset travels through the queue like the bytes, so it takes effect after earlier pieces and
// before later ones.
void PartFileDigest::restart()
{
    std::lock_guard lock(mutex_);
    offset_ = 0;
    usable_ = true;
    pending_.push_back(Piece{true, {}});
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
    changed_.notify_all();
}

void PartFileDigest::continueAt(std::int64_t fileEnd)
{
    std::lock_guard lock(mutex_);
    // A gap or overlap spoils the digest until the next restart().
    if (fileEnd != offset_)
        usable_ = false;
}

void PartFileDigest::add(QByteArray bytes)
{
    std::unique_lock lock(mutex_);
    offset_ += bytes.size();
    if (!usable_ || bytes.isEmpty())
        return;
    // Bounded: the transfer waits here while the hash is far behind.
    const std::int64_t size = bytes.size();
    // pendingBytes_ still counts the piece being hashed: with 3 MiB pending, a 2 MiB piece waits
    // until 2 MiB or less remain.
    changed_.wait(lock, [this, size] { return pendingBytes_ + size <= kMaxPendingBytes || pendingBytes_ == 0 || stopping_; });
    if (stopping_)
        return;
    pendingBytes_ += size;
    mostPendingBytes_ = std::max(mostPendingBytes_, pendingBytes_);
    pending_.push_back(Piece{false, std::move(bytes)});
    changed_.notify_all();
}

void PartFileDigest::drain()
{
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, as run() takes a piece out before hashing it.
    changed_.wait(lock, [this] { return (pending_.empty() && !hashing_) || stopping_; });
}

std::optional<std::string> PartFileDigest::finish(std::int64_t fileSize)
{
    drain();
    std::lock_guard lock(mutex_);
    const bool covers = usable_ && offset_ == fileSize;
    usable_ = false;
    if (!covers)
        return std::nullopt;
    // After the drain the hashing thread is idle, so hasher_ can be used from here.
    return sha256Hex(hasher_.finalize());
}

void PartFileDigest::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !pending_.empty() || stopping_; });
        if (stopping_)
            return;
        Piece piece = std::move(pending_.front());
        pending_.pop_front();
        hashing_ = true;
        // Hashing runs unlocked so add() can queue meanwhile; hashing_ marks hasher_ as busy.
        lock.unlock();
        if (piece.restart)
            hasher_ = Sha256Hasher();
        else
            hasher_.update(piece.bytes.constData(), std::size_t(piece.bytes.size()));
        const std::int64_t done = piece.bytes.size();
        piece.bytes = QByteArray(); // freed outside the lock
        lock.lock();
        pendingBytes_ -= done;
        hashing_ = false;
        changed_.notify_all();
    }
}

} // namespace quillfern::detail
