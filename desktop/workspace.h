// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// An application as the workspace names it: the top-level window that had the input
// focus and the process behind it. A plain value, copied freely.
struct RunningApplication {
    // Process id from the window (0 when the window does not say).
    qint64 processId = 0;
    // Display name: the desktop entry's Name when one matches, else the window class.
    std::optional<QString> localizedName;
    // WM_CLASS class and instance of the window ("XTerm" / "xterm").
    QString windowClass;
    QString windowInstance;
    // The X11 window id of the top-level window, used to bring it back (0 = none).
    quint64 windowId = 0;

    bool operator==(const RunningApplication&) const = default;
};

// The frontmost application, activation and URL opening. Main thread only; failures
// have no effect and are not reported.
class Workspace {
public:
    virtual ~Workspace() = default;

    // The application with the input focus, or nullopt when none can be named.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The top-level window that has the input focus (0 when none), cheaper to ask than
    // frontmostApplication().
    virtual quint64 activeWindowId()
    {
        const std::optional<RunningApplication> app = frontmostApplication();
        return app ? app->windowId : 0;
    }
    // Brings the application back to the front with the input focus.
    virtual void activate(const RunningApplication& app) = 0;
    // Our panel went away: gives the focus back to `app` where the desktop would not do it
    // by itself (X11 window managers do; KWin focuses our own next window instead).
    virtual void returnFocus(const RunningApplication& app) { (void)app; }
    // Opens the URL with the desktop's handler; the result is ignored.
    virtual void openUrl(const QUrl& url) = 0;
};
