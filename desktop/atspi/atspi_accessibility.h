// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/accessibility.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Accessibility through AT-SPI 2.
//
// Trust is the accessibility bus being enabled (org.a11y.Status.IsEnabled); asking with a
// prompt turns it on. The focused element is the focused accessible of the application
// that owns the active window: the last focus event from that process when it is still
// focused (for a table that manages its cells, the cell its last active-descendant event
// named), else the text object focused last while it is still shown in the active window,
// else a bounded search of the application's tree that never enumerates a table, a list
// or a container of many children. Nothing is asked whose work in the application grows
// with its document (no collection match, no whole-text read). Its text is read once, as
// the pieces before, inside and after the selection, each measured in UTF-16 here (the
// applications count offsets in code points or in UTF-16 units). The element's value holds
// the selection and, around it, somewhat more text than focus capture keeps (not the
// whole of a long document); its range is the selection's place in that value. Every call to an
// application has a short time-out and the whole lookup a budget, so a hung application
// only costs kBudget and yields no element.
class AtspiAccessibility : public Accessibility {
public:
    // Total time one focused-element lookup may take, and the limit of one call.
    static constexpr std::chrono::milliseconds kBudget{100};
    static constexpr std::chrono::milliseconds kCallTimeout{40};
    // Nodes visited at most when searching an application for its focus.
    static constexpr int kMaxSearchNodes = 4000;

    // `activeProcess` names the process of the active window (0 when none).
    explicit AtspiAccessibility(std::function<qint64()> activeProcess);
    ~AtspiAccessibility() override;

    bool isTrusted() override;
    bool requestTrust(bool prompt) override;
    void openSettings() override;
    std::shared_ptr<AccessibleElement> systemWide() override;

    // Connects to the accessibility bus and starts following focus events, when trusted;
    // otherwise the first capture does it.
    void warmUp();

    // The name the application of process `pid` gives itself on the accessibility bus
    // (nullopt when it is not there, or has no name).
    std::optional<QString> applicationName(qint64 pid);

    // The focused element with its text read, or null.
    std::shared_ptr<AccessibleElement> focusedElement();

    // The application of another process whose element has the focus now, as focus
    // events told (on Wayland no window property names it): its process id and the
    // name it gives itself.
    struct FocusedApplication {
        qint64 processId = 0;
        QString name;
    };
    std::optional<FocusedApplication> focusedApplication();

    struct Private;

private:
    std::unique_ptr<Private> d;
};
