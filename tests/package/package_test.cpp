// The Debian package of this build: what it holds and with which owner and mode, what
// lintian and systemd think of it, and what dpkg does with it in a throw-away copy of
// the running system (tests/support/overlay-root): install, remove keeping the print
// log and held jobs, purge (which takes the web service's authority from the browsers), and
// the installed daemon serving the demo's print road.
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <iostream>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The path is joined from adjacent string literals, so PELLORA_SOURCE_DIR must expand to a quoted
// string. InOverlay runs this program with the script's shell as its arguments.
const std::string kOverlayRoot = PELLORA_SOURCE_DIR "/tests/support/overlay-root";

// Splits the comma-separated list of targets that the build configured, so that a tree without
// some of the programs is held only to what it can ship. Names are not trimmed: "a, b" would yield
// "a" and " b", and the second would match no row of the table.
std::set<std::string> BuiltTargets()
{
    std::set<std::string> targets;
    std::stringstream list(PELLORA_PACKAGED_TARGETS);
    for (std::string name; std::getline(list, name, ',');)
        targets.insert(name);
    return targets;
}

// The package the build made (tests/package/CMakeLists.txt runs scripts/package).
class Package : public ::testing::Test {
protected:
    // Runs before each test of the fixture. The folder is expected to hold a single package: of
    // several, the last one the iterator yields is kept, and that order is unspecified.
    void SetUp() override
    {
        for (const auto& entry : fs::directory_iterator(PELLORA_PACKAGE_DIR))
            if (entry.path().extension() == ".deb")
                deb_ = entry.path();
        // A fatal failure in SetUp makes GoogleTest skip the test's body, so the tests can use
        // deb_ without checking it again.
        ASSERT_FALSE(deb_.empty()) << "no package in " PELLORA_PACKAGE_DIR;
    }

    fs::path deb_;
};

// One line of the package's listing, kept as text so that it can be compared with the table
// literally. The path is not in here, as it is the key of the map that Contents returns.
struct Entry {
    std::string mode;   // as ls shows it: "-rwxr-xr-x"
    std::string owner;  // "root/root"
    std::string target; // of a link
};

// dpkg-deb -c: "-rwxr-xr-x root/root 863944 2026-12-17 07:05 ./usr/sbin/pellorad".
std::map<std::string, Entry> Contents(const fs::path& deb)
{
    const auto listed = testsupport::RunProgram({"dpkg-deb", "-c", deb.string()});
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one. After a failure the map holds whatever lines could still be parsed.
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::map<std::string, Entry> entries;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        // Splits on white space, so a path is taken to hold no blanks. Size, date and time are
        // read only to get past them.
        std::istringstream words(line);
        Entry entry;
        std::string size, date, time, path, arrow;
        // Lines with fewer than six words are not entries and are passed over.
        if (!(words >> entry.mode >> entry.owner >> size >> date >> time >> path))
            continue;
        // Links are listed as "path -> target". For other entries the read of the arrow fails and
        // the target stays empty.
        if (words >> arrow && arrow == "->")
            words >> entry.target;
        // Directories are listed with a slash at the end. Dropping it gives them the same form of
        // key as files: "./usr/" becomes "./usr" here and "/usr" below. The root, "./", ends up as
        // an empty key, which the tests meet only as a directory.
        if (path.size() > 1 && path.back() == '/')
            path.pop_back();
        entries[path.substr(1)] = entry; // "./usr" -> "/usr"
    }
    return entries;
}

// One row of the table of shipped files. The mode is compared with the listing character by
// character, so it needs the leading type letter and all nine permission letters.
struct Expected {
    const char* path;
    const char* mode;
    const char* builtBy; // the target whose presence in this tree puts the file in; "" always
};

