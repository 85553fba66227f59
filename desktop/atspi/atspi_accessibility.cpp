// SPDX-License-Identifier: MIT
// AT-SPI's headers pull in GLib, whose headers use names Qt reserves as keywords
// (this target is built with QT_NO_KEYWORDS).
#include <atspi/atspi.h>

#include "desktop/atspi/atspi_accessibility.h"
#include "desktop/atspi/atspi_log.h"

#include "desktop/atspi/atspi_focus_tracker.h"
#include "desktop/atspi/atspi_rich_text.h"
#include "desktop/atspi/atspi_support.h"

#include "desktop/focus_context.h"
#include "desktop/graphemes.h"
#include "desktop/process_name.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace {

using atspi::Budget;
using atspi::fromUtf8;
using atspi::GRef;
using atspi::hasState;

// A node with more children than this is not looked into by the search: enumerating them
// would cost the application work that grows with its document (a list of thousands of
// rows, a sheet's 2^34 cells).
constexpr gint kMaxSearchChildren = 256;

// Roles whose children are a document's rows and cells: never enumerated, whatever
// number they admit to.
bool isTableLike(AtspiRole role)
{
    switch (role) {
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return true;
    default: return false;
    }
}

const QString kBusService = QStringLiteral("org.a11y.Bus");
const QString kBusPath = QStringLiteral("/org/a11y/bus");
const QString kStatusInterface = QStringLiteral("org.a11y.Status");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// The status lives in the session bus's accessibility launcher; it answers at once or not
// at all.
constexpr int kStatusTimeoutMs = 200;

// The text read from a focused element: pieces before, inside and after the selection.
class AtspiElement : public AccessibleElement {
public:
    std::optional<QString> selectedText;
    std::optional<QString> value;
    std::optional<TextRange> range;
    bool secure = false;

    std::optional<AccessibleValue> attribute(const QString& name) override
    {
        if (name == QLatin1String(AccessibleAttribute::kSubrole) && secure)
            return AccessibleValue{QString::fromLatin1(AccessibleAttribute::kSecureTextField)};
        if (name == QLatin1String(AccessibleAttribute::kSelectedText) && selectedText)
            return AccessibleValue{*selectedText};
        if (name == QLatin1String(AccessibleAttribute::kValue) && value)
            return AccessibleValue{*value};
        if (name == QLatin1String(AccessibleAttribute::kSelectedTextRange) && range)
            return AccessibleValue{*range};
        return std::nullopt;
    }
};

class SystemWideElement : public AccessibleElement {
public:
    explicit SystemWideElement(AtspiAccessibility* owner) : m_owner(owner) {}

    std::optional<AccessibleValue> attribute(const QString& name) override
    {
        if (!m_owner || name != QLatin1String(AccessibleAttribute::kFocusedUIElement))
            return std::nullopt;
        std::shared_ptr<AccessibleElement> focused = m_owner->focusedElement();
        if (!focused)
            return std::nullopt;
        return AccessibleValue{std::move(focused)};
    }

    // Called by the owner as it goes away: from then on nothing is focused.
    void detach() { m_owner = nullptr; }

private:
    AtspiAccessibility* m_owner;
};

// A first guess of code points per user-perceived character for the window around the
// selection; windows grow when characters are longer.
constexpr gint kCodePointsPerCharacter = 4;
constexpr gint kWindowMargin = 64;

// True when the text starts with a regional indicator, or with one right after a broken
// first character (an application counting UTF-16 units may hand out half a pair).
// How far up from a text object its focused container is looked for.
constexpr int kMaxAncestors = 12;

