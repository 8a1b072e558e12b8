/*
 * Centres a rectangle by halving the spare space, then clamps its top left corner to the screen.
 */
#include "PelloraHelper/PelloraHelper/PanelGeometry.h"

#include <algorithm>

PanelRect CenteredOn(const PanelRect& screen, int width, int height)
{
    PanelRect rect {screen.x + (screen.width - width) / 2, screen.y + (screen.height - height) / 2, width, height};
    // Width 1000 on a screen 800 wide at x 0 gives -100, raised to 0.
    rect.x = std::max(rect.x, screen.x);
    rect.y = std::max(rect.y, screen.y);
    return rect;
}
