/*
 * Ties one CUPS queue, or a preset of it, to the settings shown for it, and sends documents there
 * as jobs. Opening a session loads the destination's options into a settings store and fetches the
 * printer description (PPD) where there is one. Choosing a preset rebuilds the store in layers:
 * destination options, then the caller's over them, then panel defaults for keys still unset.
 * Conflicts come from marking the store's entries in the PPD, so marks have to follow the
 * settings. Saving and deleting presets rewrite the user's whole destination list, while print
 * streams a file with the options it is given.
 */
#include "driver-addons/pdehost/QueueSession.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <syslog.h>
#include <unistd.h>

namespace pdehost {

namespace {

// Frees a destination list on every way out of a function. Strings taken from the list must be
// copied before the holder goes out of scope.
struct DestsFree {
    int count = 0;
    cups_dest_t* dests = nullptr;
    ~DestsFree() { cupsFreeDests(count, dests); }
};

struct FileClose {
    explicit FileClose(int opened) : fd(opened) {}
    int fd = -1;
    // Not copyable, as two holders of one descriptor would close it twice.
    FileClose(const FileClose&) = delete;
    FileClose& operator=(const FileClose&) = delete;
    ~FileClose()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct OptionsFree {
    int count = 0;
    cups_option_t* options = nullptr;
    ~OptionsFree() { cupsFreeOptions(count, options); }
};

// What libcups tells of the queue itself beside its options (its state, address and
// description): no job carries these, and a preset must not keep them.
bool IsDestinationAttribute(const std::string& name)
{
    static const std::set<std::string> names{
        "auth-info-required",        "device-uri",           "printer-commands",
        "printer-info",              "printer-is-accepting-jobs", "printer-is-shared",
        "printer-is-temporary",      "printer-location",     "printer-make-and-model",
        "printer-mandatory-job-attributes", "printer-name",  "printer-state",
        "printer-state-change-time", "printer-state-reasons", "printer-type",
        "printer-uri-supported",
    };
    // The second test matches a prefix: "marker-levels" is left out, "my-marker-levels" is not.
    return names.count(name) > 0 || name.rfind("marker-", 0) == 0;
}

} // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> DestinationOptions(const std::string& queue,
                                                                                   const std::string& instance)
{
    DestsFree one;
    cups_dest_t* dest =
        cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), instance.empty() ? nullptr : instance.c_str());
    if (!dest)
        return std::nullopt;
    // cupsGetNamedDest hands over a single allocated destination, so it is freed as a list of one.
    one.count = 1;
    one.dests = dest;
    std::vector<std::pair<std::string, std::string>> options;
    for (int i = 0; i < dest->num_options; ++i)
        if (!IsDestinationAttribute(dest->options[i].name))
            options.emplace_back(dest->options[i].name, dest->options[i].value);
    return options;
}

std::vector<std::string> QueueInstances(const std::string& queue)
{
    DestsFree all;
    all.count = cupsGetDests2(CUPS_HTTP_DEFAULT, &all.dests);
    std::vector<std::string> out;
    // Destinations without an instance are the queues themselves. With "office" and "office/draft"
    // listed, this gives "draft" for "office", and QueueNames gives "office" once.
    for (int i = 0; i < all.count; ++i)
        if (all.dests[i].instance && queue == all.dests[i].name)
            out.push_back(all.dests[i].instance);
    return out;
}

bool IsPresetName(const std::string& name)
{
    // The limit counts bytes, not characters, so a name in UTF-8 may reach it sooner.
    if (name.empty() || name.size() > 127)
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // A slash parts queue from instance in "queue/name", and blanks part the fields of a line
        // in the lpoptions file, so either one would change how a saved preset is read back. Bytes
        // above 0x7F pass.
        if (byte <= 0x20 || byte == 0x7f || c == '/')
            return false;
    }
    return true;
}

std::vector<std::string> QueueNames()
{
    DestsFree all;
    all.count = cupsGetDests2(CUPS_HTTP_DEFAULT, &all.dests);
    std::vector<std::string> out;
    for (int i = 0; i < all.count; ++i)
        if (!all.dests[i].instance)
            out.push_back(all.dests[i].name);
    return out;
}

// Gives null only when CUPS does not know the destination. A queue whose description cannot be
// fetched or parsed still gets a session, with ppd_ left null: it then reports no conflicts and
// its jobs carry no panel options.
std::unique_ptr<QueueSession> QueueSession::open(const std::string& queue, const std::string& instance)
{
    auto options = DestinationOptions(queue, instance);
    if (!options)
        return nullptr;
    std::unique_ptr<QueueSession> session(new QueueSession());
    session->queue_ = queue;
    session->instance_ = instance;
    session->settings_ = std::make_unique<PrintSettingsStore>(*options);

    // An empty path and a zero time ask cupsGetPPD3 for a file name of its own and an
    // unconditional fetch. The file is then the caller's to remove.
    char path[PATH_MAX] = "";
    time_t modified = 0;
    if (cupsGetPPD3(CUPS_HTTP_DEFAULT, queue.c_str(), &modified, path, sizeof path) == HTTP_STATUS_OK) {
        // Kept before the file is parsed, so that the destructor removes it even when ppdOpenFile
        // fails.
        session->ppdPath_ = path;
        session->ppd_.reset(ppdOpenFile(path));
        if (session->ppd_)
            session->markSettings();
        else
            syslog(LOG_WARNING, "cannot read the printer description of %s", queue.c_str());
    }
    return session;
}