// True when the window holding `object` (the ancestor right below its application, a few
// levels up at most) is the active one.
bool inActiveWindow(const GRef<AtspiAccessible>& object, Budget& budget)
{
    GRef<AtspiAccessible> node = object;
    for (int level = 0; level < kMaxAncestors && node && budget.next(); ++level) {
        GError* error = nullptr;
        GRef<AtspiAccessible> parent =
            GRef<AtspiAccessible>::adopt(atspi_accessible_get_parent(node.get(), &error));
        if (!budget.ok(error) || !parent || !budget.next())
            return false;
        const AtspiRole role = atspi_accessible_get_role(parent.get(), &error);
        if (!budget.ok(error))
            return false;
        if (role == ATSPI_ROLE_APPLICATION)
            return budget.next() && hasState(node.get(), ATSPI_STATE_ACTIVE);
        node = std::move(parent);
    }
    return false;
}

bool startsWithRegionalIndicator(const QString& text)
{
    qsizetype i = 0;
    if (i < text.size() && (text.at(i) == QChar::ReplacementCharacter || text.at(i).isLowSurrogate()))
        ++i;
    if (i + 1 >= text.size() || !text.at(i).isHighSurrogate())
        return false;
    const char32_t c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

} // namespace

struct AtspiAccessibility::Private {
    std::function<qint64()> activeProcess;
    AtspiFocusTracker tracker;
    std::shared_ptr<SystemWideElement> systemWide;
    // The last process other than ours that took the focus.
    qint64 lastForeignProcess = 0;
    bool following = false;

    void init()
    {
        if (!following) {
            following = true;
            tracker.addListener([this](qint64 pid) {
                if (pid > 0 && pid != qint64(::getpid()))
                    lastForeignProcess = pid;
            });
        }
        tracker.start();
    }

