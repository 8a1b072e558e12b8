/*
 * Builds a complete CUPS server tree in a fresh temporary folder, runs cupsd on it and drives it
 * through the CUPS command-line programs and libcups. Construction goes in a fixed order: folder,
 * configuration, process, then polling until an IPP request gets a reply; a failure at any of
 * these steps after the folder exists undoes the earlier ones through stop(). Afterwards the
 * socket path is the one link to the server: client programs get it as CUPS_SERVER, while job
 * queries connect to it directly. Client methods keep no state of their own, so a job is known by
 * the id that submit() returns.
 */
#include "tests/support/cupsd/PrivateCupsd.h"

#include "Platform/UniqueFd.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Polling.h"
#include "tests/support/testutil/Spawn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cups/cups.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Debian's "authenticated" policy, as its cupsd.conf ships it (managed queues use it); the
// queues of the built-in default policy stay as they were.
const std::string kAuthenticatedPolicy =
    "<Policy authenticated>\n"
    "  JobPrivateAccess default\n"
    "  JobPrivateValues default\n"
    "  SubscriptionPrivateAccess default\n"
    "  SubscriptionPrivateValues default\n"
    "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n"
    "    AuthType Default\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes "
    "Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job "
    "Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document>\n"
    "    AuthType Default\n"
    "    Require user @OWNER @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class "
    "CUPS-Set-Default>\n"
    "    AuthType Default\n"
    "    Require user @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Pause-Printer Resume-Printer Enable-Printer Disable-Printer Pause-Printer-After-Current-Job "
    "Hold-New-Jobs Release-Held-New-Jobs Deactivate-Printer Activate-Printer Restart-Printer Shutdown-Printer "
    "Startup-Printer Promote-Job Schedule-Job-After Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>\n"
    "    AuthType Default\n"
    "    Require user @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Cancel-Job CUPS-Authenticate-Job>\n"
    "    AuthType Default\n"
    "    Require user @OWNER @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit All>\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "</Policy>\n";

using namespace std::chrono_literals;

constexpr const char* kCupsLib = "/usr/lib/cups";
constexpr const char* kFilterName = "pellora-passthru";

using testutil::ReadFile;

// The mode is set with chmod after writing because the mode of a newly created file is cut down by
// the umask. An existing file is truncated and gets the new mode as well.
void WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path + ": " + strerror(errno));
}

// mkdir applies the umask to the mode; the chmod after it sets the exact bits. A folder that
// already exists is an error.
void MakeFolder(const std::string& path, mode_t mode = 0755)
{
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
}

void Link(const std::string& target, const std::string& link)
{
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw std::runtime_error("cannot link " + link + ": " + strerror(errno));
}

// Installs a program owned by root with `mode`, as CUPS wants its backends and filters.
void Install(const std::string& source, const std::string& target, mode_t mode)
{
    std::error_code error;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error)
        throw std::runtime_error("cannot copy " + source + ": " + error.message());
    // Changing the owner can clear set-id bits, so the mode comes last. Giving a file to root
    // needs root's rights, so this throws for an ordinary user.
    if (chown(target.c_str(), 0, 0) != 0 || chmod(target.c_str(), mode) != 0)
        throw std::runtime_error("cannot install " + target + ": " + strerror(errno));
}

} // namespace

// Failures to start are reported in the result, not thrown: status stays -1, and the output holds
// Spawn's message, or nothing when argv is empty or the pipe could not be made.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    ProgramResult result;
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0)
        return result;
    pid_t pid = -1;
    try {
        pid = testutil::Spawn(argv, extraEnv, {{0, -1, "/dev/null", O_RDONLY}, {1, fds[1]}, {2, fds[1]}});
    } catch (const std::runtime_error& e) {
        close(fds[0]);
        close(fds[1]);
        result.output = e.what();
        return result;
    }
    // The parent must drop its copy of the write end, or the read below would never see end of
    // file.
    close(fds[1]);
    char buffer[4096];
    // Output is drained before waitpid: a program that fills the pipe blocks until someone reads,
    // so waiting first could hang both sides. The loop ends when the last holder of the write end
    // closes it, which may be a background child that outlives the program.
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            result.output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = testutil::ExitStatusOf(status);
    return result;
}