// Every file of the package with its mode; all are root's. The backend is root's alone so
// that CUPS runs it as root; the command filter must be root's and not writable by others,
// or CUPS refuses it.
const Expected kFiles[] = {
    {"/usr/sbin/pellorad", "-rwxr-xr-x", "pellorad"},
    {"/usr/lib/cups/backend/pelloracbe", "-rwx------", "pelloracbe"},
    {"/usr/bin/pellorash", "-rwxr-xr-x", "pellorash"},
    {"/usr/bin/PelloraHelper", "-rwxr-xr-x", "PelloraHelper"},
    {"/etc/xdg/autostart/vnd.pellora.PelloraHelper.desktop", "-rw-r--r--", "PelloraHelper"},
    {"/usr/bin/pellora-print", "-rwxr-xr-x", "pellora-print"},
    {"/usr/share/applications/vnd.pellora.pellora-print.desktop", "-rw-r--r--", "pellora-print"},
    {"/usr/lib/cups/filter/Inkwatch", "-rwxr-xr-x", "Inkwatch"},
    {"/usr/lib/pellora/pkpgcounter/pkpgcounter", "-rwxr-xr-x", "pkpgcounter"},
    {"/lib/systemd/system/pellorad.service", "-rw-r--r--", ""},
    {"/lib/systemd/system/pellorad.socket", "-rw-r--r--", ""},
    {"/etc/default/pellorad", "-rw-r--r--", ""},
    {"/usr/lib/tmpfiles.d/pellora.conf", "-rw-r--r--", ""},
    {"/usr/lib/tmpfiles.d/pellora-spool.conf", "-rw-r--r--", ""},
    {"/usr/share/pellora/Pellora.app/Info.plist", "-rw-r--r--", ""},
    {"/usr/share/pellora/Pellora.app/en.lproj/pellorad.strings", "-rw-r--r--", ""},
    {"/usr/share/pellora/Pellora.app/en.lproj/Localizable.strings", "-rw-r--r--", ""},
    {"/usr/share/man/man8/pellorad.8.gz", "-rw-r--r--", "pellorad"},
    {"/usr/share/man/man8/pelloracbe.8.gz", "-rw-r--r--", "pelloracbe"},
    {"/usr/share/man/man1/pellorash.1.gz", "-rw-r--r--", "pellorash"},
    {"/usr/share/man/man1/pellora-print.1.gz", "-rw-r--r--", "pellora-print"},
    {"/usr/share/man/man8/Inkwatch.8.gz", "-rw-r--r--", "Inkwatch"},
    {"/usr/share/doc/pellora/copyright", "-rw-r--r--", ""},
    {"/usr/share/doc/pellora/changelog.gz", "-rw-r--r--", ""},
    {"/usr/lib/pellora/pde/Tallyplate.plugin/Tallyplate.so", "-rw-r--r--", "Tallyplate"},
    {"/usr/lib/pellora/pde/Shearwell.plugin/Shearwell.so", "-rw-r--r--", "Shearwell"},
    {"/usr/lib/pellora/pde/Huetuner.plugin/Huetuner.so", "-rw-r--r--", "Huetuner"},
};

// A plug-in's bundle also holds its resources: every file under it belongs to it.
const char* BundleOf(const std::string& path)
{
    // rfind with position 0 can match only at the start, so this is a prefix test. The plug-in's
    // .so lies beside Resources, not in it, and therefore needs its own row in the table.
    for (const char* name : {"Tallyplate", "Shearwell", "Huetuner"})
        if (path.rfind(std::string("/usr/lib/pellora/pde/") + name + ".plugin/Resources/", 0) == 0)
            return name;
    // Null sends the caller on to the table. The names returned above are string literals and
    // outlive the call.
    return nullptr;
}

