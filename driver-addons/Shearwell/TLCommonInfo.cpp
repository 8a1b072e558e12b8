#include "TLCommonInfo.h"

#include "driver-addons/pdehost/sdk/Text.h"

#include <syslog.h>

const OmrelTLCommonInfoRV2::Edge* OmrelTLCommonInfoRV2::findEdge(const std::string& edge)
{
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

std::shared_ptr<OmrelTLCommonInfoRV2> OmrelTLCommonInfoRV2::create(pde::HostInfo* callback,
                                                                    std::shared_ptr<const pdekit::Bundle> bundle)
{
    if (!callback || !bundle)
        return nullptr;
    auto list = bundle->plistResource(TLCISettingInfoName);
    if (!list)
        return nullptr;
    auto info = std::make_shared<OmrelTLCommonInfoRV2>(std::move(*list), std::move(bundle), callback);
    if (!info->load()) {
        syslog(LOG_ERR, "%s: an entry is missing or not of its type", TLCISettingInfoName);
        return nullptr;
    }
    info->TLCIRegisterMarginInfo();
    return info;
}

bool OmrelTLCommonInfoRV2::load()
{
    bool ok = true;
    auto take = [&ok](auto found, auto& into) {
        if (found)
            into = std::move(*found);
        else
            ok = false;
    };
    take(text(TLCIKeyDefaultValue, TLCISubKeyValid), defaultValid_);
    take(text(TLCIKeyDefaultValue, TLCISubKeyImageDirection), defaultDirection_);
    take(text(TLCIKeyDefaultValue, TLCISubKeyPosition), defaultPosition_);
    take(number(TLCIKeyDefaultValue, TLCISubKeyMarginMin), marginMin_);
    take(number(TLCIKeyDefaultValue, TLCISubKeyMarginMax), marginMax_);
    take(number(TLCIKeyDefaultValue, TLCISubKeyMarginLimit), marginLimit_);
    take(text(TLCIKeyID, TLCISubKeyPanelKind), panelKind_);
    take(text(TLCIKeyTicketKey, TLCISubKeyValid), keyValid_);
    take(text(TLCIKeyTicketKey, TLCISubKeyImageDirection), keyDirection_);
    take(text(TLCIKeyTicketKey, TLCISubKeyPosition), keyPosition_);
    take(text(TLCIKeyWording, TLCISubKeyMinLabel), minLabel_);
    take(text(TLCIKeyWording, TLCISubKeyMaxLabel), maxLabel_);
    for (const char* edge : {TLCINameMarginTop, TLCINameMarginBottom, TLCINameMarginLeft, TLCINameMarginRight}) {
        const Edge* e = findEdge(edge);
        take(number(TLCIKeyDefaultValue, e->valueKey), defaultMargins_[edge]);
        take(text(TLCIKeyTicketKey, e->valueKey), marginKeys_[edge]);
    }
    return ok && marginMin_ <= marginMax_;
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
    return it != marginInfo_.end() ? std::optional<int64_t>(it->second.at(TLCILimitKey)) : std::nullopt;
}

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
        const int64_t candidate = attribute ? pdekit::LeadingInteger(*attribute) : marginLimit_;
        marginInfo_[edge] = {{TLCILimitKey, TLCIVerifyMarginLimit(candidate)}};
    }
}
