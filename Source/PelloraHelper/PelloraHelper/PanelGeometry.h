// Where the panels sit on the screen.
#pragma once

struct PanelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PanelRect&) const = default;
};
// A window of `width` x `height` centred on `screen` (kept inside it when larger).
PanelRect CenteredOn(const PanelRect& screen, int width, int height);
