// The password item in a real Secret Service: each test re-runs itself inside a
// private D-Bus session (dbus-run-session) with its own gnome-keyring, HOME and
// XDG_RUNTIME_DIR, and the outer run checks the inner one's result and output.
#include "Common/Keychain.h"
#include "tests/common/ConfigFixture.h"
#include "tests/support/testutil/Polling.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

using namespace configtest;

namespace {

// RunInnerSession puts this variable into the child's environment. Its presence, whatever the
// value, tells a process that it is the inner run and must not start another session.
constexpr const char* kInnerRun = "PELLORA_KEYRING_SESSION";
// The accented letter is spelled as two UTF-8 bytes, so the text is 12 bytes but 11 characters,
// and the round trip covers non-ASCII text and a space.
const char* const kFirstPassword = "s3cr\xc3\xa9t pass";
const char* const kSecondPassword = "second-Secret-42";

bool InsideKeyringSession()
{
    return getenv(kInnerRun) != nullptr;
}

struct InnerResult {
    // Stays -1 when the run could not even be prepared, so the outer test's comparison with 0
    // fails instead of passing on an empty result.
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs this test program again, limited to the current test, under dbus-run-session.
InnerResult RunInnerSession()
{
    // Set only while a test is running, so this function must be called from a test body.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // For the missing-item test this gives
    // "--gtest_filter=Keychain.MissingItemGivesTwoAndLogsOnce", so the inner process runs that one
    // test.
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096] = {};
    // readlink adds no NUL. The zeroed array and the size reduced by one leave one behind the
    // path.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};

    TempFolder home;
    const auto runtime = home / "run";
    // A runtime directory must be accessible to its owner alone, hence mode 0700.
    mkdir(runtime.c_str(), 0700);
    std::vector<std::string> env{"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                 "XDG_DATA_HOME=" + (home / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(), std::string(kInnerRun) + "=1",
                                 "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    // Only locale and sanitizer settings pass through from the outer environment. The "=" is part
    // of each prefix, so LANGUAGE=de is not taken for LANG=.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        for (const char* keep : {"LANG=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="})
            if (entry.rfind(keep, 0) == 0)
                env.push_back(entry);
    }
    // The "--" ends the options of dbus-run-session, so the filter reaches the test program. The
    // tool exits with that program's status, which is how the inner verdict gets back here.
    const std::vector<std::string> argv{"dbus-run-session", "--", self, filter};

    InnerResult result;
    // A memory file cannot fill up like a pipe that nobody reads while the child runs. Both output
    // streams share it, which keeps their writes in order.
    const int out = memfd_create("inner-output", MFD_CLOEXEC);
    // Only `env`: none of the test's own variables.
    result.status = testutil::RunToExit(argv, env,
                                        {{STDIN_FILENO, -1, "/dev/null", O_RDONLY},
                                         {STDOUT_FILENO, out},
                                         {STDERR_FILENO, out}},
                                        {}, {.droppedEnv = {""}});
    char buffer[4096];
    off_t offset = 0;
    ssize_t got;
    // The child's writes moved the file offset it shares with this descriptor, so a plain read
    // would start at the end. pread with its own offset starts at 0.
    while ((got = pread(out, buffer, sizeof buffer, offset)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    close(out);
    return result;
}

// Inside the session: gnome-keyring with an unlocked login keyring (empty password).
class KeyringDaemon {
public:
    // If no pipe can be made, pid_ stays -1 and WaitUntilReady reports false.
    KeyringDaemon()
    {
        int input[2];
        // Close-on-exec keeps the write end out of the daemon. Otherwise it would hold its own
        // input open and never see the end of it.
        if (pipe2(input, O_CLOEXEC) != 0)
            return;
        try {
            pid_ = testutil::Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                   {}, {{STDIN_FILENO, input[0]}, {STDOUT_FILENO, -1, "/dev/null", O_WRONLY}});
        } catch (const std::runtime_error&) {
            pid_ = -1;
        }
        close(input[0]);
        // An empty line is the login keyring's (empty) password.
        (void)!write(input[1], "\n", 1);
        // Gives the daemon end of input after that one line.
        close(input[1]);
    }
    // A copy would signal and reap the same process a second time.
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;
    ~KeyringDaemon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            // Reaps the daemon, so it has ended before the inner test process goes on to exit.
            waitpid(pid_, &status, 0);
        }
    }

