// Who holds the web server's connection slots. A local program must not keep the
// service from its users: one peer (a local user) holds a bounded share, and when the
// slots are taken a new connection displaces one that is only idling or still sending
// its request head or body. Installations wait in slots of their own, so reads stay
// served. A few slots are kept for root and the user at the seat: other users together
// never take the last of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

struct SlotLimits {
    int connections = 32;      // reading, answering or idling connections
    int connectionsPerPeer = 16;
    int installs = 64;         // installations and removals waiting for their end
    int installsPerPeer = 48;
    int keptForLocalUsers = 4; // taken only by root and the active seat's user
};

enum class SlotPhase {
    Head,    // waiting for or reading a request, its body too
    Idle,    // between keep-alive requests
    Busy,    // answering
    Install, // waiting for an installation or removal
};

// What a connection is doing and since when. Its own thread writes it without the
// slots' lock (it changes twice per request); it is read when a slot must be found.
class SlotActivity {
public:
    using Clock = std::chrono::steady_clock;

    SlotActivity(SlotPhase phase, Clock::time_point since) : word_(Pack(phase, since)) {}
    void mark(SlotPhase phase, Clock::time_point now) { word_.store(Pack(phase, now)); }
    struct Seen {
        SlotPhase phase;
        Clock::time_point since;
    };
    Seen read() const
    {
        const std::uint64_t word = word_.load();
        return {static_cast<SlotPhase>(word & 3u), Clock::time_point(Clock::duration(static_cast<Clock::rep>(word >> 2)))};
    }

private:
    static_assert(static_cast<int>(SlotPhase::Install) < 4, "a phase fits in two bits");
    // One word, so that a phase is never read with another phase's time.
    static std::uint64_t Pack(SlotPhase phase, Clock::time_point at)
    {
        return static_cast<std::uint64_t>(at.time_since_epoch().count()) << 2 | static_cast<std::uint64_t>(phase);
    }

    std::atomic<std::uint64_t> word_;
};

class ConnectionSlots {
public:
    using Id = std::uint64_t;
    using Peer = std::uint32_t; // the local user; kUnknownPeer when it cannot be told
    static constexpr Peer kUnknownPeer = 0xffffffffu;

    struct Admission {
        std::optional<Id> id;        // none: refused
        std::optional<int> displaced; // the handle of the connection to end for it
        std::shared_ptr<SlotActivity> activity; // the admitted connection's, for its thread
    };

    explicit ConnectionSlots(SlotLimits limits) : limits_(limits) {}

    // A new connection of `peer`; `handle` is what the caller needs to end it.
    // `headArrived` tells of a connection whether a whole request head waits for its
    // thread: such a one is not displaced. `local` says the peer is root or the active
    // seat's user, who may take the kept slots.
    Admission admit(Peer peer, int handle, std::chrono::steady_clock::time_point now,
                    const std::function<bool(int handle)>& headArrived = nullptr, bool local = false);
    // False only for Install, when the install slots (of all or of this peer) are taken or
    // the connection was displaced; the connection then keeps its phase. Entering or
    // leaving Install goes through here; the other phases may also be marked on the
    // connection's activity alone.
    bool setPhase(Id id, SlotPhase phase, std::chrono::steady_clock::time_point now);
    void release(Id id);

    int connections() const { return connections_; }
    int installs() const { return installs_; }

private:
    struct Holder {
        Peer peer;
        int handle;
        bool installing; // counted among the installs, whatever its activity says
        bool local;      // root's or the seat user's
        std::shared_ptr<SlotActivity> activity;
    };

    int count(Peer peer, bool installs) const;
    // The longest idle connection, else the one longest in its request head; of `peer`
    // alone when given; none of root's or the seat user's when `spareLocal`.
    std::optional<Id> displaceable(std::optional<Peer> peer, const std::function<bool(int)>& headArrived,
                                   bool spareLocal = false) const;
    void remove(std::map<Id, Holder>::iterator it);

    SlotLimits limits_;
    std::map<Id, Holder> holders_;
    Id next_ = 1;
    int connections_ = 0;
    int installs_ = 0;
};
