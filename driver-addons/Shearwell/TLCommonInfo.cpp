/*
 * Loads the panel's settings into members and works out an upper limit for each margin edge. load
 * reads all the entries first and calls TLCIRegisterMarginInfo only when they are good, because
 * the limits are built from the lowest, highest and fallback margins just read. The per-edge maps
 * are keyed by the names in findEdge's table, and the getters return nothing for other names.
 */
#include "driver-addons/Shearwell/TLCommonInfo.h"

#include "driver-addons/pdehost/sdk/Text.h"


const OmrelTLCommonInfoRV2::Edge* OmrelTLCommonInfoRV2::findEdge(const std::string& edge)
{
    // Static, so the returned pointer stays valid after the call. Names are compared with their
    // case, so "top" finds nothing.
    static const Edge edges[] = {
        {TLCINameMarginTop, TLCISubKeyMarginTop, TLCIPpdKeyMarginTop},
        {TLCINameMarginBottom, TLCISubKeyMarginBottom, TLCIPpdKeyMarginBottom},
        {TLCINameMarginLeft, TLCISubKeyMarginLeft, TLCIPpdKeyMarginLeft},
        {TLCINameMarginRight, TLCISubKeyMarginRight, TLCIPpdKeyMarginRight},
    };
    for (const auto& e : edges)
        if (edge == e.name)
            return &e;
    return nullptr;
}


bool OmrelTLCommonInfoRV2::load()
{
    // Shared by all the reads below and tested once after them, so a failed load can leave some
    // members already set.
    bool ok = true;
    take(ok, text(TLCIKeyDefaultValue, TLCISubKeyValid), defaultValid_);
    take(ok, text(TLCIKeyDefaultValue, TLCISubKeyImageDirection), defaultDirection_);
    take(ok, text(TLCIKeyDefaultValue, TLCISubKeyPosition), defaultPosition_);
    take(ok, number(TLCIKeyDefaultValue, TLCISubKeyMarginMin), marginMin_);
    take(ok, number(TLCIKeyDefaultValue, TLCISubKeyMarginMax), marginMax_);
    take(ok, number(TLCIKeyDefaultValue, TLCISubKeyMarginLimit), marginLimit_);
    take(ok, text(TLCIKeyID, TLCISubKeyPanelKind), panelKind_);
    take(ok, text(TLCIKeyTicketKey, TLCISubKeyValid), keyValid_);
    take(ok, text(TLCIKeyTicketKey, TLCISubKeyImageDirection), keyDirection_);
    take(ok, text(TLCIKeyTicketKey, TLCISubKeyPosition), keyPosition_);
    take(ok, text(TLCIKeyWording, TLCISubKeyMinLabel), minLabel_);
    take(ok, text(TLCIKeyWording, TLCISubKeyMaxLabel), maxLabel_);
    for (const char* edge : {TLCINameMarginTop, TLCINameMarginBottom, TLCINameMarginLeft, TLCINameMarginRight}) {
        // Never null here, since the loop runs over the same four names as the table. The edge's
        // valueKey serves both dictionaries, once for the default margin and once for the ticket
        // key.
        const Edge* e = findEdge(edge);
        take(ok, number(TLCIKeyDefaultValue, e->valueKey), defaultMargins_[edge]);
        take(ok, text(TLCIKeyTicketKey, e->valueKey), marginKeys_[edge]);
    }
    // The clamp in TLCIVerifyMarginLimit needs lowest <= highest; equal values are allowed and
    // leave one possible limit.
    if (!ok || marginMin_ > marginMax_)
        return false;
    TLCIRegisterMarginInfo();
    return true;
}

std::optional<int64_t> OmrelTLCommonInfoRV2::defaultMarginValue(const std::string& edge) const
{
    const auto it = defaultMargins_.find(edge);
    return it != defaultMargins_.end() ? std::optional<int64_t>(it->second) : std::nullopt;
}

std::optional<std::string> OmrelTLCommonInfoRV2::ticketKeyMargin(const std::string& edge) const
{
    const auto it = marginKeys_.find(edge);
    return it != marginKeys_.end() ? std::optional<std::string>(it->second) : std::nullopt;
}

std::optional<int64_t> OmrelTLCommonInfoRV2::marginLimit(const std::string& edge) const
{
    const auto it = marginInfo_.find(edge);
    // at() throws if the inner key is absent, so code that fills marginInfo_ must store
    // TLCILimitKey for each edge.
    return it != marginInfo_.end() ? std::optional<int64_t>(it->second.at(TLCILimitKey)) : std::nullopt;
}

// Forces a limit into the range from marginMin_ to marginMax_. With 3 and 20, a candidate of 25
// gives 20, while 1 or no candidate gives 3.
int64_t OmrelTLCommonInfoRV2::TLCIVerifyMarginLimit(std::optional<int64_t> candidate) const
{
    if (!candidate || *candidate < marginMin_)
        return marginMin_;
    if (*candidate > marginMax_)
        return marginMax_;
    return *candidate;
}

void OmrelTLCommonInfoRV2::TLCIRegisterMarginInfo()
{
    for (const char* edge : {TLCINameMarginTop, TLCINameMarginBottom, TLCINameMarginLeft, TLCINameMarginRight}) {
        const auto attribute = ppdFindAttribute(findEdge(edge)->attribute);
        // An edge without its PPD attribute falls back to the list's common limit. Either number
        // goes through the range check, so the fallback may be cut as well.
        const int64_t candidate = attribute ? pdekit::LeadingInteger(*attribute) : marginLimit_;
        // The edge's entry is replaced as a whole, so calling this again refreshes the limits
        // without leaving old ones behind.
        marginInfo_[edge] = {{TLCILimitKey, TLCIVerifyMarginLimit(candidate)}};
    }
}
