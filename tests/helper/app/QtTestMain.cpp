/*
 * Pumps Qt's event queue by hand until a condition holds or for a fixed number of rounds, saves
 * widgets as PNG files, and runs googletest under one QApplication.
 */
#include "tests/helper/app/QtTestMain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace helpertest {

bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > limit.count()) {
            return false;
        }
        // The 20 ms cap returns control to the condition and the time limit even while events keep
        // coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

void PumpReady()
{
    for (int i = 0; i < 5; ++i) {
        // processEvents() leaves deferred deletes pending here, so they are sent explicitly; later
        // rounds take what earlier ones posted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

std::string SaveScreenshot(QWidget* widget, const std::string& name)
{
    const QString folder = QStringLiteral(PELLORA_BINARY_DIR "/screenshots/helper");
    QDir().mkpath(folder);
    const QString path = folder + "/" + QString::fromStdString(name) + ".png";
    widget->grab().save(path);
    return path.toStdString();
}

} // namespace helpertest

int main(int argc, char** argv)
{
    testing::InitGoogleMock(&argc, argv);
    // Widget tests never need a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        // Must precede the QApplication, which picks its platform plugin when constructed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
