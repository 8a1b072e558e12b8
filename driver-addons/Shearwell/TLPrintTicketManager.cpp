/*
 * Makes one ticket per setting from the CommonInfo, then passes calls on to them either by ticket
 * name or as a group. create() hands back a manager with its seven ticket pointers set, or
 * nothing, and the group loops depend on that because they call through the pointers unchecked.
 * all() fixes the order of the tickets, and find() pairs that order by index with its own table of
 * names. A call by an unknown name has no effect.
 */
#include "driver-addons/Shearwell/TLPrintTicketManager.h"

namespace {

// Carries a missing margin default through as missing instead of turning it into a number: 12
// becomes "12", no value stays nullopt.
std::optional<std::string> Decimal(std::optional<int64_t> value)
{
    return value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt;
}

} // namespace

// Gives up at the first ticket that cannot be made; the tickets made before it are destroyed with
// the half-filled manager.
std::unique_ptr<OmrelTLPrintTicketManagerRV2> OmrelTLPrintTicketManagerRV2::create(
    const std::shared_ptr<OmrelTLCommonInfoRV2>& info)
{
    if (!info)
        return nullptr;
    auto m = std::make_unique<OmrelTLPrintTicketManagerRV2>();
    using Base = OmrelTLPrintTicketRV2;
    m->ticketValid_ = Base::create<OmrelTLPrintTicketValidRV2>(info->defaultValid(), info->ticketKeyValid(), info);
    if (!m->ticketValid_)
        return nullptr;
    m->ticketDirection_ = Base::create<OmrelTLPrintTicketPopUpRV2>(info->defaultImageDirection(),
                                                                   info->ticketKeyImageDirection(), info);
    if (!m->ticketDirection_)
        return nullptr;
    m->ticketPosition_ =
        Base::create<OmrelTLPrintTicketPopUpRV2>(info->defaultPosition(), info->ticketKeyPosition(), info);
    if (!m->ticketPosition_)
        return nullptr;
    // margins[i] is filled from the name in edges[i], so both arrays must keep the same order. The
    // slots hold addresses of the members, which lets one loop fill four separate pointers.
    std::unique_ptr<OmrelTLPrintTicketMarginRV2>* margins[] = {&m->ticketMarginTop_, &m->ticketMarginBottom_,
                                                               &m->ticketMarginLeft_, &m->ticketMarginRight_};
    const char* edges[] = {TLPTMNameMarginTop, TLPTMNameMarginBottom, TLPTMNameMarginLeft, TLPTMNameMarginRight};
    for (int i = 0; i < 4; ++i) {
        *margins[i] = Base::create<OmrelTLPrintTicketMarginRV2>(Decimal(info->defaultMarginValue(edges[i])),
                                                                info->ticketKeyMargin(edges[i]), info);
        if (!*margins[i])
            return nullptr;
    }
    return m;
}

std::vector<OmrelTLPrintTicketRV2*> OmrelTLPrintTicketManagerRV2::all() const
{
    return {ticketValid_.get(),     ticketDirection_.get(),    ticketPosition_.get(),   ticketMarginTop_.get(),
            ticketMarginBottom_.get(), ticketMarginLeft_.get(), ticketMarginRight_.get()};
}

OmrelTLPrintTicketRV2* OmrelTLPrintTicketManagerRV2::find(const std::string& ticketName) const
{
    // Must list the names in the order of all(): "Position" matches names[2] and returns the third
    // ticket. The loop runs to the size of all(), so a ticket added there needs its name here too.
    const char* names[] = {TLPTMNameValid,     TLPTMNameDirection,  TLPTMNamePosition,   TLPTMNameMarginTop,
                           TLPTMNameMarginBottom, TLPTMNameMarginLeft, TLPTMNameMarginRight};
    const auto tickets = all();
    for (size_t i = 0; i < tickets.size(); ++i)
        if (ticketName == names[i])
            return tickets[i];
    return nullptr;
}

void OmrelTLPrintTicketManagerRV2::registerTargetInstances(std::vector<rv2::ViewComponent*> targets,
                                                           const std::string& ticketName)
{
    if (auto* ticket = find(ticketName))
        ticket->registerTargetInstances(std::move(targets));
}

void OmrelTLPrintTicketManagerRV2::restoreAllTicketFailSafe()
{
    for (auto* ticket : all())
        ticket->restoreTicketFailSafe();
}

std::string OmrelTLPrintTicketManagerRV2::restoreTicketFailSafe(const std::string& ticketName)
{
    auto* ticket = find(ticketName);
    return ticket ? ticket->restoreTicketFailSafe() : std::string();
}

void OmrelTLPrintTicketManagerRV2::saveAllTicket()
{
    for (auto* ticket : all())
        ticket->saveTicket();
}

void OmrelTLPrintTicketManagerRV2::setAllToDefaultExceptValid()
{
    // The on/off ticket is told apart by its address and left alone, so going back to the defaults
    // does not switch the function itself.
    for (auto* ticket : all())
        if (ticket != ticketValid_.get())
            ticket->setToDefault();
}

void OmrelTLPrintTicketManagerRV2::setMarginValue(int64_t value, const std::string& ticketName)
{
    // Comparing with the four margin tickets means that a name such as "Position", which find()
    // knows, still sets nothing here.
    for (auto* margin : {ticketMarginTop_.get(), ticketMarginBottom_.get(), ticketMarginLeft_.get(),
                         ticketMarginRight_.get()})
        if (find(ticketName) == margin)
            margin->setMarginValue(value);
}
