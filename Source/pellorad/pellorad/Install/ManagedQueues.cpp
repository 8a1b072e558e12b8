/*
 * Finds out which local CUPS queues are managed ones by asking for each queue's device URI and
 * keeping those that carry a queue UUID. ManagedQueueList caches the result under a mutex; a
 * generation number, raised by each change, keeps a refresh begun before the change from being
 * stored after it. LocalQueueDeviceUri and IsForeignQueue bypass the cache and ask CUPS on each
 * call.
 */
#include "pellorad/pellorad/Install/ManagedQueues.h"

#include "Common/DeviceUri.h"
#include "Common/Identifiers.h"

#include <cups/cups.h>
#include <strings.h>

namespace {

// The length of a UUID's text form: the ids the server gives its queues.
constexpr std::size_t kQueueUuidLength = 36;

std::vector<std::pair<std::string, std::string>> CupsQueuesWithDeviceUris()
{
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    std::vector<std::pair<std::string, std::string>> queues;
    for (int i = 0; i < count; ++i) {
        // An instance is a saved set of options for a queue, not another queue; keeping it would
        // list the same name twice.
        if (dests[i].instance)
            continue;
        const char* uri = cupsGetOption("device-uri", dests[i].num_options, dests[i].options);
        queues.emplace_back(dests[i].name, uri ? uri : "");
    }
    cupsFreeDests(count, dests);
    return queues;
}

} // namespace

std::optional<std::string> ManagedQueueIdOf(const std::string& deviceUri)
{
    const std::optional<DeviceUri> uri = ParseDeviceUri(deviceUri);
    if (!uri || uri->queueId.size() != kQueueUuidLength || !IsIdForm(uri->queueId))
        return std::nullopt;
    return uri->queueId;
}

ManagedQueueList::ManagedQueueList(QueueRead read, Clock now) : read_(std::move(read)), now_(std::move(now))
{
    if (!now_)
        now_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<const std::vector<ManagedQueue>> ManagedQueueList::read() const
{
    auto queues = std::make_shared<std::vector<ManagedQueue>>();
    if (read_)
        for (const auto& [name, uri] : read_())
            if (const auto queueId = ManagedQueueIdOf(uri))
                queues->push_back({name, *queueId});
    return queues;
}

ManagedQueueList::Snapshot ManagedQueueList::snapshot()
{
    std::unique_lock lock(mutex_);
    const auto now = now_();
    // An expired list is still served while another thread refreshes it, so only one thread at a
    // time renews it.
    if (list_ && (now - readAt_ < kLifetime || refreshing_))
        return {list_, readAt_, generation_};
    if (!list_) {
        // Changed queues: nobody may see the old list.
        list_ = read();
        readAt_ = now;
        return {list_, readAt_, generation_};
    }
    // Only old: this reader asks cupsd while the others go on with the old list, which
    // a change of the queues would have dropped.
    refreshing_ = true;
    const std::uint64_t generation = generation_;
    lock.unlock();
    std::shared_ptr<const std::vector<ManagedQueue>> queues;
    // If the read throws, refreshing_ must be reset, or the expired list would be served until the
    // next change.
    try {
        queues = read();
    } catch (...) {
        lock.lock();
        refreshing_ = false;
        throw;
    }
    lock.lock();
    refreshing_ = false;
    // A change during the unlocked read makes this result possibly outdated: the caller still gets
    // it, marked with the old generation, but it is not cached.
    if (generation == generation_) {
        list_ = queues;
        readAt_ = now;
    }
    return {queues, now, generation};
}

std::optional<ManagedQueue> ManagedQueueList::find(const std::string& queueId)
{
    for (const ManagedQueue& queue : *snapshot().queues)
        if (strcasecmp(queue.queueId.c_str(), queueId.c_str()) == 0)
            return queue;
    return std::nullopt;
}

void ManagedQueueList::changed()
{
    const std::lock_guard lock(mutex_);
    list_.reset();
    // Raised under the same lock that drops the list, so a refresh in progress notices the change.
    ++generation_;
}

ManagedQueueList& DaemonManagedQueues()
{
    static ManagedQueueList list(CupsQueuesWithDeviceUris, nullptr);
    return list;
}

std::optional<std::string> LocalQueueDeviceUri(const std::string& name)
{
    for (const auto& [queueName, uri] : CupsQueuesWithDeviceUris())
        if (strcasecmp(queueName.c_str(), name.c_str()) == 0)
            return uri;
    return std::nullopt;
}

bool IsForeignQueue(const std::string& name)
{
    const std::optional<std::string> uri = LocalQueueDeviceUri(name);
    // A name without a local queue gives false: only an existing queue can be foreign.
    return uri && !ParseDeviceUri(*uri);
}
