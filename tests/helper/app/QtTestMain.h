// What the tray application's widget tests share: the QApplication made by main, waits
// that pump Qt's events until a condition holds (bounded, never timed), and screenshots.
#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <string>

namespace helpertest {

// Processes Qt events until `condition` holds; false when it did not within 30 s.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Processes what is ready now, a few rounds (deferred deletes and posted work included).
void PumpReady();
// Saves widget->grab() as screenshots/helper/<name>.png in the build folder; returns the
// path.
std::string SaveScreenshot(QWidget* widget, const std::string& name);

} // namespace helpertest
