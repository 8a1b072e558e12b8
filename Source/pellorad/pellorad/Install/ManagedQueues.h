// The managed queues: the local queues of our backend, read from the printing system and
// kept for a second, so that the web service's many requests and the removals ask CUPS
// seldom. Installation and removal mark the list changed: the next reader reads anew.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A local queue of our backend and the queue id its device URI carries.
struct ManagedQueue {
    std::string queueName;
    std::string queueId;
};

// The queue id of a device URI of ours as the list takes it: a UUID's length of the id's
// characters in the queue id's place. None for any other address.
std::optional<std::string> ManagedQueueIdOf(const std::string& deviceUri);

class ManagedQueueList {
public:
    // Every local queue's name with its device URI, in the printing system's order.
    using QueueRead = std::function<std::vector<std::pair<std::string, std::string>>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds kLifetime{1};

    // A list as read, with when and in which generation of the queues.
    struct Snapshot {
        std::shared_ptr<const std::vector<ManagedQueue>> queues;
        std::chrono::steady_clock::time_point readAt;
        std::uint64_t generation = 0;
    };

    ManagedQueueList(QueueRead read, Clock now);

    // A list at most kLifetime old, read after the last change. Any thread.
    Snapshot snapshot();
    std::vector<ManagedQueue> queues() { return *snapshot().queues; }
    // The queue of that id, whatever the id's case.
    std::optional<ManagedQueue> find(const std::string& queueId);
    // The local queues changed: the next list is read anew.
    void changed();
    std::uint64_t generation() const { return generation_.load(); }
    std::chrono::steady_clock::time_point now() const { return now_(); }

private:
    std::shared_ptr<const std::vector<ManagedQueue>> read() const;

    QueueRead read_;
    Clock now_;
    std::mutex mutex_;
    std::shared_ptr<const std::vector<ManagedQueue>> list_;
    std::chrono::steady_clock::time_point readAt_{};
    bool refreshing_ = false;                  // a reader is re-reading an old list
    std::atomic<std::uint64_t> generation_{0}; // counts the changes of the queues
};

// The daemon's list: the queues of CUPS, on the steady clock.
ManagedQueueList& DaemonManagedQueues();

// The device URI of the local queue of that name (CUPS compares names without case), ""
// when it has none; none when there is no such queue. Asks cupsd.
std::optional<std::string> LocalQueueDeviceUri(const std::string& name);
// A local queue of that name exists and is not of our backend: someone else's queue,
// which installation and removal leave alone.
bool IsForeignQueue(const std::string& name);
