#include "driver-addons/pdehost/QueueSession.h"

#include <cups/cups.h>

#include <climits>
#include <syslog.h>
#include <unistd.h>

namespace pdehost {

namespace {

struct DestsFree {
    int count = 0;
    cups_dest_t* dests = nullptr;
    ~DestsFree() { cupsFreeDests(count, dests); }
};

struct OptionsFree {
    int count = 0;
    cups_option_t* options = nullptr;
    ~OptionsFree() { cupsFreeOptions(count, options); }
};

} // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> DestinationOptions(const std::string& queue,
                                                                                   const std::string& instance)
{
    DestsFree one;
    cups_dest_t* dest =
        cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), instance.empty() ? nullptr : instance.c_str());
    if (!dest)
        return std::nullopt;
    one.count = 1;
    one.dests = dest;
    std::vector<std::pair<std::string, std::string>> options;
    for (int i = 0; i < dest->num_options; ++i)
        options.emplace_back(dest->options[i].name, dest->options[i].value);
    return options;
}

std::vector<std::string> QueueInstances(const std::string& queue)
{
    DestsFree all;
    all.count = cupsGetDests2(CUPS_HTTP_DEFAULT, &all.dests);
    std::vector<std::string> out;
    for (int i = 0; i < all.count; ++i)
        if (all.dests[i].instance && queue == all.dests[i].name)
            out.push_back(all.dests[i].instance);
    return out;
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

std::unique_ptr<QueueSession> QueueSession::open(const std::string& queue, const std::string& instance)
{
    auto options = DestinationOptions(queue, instance);
    if (!options)
        return nullptr;
    std::unique_ptr<QueueSession> session(new QueueSession());
    session->queue_ = queue;
    session->instance_ = instance;
    session->settings_ = std::make_unique<PrintSettingsStore>(*options);

    char path[PATH_MAX] = "";
    time_t modified = 0;
    if (cupsGetPPD3(CUPS_HTTP_DEFAULT, queue.c_str(), &modified, path, sizeof path) == HTTP_STATUS_OK) {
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
    auto options = DestinationOptions(queue_, instance);
    if (!options)
        return false;
    instance_ = instance;
    settings_ = std::make_unique<PrintSettingsStore>(*options);
    for (const auto& [key, value] : callerOptions_)
        settings_->setValue(key, value, false);
    if (ppd_)
        markSettings();
    return true;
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

void QueueSession::markSettings()
{
    OptionsFree options;
    for (const auto& [key, value] : settings_->entries())
        options.count = cupsAddOption(key.c_str(), value.c_str(), options.count, &options.options);
    ppdMarkDefaults(ppd_.get());
    cupsMarkOptions(ppd_.get(), options.count, options.options);
}

std::vector<std::string> QueueSession::conflicts()
{
    std::vector<std::string> out;
    if (!ppd_)
        return out;
    markSettings();
    if (ppdConflicts(ppd_.get()) == 0)
        return out;
    for (ppd_option_t* option = ppdFirstOption(ppd_.get()); option; option = ppdNextOption(ppd_.get())) {
        if (!option->conflicted)
            continue;
        ppd_choice_t* choice = ppdFindMarkedChoice(ppd_.get(), option->keyword);
        out.push_back(std::string(option->keyword) + "=" + (choice ? choice->choice : ""));
    }
    return out;
}

int QueueSession::print(const std::string& file, const std::string& title, std::string* error)
{
    OptionsFree options;
    for (const auto& [key, value] : settings_->entries())
        options.count = cupsAddOption(key.c_str(), value.c_str(), options.count, &options.options);
    const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue_.c_str(), file.c_str(), title.c_str(), options.count,
                                   options.options);
    if (job == 0 && error)
        *error = cupsLastErrorString();
    return job;
}

} // namespace pdehost
