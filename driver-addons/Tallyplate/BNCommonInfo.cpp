/*
 * Reads the panel's settings from its setting-information list into the members that the getters
 * serve. An entry is addressed by a section key and a sub-key, and take() receives the result
 * together with the shared ok flag and the target member. There is no early return, so one missing
 * entry does not stop the later ones from being read, and the verdict comes at the end.
 */
#include "driver-addons/Tallyplate/BNCommonInfo.h"



bool OmrelBNCommonInfoRV2::load()
{
    bool ok = true;
    take(ok, text(BNCIKeyDefaultValue, BNCISubKeyValid), defaultValid_);
    take(ok, text(BNCIKeyDefaultValue, BNCISubKeySize), defaultSize_);
    take(ok, text(BNCIKeyDefaultValue, BNCISubKeyDensity), defaultDensity_);
    take(ok, text(BNCIKeyDefaultValue, BNCISubKeyColor), defaultColor_);
    take(ok, number(BNCIKeyDefaultValue, BNCISubKeyStartNumber), defaultStartNumber_);
    take(ok, number(BNCIKeyDefaultValue, BNCISubKeyStartNumberMin), startNumberMin_);
    take(ok, number(BNCIKeyDefaultValue, BNCISubKeyStartNumberMax), startNumberMax_);
    take(ok, texts(BNCIKeyPopUpItem, BNCISubKeySize), itemsSize_);
    take(ok, texts(BNCIKeyPopUpItem, BNCISubKeyDensity), itemsDensity_);
    take(ok, texts(BNCIKeyPopUpItem, BNCISubKeyColor), itemsColor_);
    take(ok, text(BNCIKeyID, BNCISubKeyPanelKind), panelKind_);
    take(ok, text(BNCIKeyTicketKey, BNCISubKeyValid), keyValid_);
    take(ok, text(BNCIKeyTicketKey, BNCISubKeySize), keySize_);
    take(ok, text(BNCIKeyTicketKey, BNCISubKeyDensity), keyDensity_);
    take(ok, text(BNCIKeyTicketKey, BNCISubKeyColor), keyColor_);
    take(ok, text(BNCIKeyTicketKey, BNCISubKeyStartNumber), keyStartNumber_);
    take(ok, text(BNCIKeyWording, BNCISubKeyMinLabel), minLabel_);
    take(ok, text(BNCIKeyWording, BNCISubKeyMaxLabel), maxLabel_);
    take(ok, text(BNCIKeyWording, BNCISubKeyPrefixForSize), prefixSize_);
    take(ok, text(BNCIKeyWording, BNCISubKeyPrefixForDensity), prefixDensity_);
    take(ok, text(BNCIKeyWording, BNCISubKeyPrefixForColor), prefixColor_);
    // Equal bounds pass, so 1 to 1 is accepted while 10 to 5 is refused. The flag is needed as
    // well, because two numbers that were never read would both be 0 and pass the comparison.
    return ok && startNumberMin_ <= startNumberMax_;
}
