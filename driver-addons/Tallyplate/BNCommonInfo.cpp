#include "BNCommonInfo.h"

#include <syslog.h>

std::shared_ptr<OmrelBNCommonInfoRV2> OmrelBNCommonInfoRV2::create(pde::HostInfo* callback,
                                                                    std::shared_ptr<const pdekit::Bundle> bundle)
{
    if (!callback || !bundle)
        return nullptr;
    auto list = bundle->plistResource(BNCISettingInfoName);
    if (!list)
        return nullptr;
    auto info = std::make_shared<OmrelBNCommonInfoRV2>(std::move(*list), std::move(bundle), callback);
    if (!info->load()) {
        syslog(LOG_ERR, "%s: an entry is missing or not of its type", BNCISettingInfoName);
        return nullptr;
    }
    return info;
}

bool OmrelBNCommonInfoRV2::load()
{
    bool ok = true;
    auto take = [&ok](auto found, auto& into) {
        if (found)
            into = std::move(*found);
        else
            ok = false;
    };
    take(text(BNCIKeyDefaultValue, BNCISubKeyValid), defaultValid_);
    take(text(BNCIKeyDefaultValue, BNCISubKeySize), defaultSize_);
    take(text(BNCIKeyDefaultValue, BNCISubKeyDensity), defaultDensity_);
    take(text(BNCIKeyDefaultValue, BNCISubKeyColor), defaultColor_);
    take(number(BNCIKeyDefaultValue, BNCISubKeyStartNumber), defaultStartNumber_);
    take(number(BNCIKeyDefaultValue, BNCISubKeyStartNumberMin), startNumberMin_);
    take(number(BNCIKeyDefaultValue, BNCISubKeyStartNumberMax), startNumberMax_);
    take(texts(BNCIKeyPopUpItem, BNCISubKeySize), itemsSize_);
    take(texts(BNCIKeyPopUpItem, BNCISubKeyDensity), itemsDensity_);
    take(texts(BNCIKeyPopUpItem, BNCISubKeyColor), itemsColor_);
    take(text(BNCIKeyID, BNCISubKeyPanelKind), panelKind_);
    take(text(BNCIKeyTicketKey, BNCISubKeyValid), keyValid_);
    take(text(BNCIKeyTicketKey, BNCISubKeySize), keySize_);
    take(text(BNCIKeyTicketKey, BNCISubKeyDensity), keyDensity_);
    take(text(BNCIKeyTicketKey, BNCISubKeyColor), keyColor_);
    take(text(BNCIKeyTicketKey, BNCISubKeyStartNumber), keyStartNumber_);
    take(text(BNCIKeyWording, BNCISubKeyMinLabel), minLabel_);
    take(text(BNCIKeyWording, BNCISubKeyMaxLabel), maxLabel_);
    take(text(BNCIKeyWording, BNCISubKeyPrefixForSize), prefixSize_);
    take(text(BNCIKeyWording, BNCISubKeyPrefixForDensity), prefixDensity_);
    take(text(BNCIKeyWording, BNCISubKeyPrefixForColor), prefixColor_);
    return ok && startNumberMin_ <= startNumberMax_;
}
