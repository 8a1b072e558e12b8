/*
 * Plain lookup rules turn a message-box type into button labels and an icon, and a pressed
 * button's code into the answer number. A type is compared whole, not bit by bit, so a sum such as
 * 5 + 16 = 21 takes the defaults: Ok and Cancel with the question icon. The test steps are a
 * separate fixed list with no tie to these types.
 */
#include "PelloraHelper/PelloraHelper/MessageBoxRules.h"

#include "PelloraHelper/PelloraHelper/PanelText.h"

std::vector<std::string> MessageBoxButtons(std::int64_t type)
{
    switch (type) {
    case kMessageBoxOk:
    case kMessageBoxIconHand:
    case kMessageBoxIconAsterisk:
        return {"Ok"};
    case kMessageBoxRetryCancel:
        return {"Retry", "Cancel"};
    default:
        return {"Ok", "Cancel"};
    }
}

MessageBoxIcon MessageBoxIconFor(std::int64_t type)
{
    switch (type) {
    case kMessageBoxOk:
    case kMessageBoxIconAsterisk:
        return MessageBoxIcon::Information;
    case kMessageBoxIconHand:
        return MessageBoxIcon::Critical;
    case kMessageBoxRetryCancel:
        return MessageBoxIcon::Warning;
    default:
        return MessageBoxIcon::Question;
    }
}

std::int32_t MessageBoxAnswer(std::int64_t type, int code)
{
    // Codes other than 1000 answer 2, even for a box whose one button is Ok.
    if (code != kAlertFirstButtonReturn)
        return kAnswerCancel;
    return type == kMessageBoxRetryCancel ? kAnswerRetry : kAnswerOk;
}

std::string ProgressRowText(const std::string& printerName)
{
    return WithArgument("Installing %@", printerName);
}

const std::vector<TestMessageStep>& TestMessageSteps()
{
    using Kind = TestMessageStep::Kind;
    // Built on the first call; the returned reference stays valid afterwards.
    static const std::vector<TestMessageStep> steps = [] {
        constexpr std::chrono::seconds pause {5};
        std::vector<TestMessageStep> list;
        for (std::int32_t status = 1; status <= 6; ++status)
            list.push_back({Kind::Installed, status, pause});
        // No pause here: the removal step follows at once. The whole list waits 6 * 5 + 2 * 5 = 40
        // s.
        list.push_back({Kind::Installed, 7, std::chrono::seconds {0}});
        list.push_back({Kind::Uninstalled, 0, pause});
        list.push_back({Kind::ConnectionIssue, 0, pause});
        list.push_back({Kind::Alert, 0, std::chrono::seconds {0}});
        return list;
    }();
    return steps;
}