QueueSession::~QueueSession()
{
    ppd_.reset();
    if (!ppdPath_.empty())
        unlink(ppdPath_.c_str());
}

bool QueueSession::choosePreset(const std::string& instance)
{
    // The lookup comes before any change: for an unknown preset the session keeps its instance and
    // settings.
    auto options = DestinationOptions(queue_, instance);
    if (!options)
        return false;
    instance_ = instance;
    settings_ = std::make_unique<PrintSettingsStore>(*options);
    // Caller options overwrite what the preset holds, while panel defaults below only fill gaps.
    // If the preset has sides=one-sided and the caller gave sides=two-sided-long-edge, the latter
    // stays, whatever a panel's default says.
    for (const auto& [key, value] : callerOptions_)
        settings_->setValue(key, value, false);
    // A panel writes its defaults when it is made, not again: without them a panel not
    // yet opened would send nothing.
    for (const auto& [key, value] : panelDefaults_)
        if (!settings_->value(key))
            settings_->setValue(key, value, false);
    if (ppd_)
        markSettings();
    return true;
}

// Takes the entries as they were before the panels were made and keeps those whose key is new
// since then. A key already in `before` is not recorded even if its value has changed, because the
// destination or the caller supplied it. The list is started afresh at each call.
void QueueSession::keepPanelDefaults(const std::vector<std::pair<std::string, std::string>>& before)
{
    panelDefaults_.clear();
    for (const auto& entry : settings_->entries()) {
        const bool had = std::any_of(before.begin(), before.end(), [&](const auto& e) { return e.first == entry.first; });
        if (!had)
            panelDefaults_.push_back(entry);
    }
}

bool QueueSession::savePreset(const std::string& name, std::string* error)
{
    if (!IsPresetName(name)) {
        *error = "A preset name must not be empty and must not hold blanks or \"/\".";
        return false;
    }
    DestsFree all;
    // cupsSetDests2 writes the list as a whole, so the full list is read, changed in one place and
    // written back. Passing just the new preset would lose the user's others.
    all.count = cupsGetDests2(CUPS_HTTP_DEFAULT, &all.dests);
    // An older preset of this name is dropped first, so saving under a known name replaces it.
    all.count = cupsRemoveDest(queue_.c_str(), name.c_str(), all.count, &all.dests);
    all.count = cupsAddDest(queue_.c_str(), name.c_str(), all.count, &all.dests);
    cups_dest_t* dest = cupsGetDest(queue_.c_str(), name.c_str(), all.count, all.dests);
    if (!dest) {
        *error = "The printer " + queue_ + " is not known here.";
        return false;
    }
    // A new instance starts as a copy of the queue's options: the preset is what the
    // dialog shows now.
    cupsFreeOptions(dest->num_options, dest->options);
    // Both fields are cleared after the free: cupsAddOption would otherwise append to released
    // memory, and the list's holder would free it again.
    dest->num_options = 0;
    dest->options = nullptr;
    for (const auto& [key, value] : settings_->entries())
        dest->num_options = cupsAddOption(key.c_str(), value.c_str(), dest->num_options, &dest->options);
    if (cupsSetDests2(CUPS_HTTP_DEFAULT, all.count, all.dests) != 0) {
        *error = std::string("The preset could not be saved: ") + std::strerror(errno);
        return false;
    }
    // Set only after the write succeeded. The settings need no reload, since they are what was
    // just saved.
    instance_ = name;
    return true;
}

bool QueueSession::deletePreset(std::string* error)
{
    // The queue's own settings are not a preset, so there is nothing to delete.
    if (instance_.empty())
        return true;
    DestsFree all;
    all.count = cupsGetDests2(CUPS_HTTP_DEFAULT, &all.dests);
    all.count = cupsRemoveDest(queue_.c_str(), instance_.c_str(), all.count, &all.dests);
    if (cupsSetDests2(CUPS_HTTP_DEFAULT, all.count, all.dests) != 0) {
        *error = std::string("The preset could not be deleted: ") + std::strerror(errno);
        return false;
    }
    // The deleted instance must not stay chosen, so the session falls back to the queue's own
    // settings, with caller options and panel defaults laid over them again.
    return choosePreset({});
}