    // Waits (bounded) until the service owns its bus name and has a default collection.
    bool WaitUntilReady() const
    {
        // Without a daemon there is nothing to wait for, so the test fails at once instead of
        // using up the polling time.
        if (pid_ <= 0)
            return false;
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return false;
        }
        // A failed or timed-out call counts as "not yet" and is tried again until WaitUntil gives
        // up.
        const bool serving = testutil::WaitUntil([bus] {
            bool ready = false;
            // The bus itself is asked first, because this question starts no service. Calling the
            // secrets name before it has an owner could make the bus activate another provider.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                2000, nullptr, nullptr);
            gboolean owned = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            if (owned) {
                reply = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                    "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                    2000, nullptr, nullptr);
                if (reply) {
                    // The "&o" format borrows the text from the reply, so it must be compared
                    // before the reply is released.
                    const gchar* path = nullptr;
                    g_variant_get(reply, "(&o)", &path);
                    // The service answers "/" when the alias points to no collection. Owning the
                    // name is therefore not enough: a write at that moment would have no default
                    // collection to go to.
                    ready = path && std::strcmp(path, "/") != 0;
                    g_variant_unref(reply);
                }
            }
            return ready;
        });
        g_object_unref(bus);
        return serving;
    }

private:
    pid_t pid_ = -1;
};

// Items with our attributes, asked of the service directly over D-Bus.
int CountItems()
{
    // Returns -1 when the bus or the call fails, so a failure cannot pass for a count of zero.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return -1;
    }
    // g_variant_new consumes the builder, and the call takes over the resulting arguments, so
    // neither is released here.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", kKeychainService);
    g_variant_builder_add(&attributes, "{ss}", "account", kKeychainAccount);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    g_clear_error(&error);
    int count = -1;
    if (reply) {
        // SearchItems lists unlocked and locked matches separately. Both are added, so one item
        // counts as 1 in either state.
        GVariant* unlocked = g_variant_get_child_value(reply, 0);
        GVariant* locked = g_variant_get_child_value(reply, 1);
        count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
        g_variant_unref(unlocked);
        g_variant_unref(locked);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return count;
}

// This has to be a macro: its return and its ASSERT_TRUE must leave the test body itself, and the
// daemon object must live until the test ends. It belongs at the very start, since statements
// before it would run in the outer process too. The outer process also checks that neither
// password shows up in the inner output.
#define RUN_INSIDE_KEYRING_SESSION()                                                         \
    if (!InsideKeyringSession()) {                                                           \
        const InnerResult inner = RunInnerSession();                                         \
        EXPECT_EQ(inner.status, 0) << inner.output;                                          \
        EXPECT_EQ(inner.output.find(kFirstPassword), std::string::npos) << inner.output;     \
        EXPECT_EQ(inner.output.find(kSecondPassword), std::string::npos) << "password leaked"; \
        return;                                                                              \
    }                                                                                        \
    KeyringDaemon keyring;                                                                   \
    ASSERT_TRUE(keyring.WaitUntilReady())