// Compares in both directions: the first loop looks up each table row in the package, and the
// second looks up each packaged entry in the table. Either loop alone would miss one side, a file
// left out or a file too many.
TEST_F(Package, HoldsEveryDeliverableAtItsPlaceWithItsModeAndNothingElse)
{
    const auto contents = Contents(deb_);
    const std::set<std::string> built = BuiltTargets();
    std::set<std::string> expected;
    for (const Expected& file : kFiles) {
        // A row of a target that was not built is skipped before it gets into the expected set. If
        // the package held the file all the same, the second loop would report it as not in the
        // table.
        if (*file.builtBy && !built.count(file.builtBy))
            continue;
        expected.insert(file.path);
        const auto found = contents.find(file.path);
        // Fatal, because the next lines dereference the iterator.
        ASSERT_NE(found, contents.end()) << file.path << " is not in the package";
        EXPECT_EQ(found->second.mode, file.mode) << file.path;
        EXPECT_EQ(found->second.owner, "root/root") << file.path;
    }
    for (const auto& [path, entry] : contents) {
        // Directories have no rows in the table, so their owner is checked but their mode is not.
        if (entry.mode[0] == 'd') {
            EXPECT_EQ(entry.owner, "root/root") << path;
        } else if (const char* bundle = BundleOf(path)) {
            // Resource files are not listed one by one, so new ones need no new row. They may be
            // there only if their plug-in was built, and they must be plain readable files of
            // root.
            EXPECT_TRUE(built.count(bundle)) << path;
            EXPECT_EQ(entry.mode, "-rw-r--r--") << path;
            EXPECT_EQ(entry.owner, "root/root") << path;
        } else {
            EXPECT_TRUE(expected.count(path)) << path << " is in the package but not in the table";
        }
        // /var and /run are made at install and boot (tmpfiles.d), never shipped.
        EXPECT_NE(path.rfind("/var", 0), 0u) << path;
        // Position 0 would mean that the path starts with the prefix. The check covers directories
        // too, so even an empty /run in the package fails.
        EXPECT_NE(path.rfind("/run", 0), 0u) << path;
    }
}

TEST_F(Package, NamesItsDependenciesAndMaintainerScripts)
{
    // Asked for more than one field, dpkg-deb prints each with its name in front, which the search
    // for "Package: pellora" relies on.
    const auto control = testsupport::RunProgram({"dpkg-deb", "-f", deb_.string(), "Package", "Depends"});
    ASSERT_EQ(control.status, 0) << control.output;
    EXPECT_NE(control.output.find("Package: pellora"), std::string::npos) << control.output;
    // Computed from the programs' libraries, and the programs they run.
    for (const char* dependency : {"libc6", "libcups2", "libsqlite3-0", "cups-daemon", "cups-client", "ghostscript"})
        EXPECT_NE(control.output.find(dependency), std::string::npos) << dependency << "\n" << control.output;

    // The information listing names the control files, and only their presence is looked at here.
    // What the scripts do is shown by the tests that install the package.
    const auto info = testsupport::RunProgram({"dpkg-deb", "-I", deb_.string()});
    for (const char* script : {"postinst", "prerm", "postrm", "conffiles"})
        EXPECT_NE(info.output.find(script), std::string::npos) << script << "\n" << info.output;
}

TEST_F(Package, LintianFindsNoError)
{
    // A limit of 0 makes lintian print every occurrence of a tag instead of cutting off a long
    // series, so the loop below sees all the errors.
    const auto lintian = testsupport::RunProgram({"lintian", "--tag-display-limit", "0", deb_.string()});
    std::istringstream lines(lintian.output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    // Only errors fail lintian's status; warnings are shown in the log.
    EXPECT_EQ(lintian.status, 0) << lintian.output;
    // Printed on success as well, since warnings alone do not fail the test and would otherwise go
    // unseen.
    std::cout << lintian.output;
}

// The desktop entries the package installs are what desktops read: the print dialog's,
// with the formats it opens, and the tray application's autostart entry.
TEST_F(Package, ItsDesktopEntriesValidate)
{
    // mkdtemp writes the unique name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char folder[] = "/tmp/pellora-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Takes only the desktop entries out of the package. The two paths reach the shell as $0 and
    // $1, so it does not parse their characters as script.
    const auto extracted = testsupport::RunProgram(
        {"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -x -C \"$1\" --wildcards '*.desktop'", deb_.string(), folder});
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".desktop")
            entries.push_back(entry.path());
    const std::set<std::string> built = BuiltTargets();
    // tar fails when its pattern matches nothing, which is right for a tree that builds neither
    // program. With no entries the status is compared with itself and passes; otherwise it must be
    // 0. The count on the next line still catches entries that should have been there.
    EXPECT_EQ(extracted.status, entries.empty() ? extracted.status : 0) << extracted.output;
    // count() on a set is 0 or 1, so the sum is the number of entries due: 0, 1 or 2.
    EXPECT_EQ(entries.size(), built.count("pellora-print") + built.count("PelloraHelper")) << extracted.output;
    for (const fs::path& entry : entries) {
        const auto validated = testsupport::RunProgram({"desktop-file-validate", entry.string()});
        EXPECT_EQ(validated.status, 0) << entry << "\n" << validated.output;
        // The validator can print warnings and hints and still exit with 0, so silence is required
        // as well.
        EXPECT_EQ(validated.output, "") << entry;
        if (entry.filename() == "vnd.pellora.pellora-print.desktop") {
            const std::string text = testutil::ReadFile(entry);
            // The whole line is matched, with its last semicolon and the line end, so a format
            // added to or dropped from the list has to be changed here too.
            EXPECT_NE(text.find("MimeType=application/pdf;application/postscript;text/plain;\n"), std::string::npos)
                << text;
        }
    }
    fs::remove_all(folder);
}

