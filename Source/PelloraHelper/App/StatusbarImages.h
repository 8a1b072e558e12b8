// The status item's images, drawn here: "StatusbarIcon" (a dark printer) and
// "StatusbarIconAlternate" (the same printer in white, for the highlighted item),
// "StatusbarIconDisconnected" (faded, with a red badge: not connected), and
// "DefaultPrinterIcon" for the queue search results.
#pragma once

#include <QIcon>
#include <QString>

// The image of that name; a null icon for any other name.
QIcon StatusbarImage(const QString& name);
// The application's images by name: the two above and "DefaultPrinterIcon" (the
// result rows' queue image).
QIcon BundleImage(const QString& name);