    GRef<AtspiAccessible> findApplication(qint64 pid, Budget& budget)
    {
        GRef<AtspiAccessible> desktop = GRef<AtspiAccessible>::adopt(atspi_get_desktop(0));
        if (!desktop || !budget.next())
            return {};
        GError* error = nullptr;
        const gint count = atspi_accessible_get_child_count(desktop.get(), &error);
        if (!budget.ok(error))
            return {};
        for (gint i = 0; i < count; ++i) {
            if (!budget.next())
                return {};
            GRef<AtspiAccessible> app =
                GRef<AtspiAccessible>::adopt(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
            if (error) {
                // One application gone away does not spoil the others.
                g_clear_error(&error);
                continue;
            }
            if (!app)
                continue;
            const guint appPid = atspi_accessible_get_process_id(app.get(), &error);
            if (error) {
                g_clear_error(&error);
                continue;
            }
            if (qint64(appPid) == pid)
                return app;
        }
        return {};
    }

    // GNOME's helper that draws the frames of XWayland windows: its frame of the window
    // with the focus is "active", named after that window, which belongs to another program.
    // Told by the program's file, before any question over the bus.
    static bool drawsFramesOnly(qint64 pid)
    {
        return executableOf(pid) == QLatin1String("mutter-x11-frames");
    }

    // The application of another process with an active window, for when no focus event
    // named one (it took the focus before we listened).
    GRef<AtspiAccessible> activeApplication(qint64* pid, Budget& budget)
    {
        GRef<AtspiAccessible> desktop = GRef<AtspiAccessible>::adopt(atspi_get_desktop(0));
        GError* error = nullptr;
        const gint count =
            desktop && budget.next() ? atspi_accessible_get_child_count(desktop.get(), &error) : 0;
        if (!budget.ok(error))
            return {};
        for (gint i = 0; i < count && budget.next(); ++i) {
            GRef<AtspiAccessible> app =
                GRef<AtspiAccessible>::adopt(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
            if (error || !app || !budget.next()) {
                g_clear_error(&error);
                continue;
            }
            const guint appPid = atspi_accessible_get_process_id(app.get(), &error);
            if (error || qint64(appPid) == qint64(::getpid()) || drawsFramesOnly(appPid)) {
                g_clear_error(&error);
                continue;
            }
            const gint windows = budget.next() ? atspi_accessible_get_child_count(app.get(), &error) : 0;
            g_clear_error(&error);
            for (gint w = 0; w < windows && budget.next(); ++w) {
                const GRef<AtspiAccessible> window =
                    GRef<AtspiAccessible>::adopt(atspi_accessible_get_child_at_index(app.get(), w, &error));
                g_clear_error(&error);
                if (window && budget.next() && hasState(window.get(), ATSPI_STATE_ACTIVE)) {
                    *pid = appPid;
                    return app;
                }
            }
        }
        return {};
    }

    // Whether the search may look at `node`'s children: not those of a table, a list, an
    // object that manages its descendants or one with many children.
    static bool searchable(const GRef<AtspiAccessible>& node, Budget& budget)
    {
        if (!budget.next() || hasState(node.get(), ATSPI_STATE_MANAGES_DESCENDANTS) || !budget.next())
            return false;
        GError* error = nullptr;
        const AtspiRole role = atspi_accessible_get_role(node.get(), &error);
        if (!budget.ok(error) || isTableLike(role) || !budget.next())
            return false;
        const gint count = atspi_accessible_get_child_count(node.get(), &error);
        return budget.ok(error) && count <= kMaxSearchChildren;
    }

    // Depth-first search below `app` (an application, or an object the focus events
    // named) for the focused node; active windows first, hidden subtrees, tables, lists
    // and containers of many children skipped. `app` itself must be searchable() unless
    // it is an application.
    GRef<AtspiAccessible> searchFocused(const GRef<AtspiAccessible>& app, Budget& budget)
    {
        QList<GRef<AtspiAccessible>> stack;
        {
            if (!budget.next())
                return {};
            GError* error = nullptr;
            const gint count = atspi_accessible_get_child_count(app.get(), &error);
            if (!budget.ok(error))
                return {};
            QList<GRef<AtspiAccessible>> windows, inactive;
            for (gint i = 0; i < count && budget.next(); ++i) {
                GRef<AtspiAccessible> w =
                    GRef<AtspiAccessible>::adopt(atspi_accessible_get_child_at_index(app.get(), i, &error));
                if (!budget.ok(error))
                    return {};
                if (!w)
                    continue;
                (hasState(w.get(), ATSPI_STATE_ACTIVE) ? windows : inactive).append(w);
            }
            // The stack pops from the back: inactive windows go in first.
            stack = inactive;
            stack.append(windows);
        }
        int visited = 0;
        GRef<AtspiAccessible> candidate;
        // Visible but not showing: a hidden page (GTK 3), or any widget of GTK 4.8, which
        // calls only its windows showing. Searched once the showing ones are done.
        QList<GRef<AtspiAccessible>> unshown;
        // Pushes the children of `node`, first child on top; false when the budget is spent.
        // Tables and lists hand out their rows and cells on demand: asking for them makes
        // the application build one object per cell, so their children are left alone. A
        // focused container (an office suite's document pane) may hold the focused text:
        // the search goes on inside it alone. A focused leaf without text (a tab of a tab
        // bar that Qt leaves marked focused) holds nothing: the search goes on past it.
        const auto expand = [&](const GRef<AtspiAccessible>& node, bool focused) {
            if (!budget.next())
                return true;
            GError* error = nullptr;
            const AtspiRole role = atspi_accessible_get_role(node.get(), &error);
            if (!budget.ok(error))
                return false;
            if (isTableLike(role) || !budget.next())
                return true;
            const gint count = atspi_accessible_get_child_count(node.get(), &error);
            if (!budget.ok(error))
                return false;
            if (count > kMaxSearchChildren)
                return true;
            if (focused && count > 0) {
                candidate = node;
                stack.clear();
                unshown.clear();
            }
            QList<GRef<AtspiAccessible>> children;
            for (gint i = 0; i < count; ++i) {
                if (!budget.next())
                    return false;
                GRef<AtspiAccessible> child =
                    GRef<AtspiAccessible>::adopt(atspi_accessible_get_child_at_index(node.get(), i, &error));
                if (!budget.ok(error))
                    return false;
                if (child)
                    children.append(child);
            }
            std::reverse(children.begin(), children.end());
            stack.append(children);
            return true;
        };
        while ((!stack.isEmpty() || !unshown.isEmpty()) && visited < AtspiAccessibility::kMaxSearchNodes) {
            if (stack.isEmpty()) {
                if (!expand(unshown.takeFirst(), false))
                    return {};
                continue;
            }
            GRef<AtspiAccessible> node = stack.takeLast();
            ++visited;
            if (!budget.next())
                return {};
            AtspiStateSet* set = atspi_accessible_get_state_set(node.get());
            if (!set)
                continue;
            const bool focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
            const bool showing = atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
            const bool visible = atspi_state_set_contains(set, ATSPI_STATE_VISIBLE);
            const bool manages = atspi_state_set_contains(set, ATSPI_STATE_MANAGES_DESCENDANTS);
            g_object_unref(set);
            if (focused) {
                AtspiText* text = atspi_accessible_get_text_iface(node.get());
                if (text) {
                    g_object_unref(text);
                    return node;
                }
            }
            if (manages || !(showing || visible || focused))
                continue;
            if (!showing && !focused)
                unshown.append(node);
            else if (!expand(node, focused))
                return {};
        }
        return candidate;
    }

    enum class Side { Before, After };

    // The text before `offset` (or after it) far enough to hold more characters than
    // capture keeps, never the whole of a long text: the window grows until it has one
    // character to spare (a character cut at the window's edge, half a surrogate pair in
    // an application counting UTF-16 units, is never one that is kept) or reaches the end
    // of the text, and does not start inside a run of regional indicators, whose pairing
    // depends on where the run begins.
    static std::optional<QString> readAround(AtspiText* text, gint offset, gint count, Side side,
                                             Budget& budget)
    {
        const int keep = (side == Side::Before ? FocusContext::kMaxBefore : FocusContext::kMaxAfter) + 1;
        gint span = keep * kCodePointsPerCharacter + kWindowMargin;
        for (;;) {
            gint from = side == Side::Before ? std::max(0, offset - span) : offset;
            gint to = side == Side::Before ? offset : gint(std::min<qint64>(count, qint64(offset) + span));
            std::optional<QString> piece;
            // An application that will not cut a character in two answers with nothing:
            // the window's far edge moves by one, once.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (!budget.next())
                    return std::nullopt;
                GError* error = nullptr;
                piece = fromUtf8(atspi_text_get_text(text, from, to, &error));
                if (!budget.ok(error))
                    return std::nullopt;
                if (!piece->isEmpty() || from == to)
                    break;
                if (side == Side::Before)
                    from = std::max(0, from - 1);
                else
                    to = std::min(count, to + 1);
            }
            const bool whole = side == Side::Before ? from == 0 : to >= count;
            if (whole ||
                (Graphemes::count(*piece, keep) >= keep &&
                 !(side == Side::Before && startsWithRegionalIndicator(*piece))))
                return piece;
            if (span > count)
                span = count;
            else
                span *= 2;
        }
    }

    // Reads selection and surroundings of `node` through the objects it embeds. What
    // cannot be read in time is taken by copying instead; the text around it, read only in
    // part, is left out rather than sent wrong.
    static std::shared_ptr<AtspiElement> readThroughObjects(const GRef<AtspiAccessible>& node, Budget& budget)
    {
        return fromRich(atspi::readThroughObjects(node, budget, FocusContext::kMaxBefore + 1,
                                                  FocusContext::kMaxAfter + 1));
    }

    static std::shared_ptr<AtspiElement> fromRich(const std::optional<atspi::TextAround>& rich)
    {
        auto element = std::make_shared<AtspiElement>();
        if (!rich)
            return element;
        element->selectedText = rich->selected;
        element->value = rich->before + rich->selected + rich->after;
        element->range = TextRange{rich->before.size(), rich->selected.size()};
        return element;
    }

    // Reads selection and surroundings of `node`. Offsets from the application only ever
    // go back to the application; our UTF-16 offsets come from measuring the pieces.
    std::shared_ptr<AtspiElement> readText(const GRef<AtspiAccessible>& node, Budget& budget)
    {
        auto element = std::make_shared<AtspiElement>();
        if (!budget.next())
            return element;
        // Nothing of a password field is read: what it reports is the hidden text's
        // stand-in characters at best, the password itself at worst.
        {
            GError* error = nullptr;
            const AtspiRole role = atspi_accessible_get_role(node.get(), &error);
            if (!budget.ok(error))
                return element;
            if (role == ATSPI_ROLE_PASSWORD_TEXT) {
                element->secure = true;
                return element;
            }
        }
        if (!budget.next())
            return element;
        AtspiText* rawText = atspi_accessible_get_text_iface(node.get());
        if (!rawText)
            return element;
        GRef<AtspiText> text = GRef<AtspiText>::adopt(rawText);
        GError* error = nullptr;

        if (!budget.next())
            return element;
        const gint count = atspi_text_get_character_count(text.get(), &error);
        if (!budget.ok(error) || count < 0)
            return element;

        // A caret at a child object means a container of objects (a rich editor): its
        // selection is read through the children, which some applications answer much
        // faster than the container's own selection.
        if (!budget.next())
            return element;
        const gint caret = atspi_text_get_caret_offset(text.get(), &error);
        if (!budget.ok(error))
            return element;
        if (caret >= 0 && caret <= count && count > 0) {
            if (!budget.next())
                return element;
            const QString around = fromUtf8(
                atspi_text_get_text(text.get(), std::max(0, caret - 1), std::min(count, caret + 1), &error));
            if (!budget.ok(error))
                return element;
            if (atspi::hasEmbeddedObjects(around))
                return readThroughObjects(node, budget);
        }

        if (!budget.next())
            return element;
        const gint selections = atspi_text_get_n_selections(text.get(), &error);
        if (!budget.ok(error))
            return element;
        gint start = 0, end = 0;
        if (selections > 0) {
            if (!budget.next())
                return element;
            AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
            if (!budget.ok(error) || !range)
                return element;
            start = std::min(range->start_offset, range->end_offset);
            end = std::max(range->start_offset, range->end_offset);
            g_free(range);
        } else {
            if (!budget.next())
                return element;
            start = end = atspi_text_get_caret_offset(text.get(), &error);
            if (!budget.ok(error))
                return element;
        }
        start = std::clamp(start, 0, count);
        end = std::clamp(end, start, count);

        if (!budget.next())
            return element;
        QString selected;
        if (end > start) {
            selected = fromUtf8(atspi_text_get_text(text.get(), start, end, &error));
            if (!budget.ok(error))
                return element;
        }
        element->selectedText = selected;

        // A selection at a paragraph's edge may go on into the next paragraph object (an
        // office document): such a paragraph is read with its neighbours, in one pass. When
        // that fails, the part read here is not the selection, and copying takes it whole.
        if (end > start && (start == 0 || end == count)) {
            const std::optional<std::optional<atspi::TextAround>> paragraph = atspi::readParagraphOfDocument(
                node, budget, FocusContext::kMaxBefore + 1, FocusContext::kMaxAfter + 1);
            if (paragraph)
                return fromRich(*paragraph);
        }

        // Only as much text around the selection as capture keeps is fetched, so a long
        // document costs no more than a short one.
        std::optional<QString> head = readAround(text.get(), start, count, Side::Before, budget);
        if (!head)
            return element;
        std::optional<QString> tail = readAround(text.get(), end, count, Side::After, budget);
        if (!tail)
            return element;
        // Web pages, rich editors and office documents stand a child object in for each
        // paragraph or link: then the text is read through those objects.
        if (atspi::hasEmbeddedObjects(*head) || atspi::hasEmbeddedObjects(selected) ||
            atspi::hasEmbeddedObjects(*tail))
            return readThroughObjects(node, budget);
        element->value = *head + selected + *tail;
        element->range = TextRange{head->size(), selected.size()};
        return element;
    }
};

AtspiAccessibility::AtspiAccessibility(std::function<qint64()> activeProcess) : d(std::make_unique<Private>())
{
    d->activeProcess = std::move(activeProcess);
    d->systemWide = std::make_shared<SystemWideElement>(this);
}

AtspiAccessibility::~AtspiAccessibility()
{
    d->systemWide->detach();
}

bool AtspiAccessibility::isTrusted()
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kBusService, kBusPath, kProperties, QStringLiteral("Get"));
    call << kStatusInterface << QStringLiteral("IsEnabled");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kStatusTimeoutMs);
    const bool answered = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
    const bool enabled = answered && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    // Said when it changes: this is asked at every capture and menu rebuild.
    static int said = -1; // 0 off, 1 on, 2 no bus
    const int state = answered ? int(enabled) : 2;
    if (std::exchange(said, state) != state) {
        if (state == 2)
            qCInfo(lcAtspi).noquote()
                << QStringLiteral("no accessibility bus (%1): selections are copied with Ctrl+C")
                       .arg(reply.errorMessage());
        else if (enabled)
            qCInfo(lcAtspi) << "the accessibility bus is on";
        else
            qCInfo(lcAtspi) << "the accessibility bus is off (org.a11y.Status.IsEnabled is false): "
                               "selections are copied with Ctrl+C";
    }
    return enabled;
}