TEST_F(Package, SystemdAcceptsTheUnit)
{
    const fs::path root = "/var/tmp/package-unit";
    // A fixed path, so the tree of an earlier run is removed first. Files left from another
    // package could otherwise satisfy the unit.
    fs::remove_all(root);
    fs::create_directories(root);
    const auto extracted = testsupport::RunProgram({"dpkg-deb", "-x", deb_.string(), root.string()});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    // --root: the unit and the program it starts as the package puts them down.
    const auto verify = testsupport::RunProgram({"systemd-analyze", "verify", "--man=no", "--recursive-errors=no",
                                                 "--root=" + root.string(), "pellorad.service", "pellorad.socket"});
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Warnings need not change the status, so the output has to be empty too.
    EXPECT_EQ(verify.output, "");
}

// A script run in a throw-away overlay of the running system, with the package at $DEB.
testsupport::ProgramResult InOverlay(const fs::path& deb, const std::string& script)
{
    // With -e, -u and pipefail, an unguarded command that fails, an unset variable or a broken
    // pipeline ends the script with an error. The callers assert the status first and then look
    // for the lines the script printed. DEB, TOP and BUILD_DIR arrive through the environment, so
    // paths are not pasted into the script's text.
    return testsupport::RunProgram({kOverlayRoot, "bash", "-euo", "pipefail", "-c", script},
                                   {"DEB=" + deb.string(), "TOP=" PELLORA_SOURCE_DIR, "BUILD_DIR=" PELLORA_BINARY_DIR});
}

