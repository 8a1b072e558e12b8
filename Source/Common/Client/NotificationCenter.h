// In-process notifications: observers register for a name and are called
// synchronously, on the poster's thread, with the notification's object and user
// information (plist-like values).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A property-list-like value: text, integer, boolean, array or dictionary.
struct PlistValue;
using ValueArray = std::vector<PlistValue>;
using ValueDictionary = std::map<std::string, PlistValue>;

struct PlistValue {
    std::variant<std::string, std::int64_t, bool, ValueArray, ValueDictionary> value;

    PlistValue() = default;
    PlistValue(std::string text) : value(std::move(text)) {}
    PlistValue(const char* text) : value(std::string(text)) {}
    PlistValue(std::int64_t number) : value(number) {}
    PlistValue(int number) : value(static_cast<std::int64_t>(number)) {}
    PlistValue(bool flag) : value(flag) {}
    PlistValue(ValueArray array) : value(std::move(array)) {}
    PlistValue(ValueDictionary dictionary) : value(std::move(dictionary)) {}

    // The value when it is of that kind, else null.
    const std::string* text() const { return std::get_if<std::string>(&value); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
    const bool* boolean() const { return std::get_if<bool>(&value); }
    const ValueArray* array() const { return std::get_if<ValueArray>(&value); }
    const ValueDictionary* dictionary() const { return std::get_if<ValueDictionary>(&value); }

    bool operator==(const PlistValue& other) const { return value == other.value; }
};

// The text stored under `key`, or none when it is missing or not a text.
std::optional<std::string> DictionaryText(const ValueDictionary& dictionary, const std::string& key);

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