bool AtspiAccessibility::requestTrust(bool prompt)
{
    if (prompt && !isTrusted()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kBusService, kBusPath, kProperties, QStringLiteral("Set"));
        call << kStatusInterface << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
        QDBusConnection::sessionBus().call(call, QDBus::Block, kStatusTimeoutMs);
    }
    return isTrusted();
}

void AtspiAccessibility::openSettings()
{
    requestTrust(true);
    // The accessibility panels of the common desktops, each started with fixed arguments.
    const struct {
        const char* program;
        QStringList arguments;
    } panels[] = {
        {"gnome-control-center", {QStringLiteral("universal-access")}},
        {"systemsettings", {QStringLiteral("kcm_access")}},
        {"xfce4-accessibility-settings", {}},
        {"mate-at-properties", {}},
    };
    for (const auto& panel : panels) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(panel.program));
        if (!path.isEmpty() && QProcess::startDetached(path, panel.arguments))
            return;
    }
}

void AtspiAccessibility::warmUp()
{
    if (isTrusted())
        d->init();
}

std::shared_ptr<AccessibleElement> AtspiAccessibility::systemWide()
{
    return d->systemWide;
}

std::optional<AtspiAccessibility::FocusedApplication> AtspiAccessibility::focusedApplication()
{
    d->init();
    FocusedApplication app;
    GError* error = nullptr;
    GRef<AtspiAccessible> root;
    const GRef<AtspiAccessible> focused = d->tracker.lastFocusedIn(d->lastForeignProcess);
    if (focused && hasState(focused.get(), ATSPI_STATE_FOCUSED)) {
        app.processId = d->lastForeignProcess;
        root = GRef<AtspiAccessible>::adopt(atspi_accessible_get_application(focused.get(), &error));
        g_clear_error(&error);
    } else {
        Budget budget(kBudget, kCallTimeout);
        root = d->activeApplication(&app.processId, budget);
    }
    if (!root || app.processId <= 0)
        return std::nullopt;
    app.name = fromUtf8(atspi_accessible_get_name(root.get(), &error));
    g_clear_error(&error);
    return app;
}

