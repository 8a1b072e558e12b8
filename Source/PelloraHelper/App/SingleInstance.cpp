/*
 * Lets one process hold a name on the session bus and turns later starts into a request to it.
 * claim() registers the object and then the name; a start that is refused can call
 * activateRunningCopy(), which sends Activate over the bus to the holder. The destructor gives
 * back what a successful claim() took.
 */
#include "PelloraHelper/App/SingleInstance.h"

#include "Common/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance()
{
    if (owner_) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(QString::fromLatin1(kObjectPath));
        bus.unregisterService(QString::fromLatin1(kServiceName));
    }
}

bool SingleInstance::claim()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Counts as the first start, yet owner_ stays false, so the destructor releases nothing.
        Log(kLogWarning, "No session bus: cannot tell whether PelloraHelper already runs.");
        return true;
    }
    // The object first, so that a second start that sees the name can always reach it.
    if (!bus.registerObject(QString::fromLatin1(kObjectPath), this, QDBusConnection::ExportScriptableSlots)) {
        Log(kLogWarning, "Cannot register the application's bus object.");
    }
    // Not queued: of two starts at the same moment exactly one gets the name.
    if (!bus.registerService(QString::fromLatin1(kServiceName))) {
        bus.unregisterObject(QString::fromLatin1(kObjectPath));
        return false;
    }
    owner_ = true;
    return true;
}

bool SingleInstance::activateRunningCopy()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kServiceName), QString::fromLatin1(kObjectPath), QString::fromLatin1(kServiceName),
        QStringLiteral("Activate"));
    // Waits up to 10000 ms; an error or a timeout comes back as another message type and gives
    // false.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::Activate()
{
    Log(kLogNotice, "Another start of PelloraHelper asked for the panel.");
    // A call that arrives before a handler is set is only logged.
    if (handler_) {
        handler_();
    }
}
