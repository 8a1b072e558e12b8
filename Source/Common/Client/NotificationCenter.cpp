/*
 * Keeps the observers in one list under a mutex and calls them outside it. A post first collects
 * shared pointers to the matching observers, so one that is removed meanwhile stays alive until
 * the post is done with it.
 */
#include "Common/Client/NotificationCenter.h"

#include <algorithm>

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name, Observer observer)
{
    std::lock_guard lock(mutex_);
    // Ids count up from 1 under the lock and are not reused after a removal, so an old id cannot
    // remove a newer observer.
    const ObserverId id = nextId_++;
    entries_.push_back({id, name, std::make_shared<const Observer>(std::move(observer))});
    return id;
}

void NotificationCenter::removeObserver(ObserverId id)
{
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
}

void NotificationCenter::post(const Notification& notification)
{
    // Observers run without the lock, so they may add, remove and post themselves.
    std::vector<std::shared_ptr<const Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.name.empty() || entry.name == notification.name)
                matching.push_back(entry.observer);
        }
    }
    for (const auto& observer : matching) {
        // Calling an empty std::function would throw and keep the remaining observers from being
        // reached.
        if (*observer)
            (*observer)(notification);
    }
}

void NotificationCenter::post(const std::string& name, std::optional<PlistValue> object,
                              std::optional<ValueDictionary> userInfo)
{
    post(Notification{name, std::move(object), std::move(userInfo)});
}