std::optional<QString> AtspiAccessibility::applicationName(qint64 pid)
{
    if (pid <= 0 || !isTrusted())
        return std::nullopt;
    d->init();
    Budget budget(kBudget, kCallTimeout);
    const GRef<AtspiAccessible> app = d->findApplication(pid, budget);
    if (!app || !budget.next())
        return std::nullopt;
    GError* error = nullptr;
    const QString name = fromUtf8(atspi_accessible_get_name(app.get(), &error)).trimmed();
    if (!budget.ok(error) || name.isEmpty())
        return std::nullopt;
    return name;
}

std::shared_ptr<AccessibleElement> AtspiAccessibility::focusedElement()
{
    const qint64 pid = d->activeProcess ? d->activeProcess() : 0;
    if (pid <= 0)
        return nullptr;
    d->init();
    Budget budget(kBudget, kCallTimeout);

    // The object the focus events named, when it still has the focus. A named object
    // without text may be a container: a table that manages its cells names the focused
    // one by an event of its own; around a focused paragraph (LibreOffice's document
    // pane, whose focus event can come last) and beside an editor (Qt leaves lists and
    // tabs marked focused) the text object focused last still has the focus. Only then is
    // the application's tree searched, and never through a table, a long list or the
    // whole of a document: the application would do that work, not us.
    const auto stillFocused = [&budget](const GRef<AtspiAccessible>& object) {
        return object && budget.next() && hasState(object.get(), ATSPI_STATE_FOCUSED);
    };
    GRef<AtspiAccessible> focused = d->tracker.lastFocusedIn(pid);
    // A named object that does not keep the focus state may still hold what has it (Calc
    // 25 names a cell's edit pane, not the paragraph being edited in it).
    GRef<AtspiAccessible> named;
    if (!stillFocused(focused))
        named = std::exchange(focused, {});
    GRef<AtspiAccessible> container;
    if (focused && budget.next()) {
        AtspiText* text = atspi_accessible_get_text_iface(focused.get());
        if (text)
            g_object_unref(text);
        else
            container = std::exchange(focused, {});
    }
    if (container) {
        const GRef<AtspiAccessible> cell = d->tracker.activeDescendantOf(container);
        if (stillFocused(cell))
            focused = cell;
    }
    // The application may move the focus state from the paragraph being edited to its
    // document or its window when the window gets the focus back (LibreOffice Impress
    // after our panel closed): a text object still shown in the active window is still
    // the one being edited.
    if (!focused && !budget.failed()) {
        const GRef<AtspiAccessible> text = d->tracker.lastTextFocusedIn(pid);
        if (stillFocused(text) ||
            (text && budget.next() && hasState(text.get(), ATSPI_STATE_SHOWING) &&
             inActiveWindow(text, budget)))
            focused = text;
    }
    if (!focused && named && !budget.failed() && d->searchable(named, budget))
        focused = d->searchFocused(named, budget);
    if (!focused && !budget.failed()) {
        const GRef<AtspiAccessible> app = d->findApplication(pid, budget);
        if (app)
            focused = d->searchFocused(app, budget);
    }
    if (!focused)
        focused = container;
    if (!focused) {
        if (budget.failed())
            qCInfo(lcAtspi).noquote()
                << "no focused object found in process" << pid << "in time:" << budget.whyFailed();
        return nullptr;
    }
    std::shared_ptr<AtspiElement> element = d->readText(focused, budget);
    if (budget.cutShort())
        qCInfo(lcAtspi).noquote() << "the focused object of process" << pid
                                  << "was read only in part:" << budget.whyFailed();
    // A stand-in for an object is no text: what could not be read through the objects
    // is left out (the selection is then copied).
    if (element->selectedText && atspi::hasEmbeddedObjects(*element->selectedText))
        element->selectedText.reset();
    if (element->value && atspi::hasEmbeddedObjects(*element->value)) {
        element->value.reset();
        element->range.reset();
    }
    return element;
}
