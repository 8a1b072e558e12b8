// What the RV2 panels share besides controls: the setting-information list, the bundle's
// localised strings, the host's print settings and printer description. Each plug-in's
// CommonInfo derives from it and adds its typed accessors, all checked at creation.
#pragma once

#include "driver-addons/pdehost/sdk/Bundle.h"
#include "driver-addons/pdehost/sdk/PdeApi.h"

#include <cups/ppd.h>

#include <memory>
#include <optional>
#include <string>
#include <syslog.h>
#include <vector>

namespace rv2 {

class CommonInfoBase {
public:
    CommonInfoBase(pdekit::PlistValue settingInfo, std::shared_ptr<const pdekit::Bundle> bundle,
                   pde::HostInfo* callback)
        : settingInfo_(std::move(settingInfo))
        , bundle_(std::move(bundle))
        , callback_(callback)
    {
    }
    virtual ~CommonInfoBase() = default;

    // A plug-in's CommonInfo over the bundle's list `listName`; none without a host or
    // bundle, or when the list is missing, is no dictionary or fails the plug-in's checks.
    template <class Info>
    static std::shared_ptr<Info> create(pde::HostInfo* callback, std::shared_ptr<const pdekit::Bundle> bundle,
                                        const char* listName)
    {
        if (!callback || !bundle)
            return nullptr;
        auto list = bundle->plistResource(listName);
        if (!list)
            return nullptr;
        auto info = std::make_shared<Info>(std::move(*list), std::move(bundle), callback);
        if (!static_cast<CommonInfoBase&>(*info).load()) {
            syslog(LOG_ERR, "%s: an entry is missing or not of its type", listName);
            return nullptr;
        }
        return info;
    }

    std::string localizedString(const std::string& key) const { return bundle_->localizedString(key); }
    // Asked anew at every call: the host may have swapped its settings.
    pde::PrintSettings* currentPrintSettings() const { return callback_->printSettings(); }
    bool isReady() const { return true; }
    // The first attribute of that name (no specifier) of the host's printer description.
    std::optional<std::string> ppdFindAttribute(const std::string& name) const
    {
        ppd_file_t* ppd = callback_->ppdFile();
        if (!ppd)
            return std::nullopt;
        ppd_attr_t* attr = ppdFindAttr(ppd, name.c_str(), nullptr);
        if (!attr || !attr->value)
            return std::nullopt;
        return std::string(attr->value);
    }

    const pdekit::PlistValue& settingInfoDictionary() const { return settingInfo_; }
    const pdekit::Bundle& bundle() const { return *bundle_; }
    pde::HostInfo* callback() const { return callback_; }

protected:
    // Reads and checks every entry the plug-in needs.
    virtual bool load() = 0;
    // Stores a found value, or notes that it was missing.
    template <class Found, class Into>
    static void take(bool& ok, Found found, Into& into)
    {
        if (found)
            into = std::move(*found);
        else
            ok = false;
    }

    // "main.sub" of the list, of the given kind; none when missing or of another kind.
    const pdekit::PlistValue* entry(const std::string& main, const std::string& sub,
                                    pdekit::PlistValue::Kind kind) const
    {
        const pdekit::PlistValue* group = settingInfo_.find(main);
        const pdekit::PlistValue* value = group ? group->find(sub) : nullptr;
        return value && value->kind == kind ? value : nullptr;
    }
    std::optional<std::string> text(const std::string& main, const std::string& sub) const
    {
        const auto* value = entry(main, sub, pdekit::PlistValue::Kind::String);
        return value ? std::optional<std::string>(value->text) : std::nullopt;
    }
    std::optional<int64_t> number(const std::string& main, const std::string& sub) const
    {
        const auto* value = entry(main, sub, pdekit::PlistValue::Kind::Integer);
        return value ? std::optional<int64_t>(value->integer) : std::nullopt;
    }
    // An array of strings only.
    std::optional<std::vector<std::string>> texts(const std::string& main, const std::string& sub) const
    {
        const auto* value = entry(main, sub, pdekit::PlistValue::Kind::Array);
        if (!value)
            return std::nullopt;
        std::vector<std::string> out;
        for (const auto& item : value->array) {
            if (item.kind != pdekit::PlistValue::Kind::String)
                return std::nullopt;
            out.push_back(item.text);
        }
        return out;
    }

private:
    pdekit::PlistValue settingInfo_;
    std::shared_ptr<const pdekit::Bundle> bundle_;
    pde::HostInfo* callback_;
};

} // namespace rv2
