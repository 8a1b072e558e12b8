#include "Common/Keychain.h"

#include "Common/Log.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

namespace {

const SecretSchema* PasswordSchema()
{
    static const SecretSchema schema = {
        "vnd.pellora.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct ErrorDeleter {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

template <typename T>
struct GObjectDeleter {
    void operator()(T* object) const noexcept { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

bool IsAccessRefused(const GError* error)
{
    return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED);
}

// The result of a failed Secret Service call.
int Failure(const ErrorPtr& error)
{
    // The error text comes from the Secret Service and never holds the secret.
    Log(kLogDebug, "Secret Service look-up failed: %s", error ? error->message : "unknown error");
    return error && IsAccessRefused(error.get()) ? 1 : 3;
}

} // namespace

int PelloraPassword(char* buffer, std::size_t size)
{
    if (!buffer || size == 0)
        return 3;
    buffer[0] = '\0';

    GError* rawError = nullptr;
    const GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &rawError));
    if (!service)
        return Failure(ErrorPtr(rawError));

    // A search (rather than a plain look-up) tells a locked item that could not be
    // unlocked apart from no item at all.
    const std::unique_ptr<GHashTable, void (*)(GHashTable*)> attributes(
        secret_attributes_build(PasswordSchema(), "service", kKeychainService, "account", kKeychainAccount, nullptr),
        g_hash_table_unref);
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* found = secret_service_search_sync(service.get(), PasswordSchema(), attributes.get(), flags, nullptr,
                                              &rawError);
    const std::unique_ptr<GList, void (*)(GList*)> items(
        found, [](GList* list) { g_list_free_full(list, g_object_unref); });
    if (rawError)
        return Failure(ErrorPtr(rawError));
    if (!items) {
        Log(kLogError, "Could not find a password in the keychain.");
        return 2;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    // The value's memory is wiped when its last reference goes.
    const std::unique_ptr<SecretValue, void (*)(SecretValue*)> value(
        secret_item_get_secret(item), [](SecretValue* v) { secret_value_unref(v); });
    // No secret came with the item: it stayed locked (the unlock prompt was refused or
    // could not be shown). Its cached locked flag may be stale, the missing secret is not.
    if (!value || secret_item_get_locked(item))
        return 1;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (!bytes || length + 1 > size)
        return 3;
    std::memcpy(buffer, bytes, length);
    buffer[length] = '\0';
    return 0;
}

void PelloraWriteSecureUserConfiguration(const char* password)
{
    GError* rawError = nullptr;
    // Storing under the same attributes replaces the secret of an existing item.
    const gboolean stored = password
        && secret_password_store_sync(PasswordSchema(), SECRET_COLLECTION_DEFAULT, kKeychainService,
                                      password, nullptr, &rawError,
                                      "service", kKeychainService,
                                      "account", kKeychainAccount, nullptr);
    const ErrorPtr error(rawError);
    if (!stored) {
        Log(kLogError, "Error when writing secure user configuration");
        if (error)
            Log(kLogDebug, "Secret Service store failed: %s", error->message);
    }
}