PrivateCupsd::PrivateCupsd(CupsdOptions options)
{
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array.
    char folder[] = "/var/tmp/pellora-cupsd-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    folder_ = folder;
    socket_ = folder_ + "/cups.sock";
    try {
        // cupsd's children run as lp and must reach their files.
        if (chmod(folder_.c_str(), 0755) != 0)
            throw std::runtime_error("cannot chmod " + folder_);
        writeConfiguration(options);
        start();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the process and the folder are
        // cleaned up here.
        stop();
        throw;
    }
}

PrivateCupsd::~PrivateCupsd()
{
    stop();
}

void PrivateCupsd::writeConfiguration(const CupsdOptions& options)
{
    const std::string root = folder_ + "/root";
    const std::string bin = folder_ + "/bin";
    // Parents come before their subfolders, since MakeFolder creates a single level.
    for (const char* sub : {"/root", "/bin", "/bin/backend", "/spool", "/cache", "/state", "/log", "/ssl",
                            "/test-filter"})
        MakeFolder(folder_ + sub);
    // The sticky bit lets members of the group write here without removing each other's files.
    MakeFolder(folder_ + "/spool/tmp", 01770);

    // ServerBin: the system's daemon, filter, notifier... folders, and a backend folder
    // holding only the backends this test asked for.
    for (const auto& entry : fs::directory_iterator(kCupsLib)) {
        const std::string name = entry.path().filename();
        // bin/backend already exists as a real folder, so a link of that name would fail. The
        // other entries are linked, not copied.
        if (name != "backend" && name != "backend-available")
            Link(entry.path(), bin + "/" + name);
    }
    for (const auto& name : options.systemBackends) {
        const std::string source = std::string(kCupsLib) + "/backend/" + name;
        if (!fs::exists(source))
            throw std::runtime_error("no system backend " + source);
        Link(source, bin + "/backend/" + name);
    }
    for (const auto& backend : options.extraBackends)
        Install(backend.program, bin + "/backend/" + backend.name, backend.mode);

    // The filter is copied, not linked, so that the file cupsd checks belongs to root.
    Install(std::string(PELLORA_CUPSD_SUPPORT_DIR) + "/" + kFilterName, passThroughFilter(), 0755);
    for (const auto& filter : options.extraFilters)
        Install(filter.program, filterPath(filter.name), 0755);
    std::string ppd = ReadFile(std::string(PELLORA_CUPSD_SUPPORT_DIR) + "/pellora-test.ppd.in");
    // 10 is the length of "@PASSTHRU@". Each search starts again from the beginning and ends
    // because the inserted path does not contain the marker.
    for (std::size_t at; (at = ppd.find("@PASSTHRU@")) != std::string::npos;)
        ppd.replace(at, 10, passThroughFilter());
    WriteFile(testPpd(), ppd, 0644);

    // The socket is the sole Listen line, so no TCP port is taken and several of these servers can
    // run side by side.
    WriteFile(root + "/cupsd.conf",
              "LogLevel " + options.logLevel + "\n"
              "Listen " + socket_ + "\n"
              "Browsing No\n"
              "BrowseLocalProtocols none\n"
              "DefaultShared No\n"
              "WebInterface No\n"
              "ErrorPolicy " + options.errorPolicy + "\n"
              "<Location />\n"
              "  Order allow,deny\n"
              "  Allow all\n"
              "</Location>\n"
              "DefaultAuthType Basic\n" + kAuthenticatedPolicy,
              0644);
    // Whatever cupsd writes is directed into the temporary folder, where stop() removes it;
    // DataDir alone points at the system's files, which are shared.
    WriteFile(root + "/cups-files.conf",
              "ServerRoot " + root + "\n"
              "ServerBin " + bin + "\n"
              "DataDir /usr/share/cups\n"
              "RequestRoot " + folder_ + "/spool\n"
              "TempDir " + folder_ + "/spool/tmp\n"
              "CacheDir " + folder_ + "/cache\n"
              "StateDir " + folder_ + "/state\n"
              "ServerKeychain " + folder_ + "/ssl\n"
              "CreateSelfSignedCerts no\n"
              "ErrorLog " + folder_ + "/log/error_log\n"
              "AccessLog " + folder_ + "/log/access_log\n"
              "PageLog " + folder_ + "/log/page_log\n"
              "Printcap " + folder_ + "/printcap\n"
              "FileDevice " + (options.fileDevice ? "Yes" : "No") + "\n"
              "User lp\n"
              "Group lp\n"
              "SystemGroup root\n",
              0644);
}