// Takes one overlay through install, first request, remove, purge and a second install over an
// administrator's policy file. The script prints facts as "name: value" lines and the C++ side
// compares them, so a failure shows the whole run.
TEST_F(Package, InstallsRemovesKeepingTheDataAndPurgesWithoutChangingTheMachine)
{
    // Noted before the run, because the machine may have the package installed already. The end of
    // the test compares with this instead of expecting it to be absent.
    const bool installedBefore = fs::exists("/usr/sbin/pellorad");
    // The sh delimiter is needed because the script is full of )" sequences, which would end a
    // plain raw string. The order of steps matters. The identity and authority are copied out
    // before the purge deletes them, and served again afterwards to show that trust has gone while
    // the certificate still verifies. The daemon is stopped before its database is overwritten
    // with a marker. grep -c exits with 1 when it counts 0, hence the "|| true" where 0 is
    // expected.
    const auto run = InOverlay(deb_, R"sh(
        # The system's store starts empty, so that making it again costs nothing: only the
        # authority's coming and going is looked at. Other packages' hooks of the store
        # (Java's key store) and the manual pages' index are not ours to run.
        mount -t tmpfs tmpfs /etc/ssl/certs
        : >/etc/ca-certificates.conf
        mount -t tmpfs tmpfs /etc/ca-certificates/update.d
        rm -f /var/lib/man-db/auto-update
        dpkg -i "$DEB" >/dev/null
        echo "status: $(dpkg-query -W -f='${Status}' pellora)"
        for f in /usr/sbin/pellorad /usr/lib/cups/backend/pelloracbe; do
            echo "installed: $f $(stat -c '%a %U' "$f")"
        done
        echo "spool: $(stat -c '%a %U' /var/spool/pellora)"
        echo "bundle: $(readlink -f /var/pellora/Pellora.app)"
        echo "enabled: $(readlink /etc/systemd/system/multi-user.target.wants/pellorad.service)"
        echo "enabled: $(readlink /etc/systemd/system/sockets.target.wants/pellorad.socket)"
        # The installation made the web service's identity and trusted its authority in the
        # system's store and the browsers' policies; Firefox's installs that one file and
        # loads no module that would trust the whole store.
        echo "trusted: chromium policy $(grep -c CACertificates /etc/chromium/policies/managed/pellora-local-ca.json)"
        echo "trusted: firefox policy $(grep -c '"/usr/local/share/ca-certificates/pellora-local-ca.crt"' \
            /etc/firefox/policies/policies.json)"
        echo "firefox modules: $(grep -c -e p11-kit -e SecurityDevices /etc/firefox/policies/policies.json || true)"
        echo "trusted: anchors $(trust list --filter=ca-anchors | grep -c 'label: Pellora Local CA')"
        # So the daemon's first HTTPS request is served at once, verified by the store.
        /usr/sbin/pellorad 7 >/var/tmp/daemon.log 2>&1 &
        daemon=$!
        curl -sS --retry 120 --retry-connrefused --retry-delay 1 --max-time 20 \
            -o /dev/null https://localhost:8090/api/general/queues && echo "first request verified"
        echo "made by the daemon: $(grep -c OSStatus /var/tmp/daemon.log || true)"
        # What served it, kept for after the purge: the identity and its authority.
        openssl pkcs12 -in /var/pellora/keychain/PelloraNavigator.p12 -nodes \
            -passin file:/var/pellora/keychain/passphrase -out /var/tmp/identity.pem
        cp /usr/local/share/ca-certificates/pellora-local-ca.crt /var/tmp/authority.pem
        kill -INT "$daemon"
        wait "$daemon" || true
        echo "log row" >/var/pellora/pellora.db
        echo "held job" >/var/spool/pellora/held-job
        dpkg -r pellora >/dev/null
        echo "after remove: $(dpkg-query -W -f='${Status}' pellora)"
        [ -e /usr/sbin/pellorad ] || echo "daemon removed"
        echo "kept: $(cat /var/pellora/pellora.db), $(cat /var/spool/pellora/held-job)"
        echo "kept setting: $(cat /etc/default/pellorad | grep -c PELLORAD_LOG_LEVEL)"
        [ -e /var/pellora/Pellora.app ] || echo "bundle link removed"
        dpkg -P pellora >/dev/null
        dpkg-query -W pellora >/dev/null 2>&1 || echo "purged"
        [ -e /var/pellora/pellora.db ] || echo "print log gone"
        [ -e /var/spool/pellora/held-job ] || echo "held jobs gone"
        [ -e /etc/default/pellorad ] || echo "setting gone"
        for f in /usr/local/share/ca-certificates/pellora-local-ca.crt \
                 /etc/chromium/policies/managed/pellora-local-ca.json /etc/firefox/policies/policies.json; do
            [ ! -e "$f" ] || echo "purge kept $f"
        done
        echo "purged: anchors $(trust list --filter=ca-anchors | grep -c 'label: Pellora Local CA' || true)"
        # The same identity served again: its authority still vouches for it, but the
        # browser no longer trusts the authority.
        openssl s_server -accept 4433 -cert /var/tmp/identity.pem -www >/var/tmp/server.log 2>&1 &
        server=$!
        echo "authority verifies: $(curl -sS --retry 30 --retry-connrefused --retry-delay 1 \
            --cacert /var/tmp/authority.pem https://localhost:4433/ | grep -c 'Ciphers supported')"
        mkdir -p /var/tmp/browser
        HOME=/var/tmp/browser chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
            --disable-background-networking --disable-component-update --disable-sync \
            --user-data-dir=/var/tmp/browser/profile --dump-dom https://localhost:4433/ \
            >/var/tmp/dom 2>/dev/null || true
        echo "chromium shows the page: $(grep -c 'Ciphers supported' /var/tmp/dom || true)"
        # A new Firefox profile: the browser refuses the authority (its TLS alert).
        : >/var/tmp/server.log
        mkdir -p /var/tmp/browser/firefox
        HOME=/var/tmp/browser firefox-esr --headless --no-remote --profile /var/tmp/browser/firefox \
            https://localhost:4433/ >/dev/null 2>&1 &
        firefox=$!
        for _ in $(seq 240); do grep -q 'alert unknown ca' /var/tmp/server.log && break; sleep 0.5; done
        kill "$firefox" "$server"
        wait "$firefox" || true
        echo "firefox refuses the authority: $(grep -c 'alert unknown ca' /var/tmp/server.log | sed 's/^[1-9].*/yes/')"
        # An administrator's own Firefox policies keep all but the authority's entry.
        mkdir -p /etc/firefox/policies
        echo '{"policies": {"DisableTelemetry": true}}' >/etc/firefox/policies/policies.json
        dpkg -i "$DEB" >/dev/null
        echo "added to the administrator's: $(grep -c -e DisableTelemetry -e pellora-local-ca \
            /etc/firefox/policies/policies.json)"
        dpkg -P pellora >/dev/null
        echo "purged from the administrator's: $(grep -c pellora-local-ca /etc/firefox/policies/policies.json || true)"
        echo "administrator's kept: $(grep -c DisableTelemetry /etc/firefox/policies/policies.json)"
    )sh");
    // Checked before the lines, since a script that stopped early would make each later line look
    // like a separate failure.
    ASSERT_EQ(run.status, 0) << run.output;
    // Each text is searched for anywhere in the output, so the order here is free and does not
    // follow the script. "deinstall ok config-files" is dpkg's state for a package removed but not
    // purged. The count of 2 for the administrator's file is one line with DisableTelemetry plus
    // one with the authority; after the purge these become 1 and 0. Firefox may raise its alert
    // several times, so the script turns any count above 0 into "yes".
    for (const char* line : {
             "status: install ok installed",
             "installed: /usr/sbin/pellorad 755 root",
             "installed: /usr/lib/cups/backend/pelloracbe 700 root",
             "spool: 700 root",
             "bundle: /usr/share/pellora/Pellora.app",
             "enabled: /lib/systemd/system/pellorad.service",
             "enabled: /lib/systemd/system/pellorad.socket",
             "after remove: deinstall ok config-files",
             "daemon removed",
             "kept: log row, held job",
             "kept setting: 1",
             "bundle link removed",
             "purged",
             "print log gone",
             "held jobs gone",
             "setting gone",
             "trusted: chromium policy 1",
             "trusted: firefox policy 1",
             "firefox modules: 0",
             "first request verified",
             "made by the daemon: 0",
             "firefox refuses the authority: yes",
             "added to the administrator's: 2",
             "purged from the administrator's: 0",
             "administrator's kept: 1",
             "trusted: anchors 1",
             "purged: anchors 0",
             "authority verifies: 1",
             "chromium shows the page: 0",
         })
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    // The script prints this only for a certificate or policy file that still exists after the
    // purge, so here the absence of a line is the proof.
    EXPECT_EQ(run.output.find("purge kept"), std::string::npos) << run.output;

    // The machine outside the overlay never saw the package.
    EXPECT_EQ(fs::exists("/usr/sbin/pellorad"), installedBefore);
    // On a machine that had the package before, dpkg knows it rightly and the query would succeed,
    // so it is made only where the package was absent.
    if (!installedBefore) {
        EXPECT_NE(testsupport::RunProgram({"dpkg-query", "-W", "pellora"}).status, 0);
    }
}

