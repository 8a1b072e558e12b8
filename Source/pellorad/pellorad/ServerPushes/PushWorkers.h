// The workers that serve the listener's accepted connections, and the places each
// peer may hold among them. The listener keeps two pools: one for the configured
// server's connections and one for every other peer's, so that no number of other
// peers can keep the server's pushes waiting; another peer holds at most a few places.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace trans {
class CTQPCommClass;
}

class PeerPlaces;

// One connection of a peer, counted until it is destroyed (its connection served or
// dropped). Empty: not counted.
class PeerPlace {
public:
    PeerPlace() = default;
    PeerPlace(PeerPlaces* places, std::string peer) : places_(places), peer_(std::move(peer)) {}
    ~PeerPlace();
    PeerPlace(PeerPlace&& other) noexcept;
    PeerPlace& operator=(PeerPlace&& other) noexcept;
    PeerPlace(const PeerPlace&) = delete;
    PeerPlace& operator=(const PeerPlace&) = delete;

private:
    void release();

    PeerPlaces* places_ = nullptr;
    std::string peer_;
};

// How many connections each peer address has waiting or being served.
class PeerPlaces {
public:
    explicit PeerPlaces(std::size_t perPeer) : perPeer_(perPeer) {}

    // A place for one more connection of `peer`; none when it holds all of its own.
    std::optional<PeerPlace> take(const std::string& peer);

private:
    friend class PeerPlace;
    void give(const std::string& peer);

    const std::size_t perPeer_;
    std::mutex mutex_;
    std::map<std::string, std::size_t> held_;
};

// Places for transfers whose peer sends more slowly than it must: fewer than the
// workers, so that the others are kept for peers whose bytes are arriving.
class SlowPlaces {
public:
    explicit SlowPlaces(std::size_t places) : places_(places) {}

    // One place until the returned object goes; none when all are held.
    class Held {
    public:
        Held() = default;
        explicit Held(SlowPlaces* places) : places_(places) {}
        ~Held();
        Held(Held&& other) noexcept;
        Held& operator=(Held&& other) noexcept;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        explicit operator bool() const { return places_ != nullptr; }

    private:
        SlowPlaces* places_ = nullptr;
    };
    Held take();

private:
    const std::size_t places_;
    std::mutex mutex_;
    std::size_t held_ = 0;
};

// Accepted connections wait here for one of a few workers.
class PushWorkers {
public:
    using Serve = std::function<void(trans::CTQPCommClass&)>;

    // Starts `workers` threads that serve each queued connection with `serve`. The
    // threads run until the process ends: an object lives as long (a static).
    PushWorkers(const char* name, std::size_t workers, std::size_t queueLength, Serve serve);
    PushWorkers(const PushWorkers&) = delete;
    PushWorkers& operator=(const PushWorkers&) = delete;

    // Queues a connection (with its place, kept until it is served); a full queue
    // drops it (the peer sees the connection close and may try again), and so does a
    // worker taking one whose peer has gone meanwhile.
    void submit(std::unique_ptr<trans::CTQPCommClass> connection, PeerPlace place = {});

private:
    struct Waiting {
        std::unique_ptr<trans::CTQPCommClass> connection;
        PeerPlace place;
    };

    [[noreturn]] void work();

    const char* const name_;
    const std::size_t queueLength_;
    const Serve serve_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Waiting> waiting_;
};
