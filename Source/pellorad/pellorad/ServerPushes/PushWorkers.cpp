/*
 * Hands accepted connections to a fixed set of detached threads through a bounded queue, and
 * counts the places held by peers and by slow transfers. A place is a move-only object whose
 * destructor gives it back, so a connection's count follows it through submit, the queue and the
 * worker without an explicit call. Each pool guards its own state with its own mutex, and
 * connections are served outside the queue's lock.
 */
#include "pellorad/pellorad/ServerPushes/PushWorkers.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Platform/Threads.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <utility>

PeerPlace::~PeerPlace()
{
    release();
}

PeerPlace::PeerPlace(PeerPlace&& other) noexcept
    : places_(std::exchange(other.places_, nullptr)), peer_(std::move(other.peer_))
{
}

PeerPlace& PeerPlace::operator=(PeerPlace&& other) noexcept
{
    if (this != &other) {
        release();
        places_ = std::exchange(other.places_, nullptr);
        peer_ = std::move(other.peer_);
    }
    return *this;
}

void PeerPlace::release()
{
    // Clearing the pointer first makes a second release do nothing.
    if (places_ != nullptr)
        std::exchange(places_, nullptr)->give(peer_);
}

std::optional<PeerPlace> PeerPlaces::take(const std::string& peer)
{
    std::lock_guard lock(mutex_);
    std::size_t& held = held_[peer];
    if (held >= perPeer_)
        return std::nullopt;
    ++held;
    // The temporary is moved into the optional and dies with a null pointer; otherwise its
    // destructor would call give and lock mutex_ again.
    return PeerPlace(this, peer);
}

void PeerPlaces::give(const std::string& peer)
{
    std::lock_guard lock(mutex_);
    const auto found = held_.find(peer);
    // With two held, the first give leaves 1 and the second erases the entry, so departed peers
    // don't accumulate.
    if (found != held_.end() && --found->second == 0)
        held_.erase(found);
}

SlowPlaces::Held::~Held()
{
    if (places_ != nullptr) {
        std::lock_guard lock(places_->mutex_);
        --places_->held_;
    }
}

SlowPlaces::Held::Held(Held&& other) noexcept : places_(std::exchange(other.places_, nullptr)) {}

SlowPlaces::Held& SlowPlaces::Held::operator=(Held&& other) noexcept
{
    if (this != &other) {
        // Takes over the old place and returns it when this block ends.
        Held gone(std::move(*this));
        places_ = std::exchange(other.places_, nullptr);
    }
    return *this;
}

SlowPlaces::Held SlowPlaces::take()
{
    std::lock_guard lock(mutex_);
    if (held_ >= places_)
        return Held();
    ++held_;
    return Held(this);
}

PushWorkers::PushWorkers(const char* name, std::size_t workers, std::size_t queueLength, Serve serve)
    : name_(name), queueLength_(queueLength), serve_(std::move(serve))
{
    for (std::size_t i = 0; i < workers; ++i)
        platform::StartWorkerThread([this] { work(); }).detach();
}

void PushWorkers::submit(std::unique_ptr<trans::CTQPCommClass> connection, PeerPlace place)
{
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() < queueLength_) {
            waiting_.push_back({std::move(connection), std::move(place)});
            ready_.notify_one();
            return;
        }
    }
    Log(kLogWarning, "Dropping a push connection (%s): %zu are waiting already.", name_, queueLength_);
}

void PushWorkers::work()
{
    for (;;) {
        // Declared inside the loop so that the connection and its place are released before the
        // next wait.
        Waiting next;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !waiting_.empty(); });
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // A peer that closed while its connection waited gets no worker.
        if (next.connection->acceptedPeerHasGone()) {
            Log(kLogDebug, "Dropping a push connection (%s) from %s: its peer has gone.", name_,
                PrintableForLog(next.connection->getClientIp()).c_str());
            continue;
        }
        serve_(*next.connection);
    }
}