// Runs the demo against the installed files instead of the build tree's. Since both could give the
// same results, the script first marks the installed ones: a changed message text, a changed log
// level, and wrappers that record each run.
TEST_F(Package, TheInstalledDaemonStartedAsItsUnitServesThePrintRoad)
{
    // Each wrapper takes the program's own path, while the program moves to the same name with
    // ".installed" added. It logs its resolved path and first two arguments, then replaces itself
    // with the program through exec -a, which keeps the name it was called by. The mode is read
    // before the move and put on the wrapper, because a file made by redirection is not executable
    // and the backend's 700 decides which user CUPS runs it as. All the edits come before the demo
    // starts the daemon, so that it reads them.
    const auto run = InOverlay(deb_, R"sh(
        # The installation trusts the web service's authority: the system's store starts
        # empty, so that making it again costs nothing, and without other packages' hooks.
        mount -t tmpfs tmpfs /etc/ssl/certs
        : >/etc/ca-certificates.conf
        mount -t tmpfs tmpfs /etc/ca-certificates/update.d
        dpkg -i "$DEB" >/dev/null
        # The demo follows the daemon's info lines: the administrator's setting raises the
        # level the unit passes.
        sed -i 's/^PELLORAD_LOG_LEVEL=.*/PELLORAD_LOG_LEVEL=7/' /etc/default/pellorad
        # The installed bundle words message 17 (key 298) otherwise than the built-in
        # text: only a daemon reading this very file shows it to the signed-in user.
        strings=/usr/share/pellora/Pellora.app/en.lproj/pellorad.strings
        sed -i 's/^"298" = .*/"298" = "Signed in, worded by the installed bundle";/' "$strings"
        echo "bundle text: $(grep '^"298" = ' "$strings")"
        # The installed backend and page counter note each run (the path they were started
        # by, resolved), then run as installed: the record shows which files served the road.
        # The page counter runs as lp: the record is writable by everyone.
        install -m 666 /dev/null /var/tmp/package-runs
        for program in /usr/lib/cups/backend/pelloracbe /usr/lib/pellora/pkpgcounter/pkpgcounter; do
            mode=$(stat -c %a "$program")
            mv "$program" "$program.installed"
            printf '%s\n' '#!/bin/bash' \
                'echo "ran: $(readlink -f "$0") ${*:1:2}" >>/var/tmp/package-runs' \
                "exec -a \"\$0\" $program.installed \"\$@\"" >"$program"
            chmod "$mode" "$program"
        done
        PELLORA_DEMO_INSTALLED=1 "$TOP/scripts/demo" --in-sandbox
        cat /var/tmp/package-runs
        echo "bundle used: $(readlink -f /var/pellora/Pellora.app)"
    )sh");
    // The demo's own failures arrive here too, because -e ends the script when it returns an
    // error.
    ASSERT_EQ(run.status, 0) << run.output;
    // Searched for in any order. The backend's line ends in a blank after the job id, so that job
    // 1 is not mistaken for 10 and a second argument must follow. The level 7 in the daemon's
    // command line can be traced to the sed on /etc/default/pellorad, and the notification's
    // caption to the edited entry 298.
    for (const char* line : {
             // The unit's command line with the log level of /etc/default/pellorad.
             "pellorad: /usr/sbin/pellorad 7",
             "release ticket-1: answered 7",
             "identical to the document",
             "Offline report",
             "the uploaded row is deleted",
             "held across a restart",
             "== done",
             // A job passed through the installed backend (its first two arguments: job
             // id and user), and the page count was made by the installed counter.
             "ran: /usr/lib/cups/backend/pelloracbe 1 ",
             "ran: /usr/lib/pellora/pkpgcounter/pkpgcounter -c gcp",
             "parse ticket result ticket \"",
             "bundle used: /usr/share/pellora/Pellora.app",
             "bundle text: \"298\" = \"Signed in, worded by the installed bundle\";",
             // The server's notification, its caption a message id, as the tray got it.
             "tray | notification \"Signed in, worded by the installed bundle\" \"Sent by pellora-test-server.\"",
         })
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    // The built-in text would mean the daemon read some other bundle, or none.
    EXPECT_EQ(run.output.find("\"Authentication successful\""), std::string::npos) << run.output;
}

} // namespace
