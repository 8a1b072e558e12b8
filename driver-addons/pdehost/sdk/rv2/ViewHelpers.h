// Steps the RV2 view controllers share: finding a form's outlets, the range wording,
// and the typing filter of a number box.
#pragma once

#include "driver-addons/pdehost/sdk/Text.h"
#include "driver-addons/pdehost/sdk/rv2/Controls.h"

#include <QWidget>

#include <string>

namespace rv2 {

// The form's widget of that object name and class; none when missing.
template <class Widget>
Widget* Outlet(QWidget* root, const char* name)
{
    return dynamic_cast<Widget*>(root->findChild<QWidget*>(QString::fromLatin1(name)));
}

// The range format with every min token replaced, then every max token.
inline std::string RangeText(const std::string& format, const std::string& minToken, int64_t min,
                             const std::string& maxToken, int64_t max)
{
    return pdekit::ReplaceAll(pdekit::ReplaceAll(format, minToken, std::to_string(min)), maxToken,
                              std::to_string(max));
}

// A number box after an edit: only its digits count, their value (saturating, 0 for
// none) is clamped to the box's range and written back. Answers the value.
inline int64_t FilterTypedNumber(TextBox& box)
{
    const int64_t value = box.verifyValue(pdekit::SaturatingDigits(pdekit::DigitsOnly(box.stringValue())));
    box.setStringValue(std::to_string(value));
    return value;
}

} // namespace rv2