void QueueSession::setCallerOptions(std::vector<std::pair<std::string, std::string>> options)
{
    callerOptions_ = std::move(options);
    for (const auto& [key, value] : callerOptions_)
        if (!settings_->setValue(key, value, false))
            syslog(LOG_WARNING, "option %s not taken", key.c_str());
    if (ppd_)
        markSettings();
}

// Needs a loaded ppd_; callers check for it. Defaults are marked first to clear earlier marks,
// otherwise a choice whose option has since left the settings would still count in conflicts().
void QueueSession::markSettings()
{
    OptionsFree options;
    for (const auto& [key, value] : settings_->entries())
        options.count = cupsAddOption(key.c_str(), value.c_str(), options.count, &options.options);
    ppdMarkDefaults(ppd_.get());
    cupsMarkOptions(ppd_.get(), options.count, options.options);
}

std::vector<Conflict> QueueSession::conflicts()
{
    std::vector<Conflict> out;
    if (!ppd_)
        return out;
    // Marked anew because the store may have changed since the last marking. ppdConflicts then
    // sets the `conflicted` flags that the loop reads, so the order matters.
    markSettings();
    if (ppdConflicts(ppd_.get()) == 0)
        return out;
    for (ppd_option_t* option = ppdFirstOption(ppd_.get()); option; option = ppdNextOption(ppd_.get())) {
        if (!option->conflicted)
            continue;
        const ppd_choice_t* choice = ppdFindMarkedChoice(ppd_.get(), option->keyword);
        Conflict conflict{option->keyword, choice ? choice->choice : "", {}};
        // Builds words for the user, such as "Media Type: Glossy", and falls back to the keyword
        // or the choice's own name where the description has no text.
        conflict.label = std::string(option->text[0] ? option->text : option->keyword) + ": " +
                         (choice ? (choice->text[0] ? choice->text : choice->choice) : "");
        out.push_back(std::move(conflict));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> QueueSession::jobOptions(
    const std::vector<std::string>& panelKeys) const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : settings_->entries()) {
        const bool panelKey = std::find(panelKeys.begin(), panelKeys.end(), entry.first) != panelKeys.end();
        // A printer without the option would only carry it along unused.
        if (panelKey && (!ppd_ || !ppdFindOption(ppd_.get(), entry.first.c_str())))
            continue;
        out.push_back(entry);
    }
    return out;
}

int QueueSession::print(const std::string& file, const std::string& title,
                        const std::vector<std::pair<std::string, std::string>>& jobOptions, std::string* error)
{
    OptionsFree options;
    for (const auto& [key, value] : jobOptions)
        options.count = cupsAddOption(key.c_str(), value.c_str(), options.count, &options.options);
    const auto fail = [error](const std::string& text) {
        if (error)
            *error = text;
        return 0;
    };
    // Opened before the job is created, so an unreadable file leaves no empty job in the queue.
    FileClose document {::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (document.fd < 0)
        return fail(std::string("Cannot read ") + file + ": " + std::strerror(errno));
    // The document goes out under the job's title, as lp names standard input "(stdin)":
    // cupsPrintFile2 would name it after the file.
    const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue_.c_str(), title.c_str(), options.count, options.options);
    if (job == 0)
        return fail(cupsLastErrorString());
    const char* format = cupsGetOption("document-format", options.count, options.options);
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, queue_.c_str(), job, title.c_str(), format ? format : CUPS_FORMAT_AUTO,
                          1) != HTTP_STATUS_CONTINUE) {
        // Copied before the cancel, which is a request of its own and would replace the last
        // error.
        const std::string problem = cupsLastErrorString();
        cupsCancelJob2(CUPS_HTTP_DEFAULT, queue_.c_str(), job, 0);
        return fail(problem);
    }
    char buffer[65536];
    std::string problem;
    for (;;) {
        // Sends the file piece by piece: 150,000 bytes on disk typically go as 65,536, 65,536 and
        // 18,928, and the read of 0 ends the loop. A read interrupted by a signal is repeated.
        const ssize_t got = ::read(document.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            problem = "Cannot read " + file + ": " + std::strerror(errno);
        if (got <= 0)
            break;
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, buffer, static_cast<size_t>(got)) != HTTP_STATUS_CONTINUE) {
            problem = cupsLastErrorString();
            break;
        }
    }
    // Called after a failed read or write too, to end the request that was started. Its own error
    // counts only if none came before, so the first cause is the one reported.
    if (cupsFinishDocument(CUPS_HTTP_DEFAULT, queue_.c_str()) != IPP_STATUS_OK && problem.empty())
        problem = cupsLastErrorString();
    if (!problem.empty()) {
        // Part of the document may have reached the scheduler, so the job is cancelled rather than
        // left to print incomplete.
        cupsCancelJob2(CUPS_HTTP_DEFAULT, queue_.c_str(), job, 0);
        return fail(problem);
    }
    return job;
}

} // namespace pdehost
