// Tells when the desktop session ends while the application runs: the session
// manager's quit ("Die", which Qt turns into a Quit event that would otherwise only end
// the current run of the loop), aboutToQuit, and a lost display connection (the platform
// plug-in then calls exit(), so the report comes from an exit handler). The session
// manager's save (commitDataRequest) is not an end: it also comes at checkpoints and at
// a log-out the user may still cancel. Each end is reported; the receiver acts on the
// first.
#pragma once

#include <QObject>

#include <functional>

class DesktopSessionWatcher : public QObject {
public:
    // `ended` gets a short reason for the log. Needs the QGuiApplication.
    explicit DesktopSessionWatcher(std::function<void(const char* why)> ended);
    ~DesktopSessionWatcher() override;
    DesktopSessionWatcher(const DesktopSessionWatcher&) = delete;
    DesktopSessionWatcher& operator=(const DesktopSessionWatcher&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static void DisplayLost();
    std::function<void(const char*)> ended_;
};