void PrivateCupsd::start()
{
    const std::string root = folder_ + "/root";
    const std::string output = folder_ + "/log/cupsd.out";
    // Standard output and error share one open file, as a shell's 2>&1 does.
    const platform::UniqueFd out(open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out)
        throw std::runtime_error("cannot create " + output + ": " + strerror(errno));
    try {
        // -f keeps cupsd in the foreground, so pid_ is the server itself and not a parent that
        // exits at once; stop() relies on this to signal the right process.
        pid_ = testutil::Spawn({"/usr/sbin/cupsd", "-f", "-c", root + "/cupsd.conf", "-s", root + "/cups-files.conf"},
                               {}, {{0, -1, "/dev/null", O_RDONLY}, {1, out.get()}, {2, out.get()}});
    } catch (const std::runtime_error& e) {
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start cupsd: ") + e.what());
    }

    int status = 0;
    // After Exited the pid is forgotten so that stop() does not signal a process that is gone.
    // After TimedOut it is kept, because cupsd still runs and the constructor's handler must end
    // it.
    switch (testutil::WaitStarted(pid_, [this] { return answers(); }, &status)) {
    case testutil::Started::Ready:
        return;
    case testutil::Started::Exited:
        pid_ = -1;
        throw std::runtime_error("cupsd exited with " + std::to_string(status) + ":\n" + errorLog());
    case testutil::Started::TimedOut:
        throw std::runtime_error("cupsd does not answer:\n" + errorLog());
    }
}

// A reply of any kind counts, even one with an IPP error status, such as the one for a server that
// has no queues yet. The connection attempt is limited to 1000 ms so that one probe cannot hold up
// the start-up polling for long.
bool PrivateCupsd::answers() const
{
    http_t* http = httpConnect2(socket_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 1000, nullptr);
    if (!http)
        return false;
    // cupsDoRequest frees the request, so just the response is left to delete.
    ipp_t* response = cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_PRINTERS), "/");
    const bool ok = response != nullptr;
    ippDelete(response);
    httpClose(http);
    return ok;
}

// Serves both the destructor and a failed constructor, so it copes with a cupsd that never
// started. The process is waited for before the folder goes, as it would otherwise still be
// writing there. Removal errors are dropped because a destructor must not throw.
void PrivateCupsd::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        testutil::WaitExit(pid_, 10s);
        pid_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

void PrivateCupsd::exportServer() const
{
    // The environment variable reaches programs started later; cupsSetServer changes libcups in
    // this process, which may have read the variable already.
    setenv("CUPS_SERVER", socket_.c_str(), 1);
    cupsSetServer(socket_.c_str());
}

std::string PrivateCupsd::testPpd() const
{
    return folder_ + "/pellora-test.ppd";
}

std::string PrivateCupsd::passThroughFilter() const
{
    return filterPath(kFilterName);
}

// Works out the path without looking at the disk, so a name that was not installed gives a path to
// nothing.
std::string PrivateCupsd::filterPath(const std::string& name) const
{
    return folder_ + "/test-filter/" + name;
}

