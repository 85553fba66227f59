// SPDX-License-Identifier: MIT
#include "desktop/wayland/kwin_window_activator.h"
#include "desktop/wayland/wayland_log.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QLoggingCategory>

namespace {

const QString kService = QStringLiteral("org.kde.KWin");
const QString kScripting = QStringLiteral("org.kde.kwin.Scripting");
const QString kPluginName = QStringLiteral("tolvane-activate");
constexpr int kCallTimeoutMs = 500;

// The script activate() loads, for KWin 5 and KWin 6 alike.
QString activationScript(qint64 pid)
{
    // KWin 6 renamed the scripting API: workspace.windowList() and workspace.activeWindow
    // where KWin 5 had workspace.clientList() and workspace.activeClient, and an assignment
    // to a name that is gone does nothing at all.
    return QStringLiteral("var kwin6 = typeof workspace.windowList === 'function';\n"
                          "var ws = kwin6 ? workspace.windowList() : workspace.clientList();\n"
                          "for (var i = 0; i < ws.length; ++i) {\n"
                          "    if (ws[i].pid == %1 && ws[i].normalWindow) {\n"
                          "        if (kwin6) { workspace.activeWindow = ws[i]; } else { "
                          "workspace.activeClient = ws[i]; }\n"
                          "        print('tolvane-activate: activated a window of process %1');\n"
                          "        break;\n"
                          "    }\n"
                          "}\n")
        .arg(pid);
}

} // namespace

std::unique_ptr<KWinWindowActivator> KWinWindowActivator::create(QDBusConnection bus)
{
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kService).value())
        return nullptr;
    std::unique_ptr<KWinWindowActivator> activator(new KWinWindowActivator(std::move(bus)));
    if (!activator->m_folder.isValid())
        return nullptr;
    return activator;
}

KWinWindowActivator::KWinWindowActivator(QDBusConnection bus) : m_bus(std::move(bus))
{
}

bool KWinWindowActivator::activate(qint64 pid)
{
    if (pid <= 0)
        return false;
    // The process id is a number written by us: nothing from outside enters the script.
    const QString path = m_folder.filePath(QStringLiteral("activate.js"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(activationScript(pid).toUtf8());
    file.close();

    auto call = [this](const QString& object, const QString& interface, const QString& method,
                       const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, object, interface, method);
        m.setArguments(args);
        return m_bus.call(m, QDBus::Block, kCallTimeoutMs);
    };
    // A script of the same name left loaded would make the load below fail.
    call(QStringLiteral("/Scripting"), kScripting, QStringLiteral("unloadScript"), {kPluginName});
    const QDBusReply<int> id =
        call(QStringLiteral("/Scripting"), kScripting, QStringLiteral("loadScript"), {path, kPluginName});
    if (!id.isValid() || id.value() < 0) {
        qCInfo(lcWayland) << "KWin did not load the activation script";
        return false;
    }
    qCInfo(lcWayland) << "KWin activates a window of process" << pid;
    // KWin 5 serves a loaded script at "/ID", KWin 6 at "/Scripting/ScriptID".
    const QString run = QStringLiteral("run");
    const QString script = QStringLiteral("org.kde.kwin.Script");
    const QDBusMessage ran = call(QStringLiteral("/%1").arg(id.value()), script, run, {});
    if (ran.type() == QDBusMessage::ErrorMessage)
        call(QStringLiteral("/Scripting/Script%1").arg(id.value()), script, run, {});
    call(QStringLiteral("/Scripting"), kScripting, QStringLiteral("unloadScript"), {kPluginName});
    return true;
}