TEST(Keychain, PasswordRoundTripsAndIsReplacedInPlace)
{
    RUN_INSIDE_KEYRING_SESSION();
    char buffer[64];

    {
        StderrCapture capture;
        // The write has to be silent when it succeeds.
        PelloraWriteSecureUserConfiguration(kFirstPassword);
        EXPECT_EQ(capture.Text(), "");
    }
    // The filler makes sure that the text compared below was put there by the read.
    std::memset(buffer, 'X', sizeof buffer);
    ASSERT_EQ(PelloraPassword(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, kFirstPassword);

    PelloraWriteSecureUserConfiguration(kSecondPassword);
    ASSERT_EQ(PelloraPassword(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, kSecondPassword);
    EXPECT_EQ(CountItems(), 1) << "a second write replaces the secret, it adds no item";

    // The buffer must hold the password and its NUL.
    const std::size_t exact = std::strlen(kSecondPassword) + 1;
    // The second password has 16 characters, so exact is 17. A size of 17 succeeds; a size of 16
    // gives 3 and an empty text, and buffer[16], the first byte past that size, keeps its filler.
    EXPECT_EQ(PelloraPassword(buffer, exact), 0);
    EXPECT_STREQ(buffer, kSecondPassword);
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(PelloraPassword(buffer, exact - 1), 3);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[exact - 1], 'X') << "nothing written past the given size";
}

// The session has a new HOME and nothing is written first, so the service is reachable but holds
// no matching item. That separates result 2 from the 3 of an unreachable service.
TEST(Keychain, MissingItemGivesTwoAndLogsOnce)
{
    RUN_INSIDE_KEYRING_SESSION();
    char buffer[32];
    std::memset(buffer, 'X', sizeof buffer);
    StderrCapture capture;
    EXPECT_EQ(PelloraPassword(buffer, sizeof buffer), 2);
    const std::string text = capture.Text();
    EXPECT_EQ(Count(text, "Could not find a password in the keychain."), 1) << text;
    EXPECT_EQ(buffer[0], '\0');
}

TEST(Keychain, NoSecretServiceFailsWithThreeAndTheWriteLogsItsMessage)
{
    // The macro is not used because this test must run without a keyring daemon. The bus address
    // has to be replaced before the first keychain call, as GLib keeps a session connection once
    // it is made.
    if (!InsideKeyringSession()) {
        const InnerResult inner = RunInnerSession();
        EXPECT_EQ(inner.status, 0) << inner.output;
        return;
    }
    // A session bus that does not exist: the Secret Service cannot be reached.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    char buffer[32];
    EXPECT_EQ(PelloraPassword(buffer, sizeof buffer), 3);
    StderrCapture capture;
    PelloraWriteSecureUserConfiguration(kFirstPassword);
    const std::string text = capture.Text();
    EXPECT_EQ(Count(text, "Error when writing secure user configuration"), 1) << text;
    // The message about the failed write must not quote the password.
    EXPECT_EQ(text.find(kFirstPassword), std::string::npos);
}

// Locks the login collection with a plain D-Bus call, past libsecret's own objects.
bool LockDefaultCollection()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    const gchar* collections[] = {"/org/freedesktop/secrets/collection/login", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(^ao)", collections), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    g_clear_error(&error);
    bool locked = false;
    if (reply) {
        GVariant* done = g_variant_get_child_value(reply, 0);
        // The first part of the reply lists what was locked without a prompt. One path was
        // requested, so exactly one must come back; an empty list means it is not locked yet.
        locked = g_variant_n_children(done) == 1;
        g_variant_unref(done);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return locked;
}

TEST(Keychain, LockedKeyringThatCannotBeUnlockedRefusesWithOne)
{
    RUN_INSIDE_KEYRING_SESSION();
    PelloraWriteSecureUserConfiguration(kFirstPassword);
    char buffer[64];
    // Read once before locking, so that libsecret holds the item with its old state.
    ASSERT_EQ(PelloraPassword(buffer, sizeof buffer), 0);
    // The lock goes around libsecret, so the cached item may still look unlocked. The next read
    // has to cope with that.
    ASSERT_TRUE(LockDefaultCollection());
    // No prompter can be shown here, so the unlock is refused.
    EXPECT_EQ(PelloraPassword(buffer, sizeof buffer), 1);
    // The earlier read left the password in this buffer, so the empty text shows that a refusal
    // clears it.
    EXPECT_EQ(buffer[0], '\0');
}

} // namespace