ProgramResult PrivateCupsd::run(const std::vector<std::string>& argv) const
{
    return RunProgram(argv, {serverEnv()});
}

void PrivateCupsd::addQueue(const std::string& name, const std::string& deviceUri, const std::string& ppd,
                            const std::vector<std::string>& extraArgs) const
{
    std::vector<std::string> argv{"lpadmin", "-p", name, "-v", deviceUri};
    if (!ppd.empty()) {
        argv.push_back("-P");
        argv.push_back(ppd);
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The place of -E matters: after -p it enables the queue and makes it accept jobs, while
    // before it lpadmin takes it as a request for encryption. With no PPD and no extras, queue "q"
    // gives: lpadmin -p q -v URI -E.
    argv.push_back("-E");
    const ProgramResult result = run(argv);
    if (result.status != 0)
        throw std::runtime_error("lpadmin failed (" + std::to_string(result.status) + "): " + result.output);
}

int PrivateCupsd::submit(const std::string& queue, const std::string& file, const std::vector<std::string>& options,
                         const std::string& title) const
{
    std::vector<std::string> argv{"lp", "-d", queue};
    if (!title.empty()) {
        argv.push_back("-t");
        argv.push_back(title);
    }
    for (const auto& option : options) {
        argv.push_back("-o");
        argv.push_back(option);
    }
    argv.push_back(file);
    const ProgramResult result = run(argv);
    // "request id is <queue>-<job> (1 file(s))"
    const std::string marker = "request id is " + queue + "-";
    // The queue name is part of the marker, so hyphens or digits in it cannot be mistaken for the
    // job id. For queue "q" and "request id is q-12 (1 file(s))" the marker is 16 characters long,
    // and atoi reads 12 and stops at the space.
    const auto at = result.output.find(marker);
    if (result.status != 0 || at == std::string::npos)
        throw std::runtime_error("lp failed (" + std::to_string(result.status) + "): " + result.output);
    return std::atoi(result.output.c_str() + at + marker.size());
}

// 0 is not an IPP job state, so it stands for no connection, no reply or a reply without
// job-state. Callers cannot tell these apart.
ipp_jstate_t PrivateCupsd::jobState(int job) const
{
    http_t* http = httpConnect2(socket_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http)
        return static_cast<ipp_jstate_t>(0);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    ipp_t* response = cupsDoRequest(http, request, "/");
    int state = 0;
    // ippFindAttribute accepts a null response and returns null, so a failed request falls through
    // with state 0.
    if (ipp_attribute_t* attr = ippFindAttribute(response, "job-state", IPP_TAG_ENUM))
        state = ippGetInteger(attr, 0);
    ippDelete(response);
    httpClose(http);
    return static_cast<ipp_jstate_t>(state);
}

bool PrivateCupsd::waitForJobState(int job, ipp_jstate_t state, std::chrono::milliseconds timeout) const
{
    // The state is sampled and compared for equality, so a state the job passes through between
    // two samples can be missed. Brief states are better checked with a job that is held there.
    return testutil::WaitUntil([&] { return jobState(job) == state; }, timeout);
}

ipp_jstate_t PrivateCupsd::waitForJob(int job, std::chrono::milliseconds timeout) const
{
    ipp_jstate_t state = static_cast<ipp_jstate_t>(0);
    // The order of the IPP values carries the test: canceled is 7, aborted 8 and completed 9, with
    // the unfinished states below. A job in state 5 (processing) keeps the wait going, and so does
    // a failed query, which yields 0.
    const bool ended = testutil::WaitUntil([&] {
        state = jobState(job);
        return state >= IPP_JSTATE_CANCELED;
    }, timeout);
    return ended ? state : static_cast<ipp_jstate_t>(0);
}

std::string PrivateCupsd::errorLog() const
{
    // cupsd.out is added because messages printed before cupsd opens its own log, such as
    // configuration errors, end up there.
    return ReadFile(folder_ + "/log/error_log") + ReadFile(folder_ + "/log/cupsd.out");
}

} // namespace testsupport
