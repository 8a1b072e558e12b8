// One application per user session: the first start owns the session-bus name
// "vnd.pellora.PelloraHelper" and answers "Activate" on "/vnd/pellora/PelloraHelper" by
// opening its panel; a later start asks it to and ends, so that pushes, message boxes
// and Kerberos answers are never doubled.
#pragma once

#include <QObject>

#include <functional>

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "vnd.pellora.PelloraHelper")

public:
    static constexpr const char* kServiceName = "vnd.pellora.PelloraHelper";
    static constexpr const char* kObjectPath = "/vnd/pellora/PelloraHelper";

    SingleInstance();
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this start is the session's first (it now owns the name) or when there
    // is no session bus to ask; false when another copy runs.
    bool claim();
    // Asks the running copy to open its panel; true when it answered.
    static bool activateRunningCopy();
    void setActivationHandler(std::function<void()> handler) { handler_ = std::move(handler); }

public slots:
    Q_SCRIPTABLE void Activate();

private:
    std::function<void()> handler_;
    bool owner_ = false;
};
