/*
 * Makes the five tickets of the numbering panel from the CommonInfo and runs restoring, saving,
 * verifying and resetting across them. Group calls walk BNPTMAllTicketsArray(), while calls by
 * name go through find() and the dictionary. Both hand out plain pointers to tickets that the
 * manager owns. create() returns a manager only when the five tickets exist, which is why the
 * loops call through the pointers without a check.
 */
#include "driver-addons/Tallyplate/BNPrintTicketManager.h"

// Makes the tickets one after another and returns none at the first failure; those already made
// are destroyed with the manager.
std::unique_ptr<OmrelBNPrintTicketManagerRV2> OmrelBNPrintTicketManagerRV2::create(
    const std::shared_ptr<OmrelBNCommonInfoRV2>& info)
{
    if (!info)
        return nullptr;
    auto manager = std::make_unique<OmrelBNPrintTicketManagerRV2>();
    using Base = OmrelBNPrintTicketRV2;
    manager->ticketValid_ = Base::create<OmrelBNPrintTicketValidRV2>(info->defaultValid(), info->ticketKeyValid(), info);
    if (!manager->ticketValid_)
        return nullptr;
    // The size, density and colour tickets each get their own localization prefix as an extra
    // argument; the on/off and number tickets take none.
    manager->ticketSize_ = Base::create<OmrelBNPrintTicketPopUpRV2>(info->defaultSize(), info->ticketKeySize(), info,
                                                                    info->prefixForLocalizeSize());
    if (!manager->ticketSize_)
        return nullptr;
    manager->ticketDensity_ = Base::create<OmrelBNPrintTicketPopUpRV2>(
        info->defaultDensity(), info->ticketKeyDensity(), info, info->prefixForLocalizeDensity());
    if (!manager->ticketDensity_)
        return nullptr;
    // defaultColor() already allows for the printer, so on a monochrome one this ticket gets
    // "Black" as its default, whatever the list says.
    manager->ticketColor_ = Base::create<OmrelBNPrintTicketPopUpRV2>(info->defaultColor(), info->ticketKeyColor(), info,
                                                                     info->prefixForLocalizeColor());
    if (!manager->ticketColor_)
        return nullptr;
    // Tickets take their default as text, so a start number of 1 is passed as "1".
    manager->ticketStartNumber_ = Base::create<OmrelBNPrintTicketNumberRV2>(
        std::to_string(info->defaultStartNumber()), info->ticketKeyStartNumber(), info);
    if (!manager->ticketStartNumber_)
        return nullptr;
    return manager;
}

std::vector<OmrelBNPrintTicketRV2*> OmrelBNPrintTicketManagerRV2::BNPTMAllTicketsArray() const
{
    // This is the order in which the group calls reach the tickets, with the on/off ticket first.
    return {ticketValid_.get(), ticketSize_.get(), ticketDensity_.get(), ticketColor_.get(), ticketStartNumber_.get()};
}

std::map<std::string, OmrelBNPrintTicketRV2*> OmrelBNPrintTicketManagerRV2::BNPTMAllTicketsDictionary() const
{
    // Built anew on each call. A std::map sorts by name, so loops that need the fixed ticket order
    // use the array instead. A new ticket has to be added to both.
    return {{BNPTMNameValid, ticketValid_.get()},
            {BNPTMNameSize, ticketSize_.get()},
            {BNPTMNameDensity, ticketDensity_.get()},
            {BNPTMNameColor, ticketColor_.get()},
            {BNPTMNameStartNumber, ticketStartNumber_.get()}};
}

OmrelBNPrintTicketRV2* OmrelBNPrintTicketManagerRV2::find(const std::string& ticketName) const
{
    const auto all = BNPTMAllTicketsDictionary();
    const auto it = all.find(ticketName);
    // An unknown name gives null, which the callers test before they use the ticket.
    return it != all.end() ? it->second : nullptr;
}

void OmrelBNPrintTicketManagerRV2::registerTargetInstances(std::vector<rv2::ViewComponent*> targets,
                                                           const std::string& ticketName)
{
    // With an unknown name the targets are dropped and nothing reports it, so the name must be one
    // of the dictionary's keys.
    if (auto* ticket = find(ticketName))
        ticket->registerTargetInstances(std::move(targets));
}

void OmrelBNPrintTicketManagerRV2::restoreAllTicketsFailSafe()
{
    for (auto* ticket : BNPTMAllTicketsArray())
        ticket->restoreTicketFailSafe();
}

std::string OmrelBNPrintTicketManagerRV2::restoreTicketFailSafe(const std::string& ticketName)
{
    auto* ticket = find(ticketName);
    // An unknown name yields an empty string instead of an error.
    return ticket ? ticket->restoreTicketFailSafe() : std::string();
}

void OmrelBNPrintTicketManagerRV2::saveAllTickets()
{
    for (auto* ticket : BNPTMAllTicketsArray())
        ticket->saveTicket();
}

void OmrelBNPrintTicketManagerRV2::restoreDefaultsExceptValid()
{
    // Recognised by its address, the on/off ticket is skipped, so a reset leaves the function
    // switched as it was.
    for (auto* ticket : BNPTMAllTicketsArray())
        if (ticket != ticketValid_.get())
            ticket->restoreDefaults();
}

void OmrelBNPrintTicketManagerRV2::verifyAllTickets()
{
    for (auto* ticket : BNPTMAllTicketsArray())
        ticket->verifyTicket();
}

void OmrelBNPrintTicketManagerRV2::changeValue(int64_t value, const std::string& ticketName)
{
    // Only the start number takes a numeric value; other names, including those of existing
    // tickets, are ignored. The call goes through the member because find() returns the base type.
    if (ticketName == BNPTMNameStartNumber)
        ticketStartNumber_->changeValue(value);
}
