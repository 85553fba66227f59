// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/hot_key.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

// Records the callbacks of hot keys as "name:press" / "name:release", in call order, and
// whether every one ran on the main thread.
struct HotKeyRecorder {
    QStringList calls;
    bool allOnMainThread = true;

    void attach(HotKey& key, const QString& name, bool withRelease = true)
    {
        key.onPress = [this, name] { note(name + ":press"); };
        if (withRelease)
            key.onRelease = [this, name] { note(name + ":release"); };
    }
    void note(const QString& what)
    {
        allOnMainThread =
            allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        calls.append(what);
    }
};
