// In-process notifications: observers register for a name and are called
// synchronously, on the poster's thread, with the notification's object and user
// information (plist-like values).
#pragma once

#include "Common/PlistValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct Notification {
    std::string name;
    std::optional<PlistValue> object;
    std::optional<ValueDictionary> userInfo;
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using ObserverId = std::uint64_t;

    // The program's center.
    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls `observer` for every notification posted with `name` (an empty name: every
    // notification). Any thread.
    ObserverId addObserver(const std::string& name, Observer observer);
    // After it returns the observer is not called for later posts; a post already under
    // way on another thread may still reach it.
    void removeObserver(ObserverId id);

    // Calls the matching observers one after the other on the calling thread, in the
    // order they were added. Observers may add or remove observers and post.
    void post(const Notification& notification);
    void post(const std::string& name, std::optional<PlistValue> object = std::nullopt,
              std::optional<ValueDictionary> userInfo = std::nullopt);

private:
    struct Entry {
        ObserverId id;
        std::string name;
        std::shared_ptr<const Observer> observer;
    };

    std::mutex mutex_;
    std::vector<Entry> entries_;
    ObserverId nextId_ = 1;
};
