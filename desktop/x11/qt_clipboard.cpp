// SPDX-License-Identifier: MIT
#include "desktop/x11/qt_clipboard.h"
#include "desktop/x11/x11_log.h"

#include "desktop/x11/xcb_connection.h"

#include <QAbstractNativeEventFilter>
#include <QBuffer>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <algorithm>
#include <cstdlib>

#include <poll.h>

namespace {

QClipboard* systemClipboard()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                        : nullptr;
}

// Formats Qt makes up for its own use; the real formats beside them carry the same data.
bool isQtInternal(const QString& format)
{
    return format.startsWith(QLatin1String("application/x-qt-"));
}

} // namespace

// Counts the requests other clients make for the data of a selection we own: Qt answers
// them on its own connection, and the event reaches application filters first.
class QtClipboard::ReadCounter : public QAbstractNativeEventFilter {
public:
    explicit ReadCounter(XcbConnection& x)
        : m_clipboard(x.atom("CLIPBOARD")), m_targets(x.atom("TARGETS")), m_timestamp(x.atom("TIMESTAMP"))
    {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->installNativeEventFilter(this);
    }
    ~ReadCounter() override
    {
        if (QCoreApplication* app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
            return false;
        const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
        // Asking which formats there are is no read: clipboard managers and pasting
        // applications alike ask that first.
        const bool ours = request->selection == m_clipboard || request->selection == XCB_ATOM_PRIMARY;
        if (ours && request->target != m_targets && request->target != m_timestamp)
            ++reads;
        return false;
    }

    qint64 reads = 0;

private:
    xcb_atom_t m_clipboard;
    xcb_atom_t m_targets;
    xcb_atom_t m_timestamp;
};

QtClipboard::~QtClipboard() = default;

qint64 QtClipboard::readCount() const
{
    return m_reads ? m_reads->reads : -1;
}

bool QtClipboard::ownedByUs() const
{
    QClipboard* clipboard = systemClipboard();
    return clipboard && clipboard->ownsClipboard();
}

std::optional<bool> QtClipboard::ownedByApplicationOf(quint64 windowId) const
{
    return selectionOwnedByApplicationOf(m_x ? m_x->atom("CLIPBOARD") : XCB_NONE, windowId);
}

std::optional<QString> QtClipboard::primaryTextOf(quint64 windowId) const
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard || !clipboard->supportsSelection() ||
        !selectionOwnedByApplicationOf(XCB_ATOM_PRIMARY, windowId).value_or(false))
        return std::nullopt;
    const QString text = clipboard->text(QClipboard::Selection);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<bool> QtClipboard::selectionOwnedByApplicationOf(quint32 selection, quint64 windowId) const
{
    xcb_connection_t* c = m_x ? m_x->get() : nullptr;
    if (!c || windowId == 0 || selection == XCB_NONE)
        return std::nullopt;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    if (!owner)
        return std::nullopt;
    const xcb_window_t window = owner->owner;
    std::free(owner);
    if (window == XCB_NONE)
        return false;
    // An application may own its selections through a connection of its own (LibreOffice
    // does): the process behind both connections tells the application.
    const std::optional<qint64> ownerProcess = m_x->clientProcess(window);
    const std::optional<qint64> targetProcess = m_x->clientProcess(static_cast<xcb_window_t>(windowId));
    if (ownerProcess && targetProcess)
        return *ownerProcess == *targetProcess;
    // Without the X Resource extension: the server hands each client its own range of
    // resource ids, and the bits above the mask name the client that made the window.
    const quint32 mask = xcb_get_setup(c)->resource_id_mask;
    return (window & ~mask) == (quint32(windowId) & ~mask);
}

QtClipboard::QtClipboard(std::shared_ptr<XcbConnection> x, QObject* parent)
    : QObject(parent), m_x(std::move(x))
{
    // Reads are told only on an X display (Qt's own xcb connection).
    if (m_x && m_x->get() && QGuiApplication::platformName() == QLatin1String("xcb"))
        m_reads = std::make_unique<ReadCounter>(*m_x);
    if (QClipboard* clipboard = systemClipboard()) {
        connect(clipboard, &QClipboard::dataChanged, this, [this] { ++m_changeCount; });
    }
}

bool QtClipboard::ownerResponds() const
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard || !m_x || clipboard->ownsClipboard())
        return true;
    xcb_connection_t* c = m_x->get();
    if (!c)
        return true;
    const xcb_atom_t selection = m_x->atom("CLIPBOARD");
    const xcb_atom_t targets = m_x->atom("TARGETS");
    const xcb_atom_t property = m_x->atom("_TOLVANE_OWNER_PROBE");
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool hasOwner = owner && owner->owner != XCB_NONE;
    std::free(owner);
    if (!hasOwner)
        return true;

    // Ask for the list of formats into a window of its own, so that a late answer to an
    // earlier probe cannot be taken for this one.
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, m_x->root(), -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_convert_selection(c, window, selection, targets, property, XCB_CURRENT_TIME);
    xcb_flush(c);

    bool answered = false;
    QDeadlineTimer deadline(kOwnerProbeMs);
    while (!answered && !deadline.hasExpired()) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                reinterpret_cast<xcb_selection_notify_event_t*>(event)->requestor == window)
                answered = true;
            std::free(event);
        }
        if (answered || xcb_connection_has_error(c))
            break;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    xcb_destroy_window(c, window);
    xcb_flush(c);
    if (!answered && !xcb_connection_has_error(c))
        qCInfo(lcX11) << "the clipboard's owner does not answer: its contents are neither copied nor saved";
    return answered || xcb_connection_has_error(c);
}

std::optional<QString> QtClipboard::text() const
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return std::nullopt;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

void QtClipboard::setText(const QString& text)
{
    if (QClipboard* clipboard = systemClipboard()) {
        auto* data = new QMimeData;
        data->setText(text);
        clipboard->setMimeData(data, QClipboard::Clipboard);
        ++m_changeCount;
    }
}

void QtClipboard::clear()
{
    if (QClipboard* clipboard = systemClipboard()) {
        clipboard->clear(QClipboard::Clipboard);
        ++m_changeCount;
    }
}

ClipboardSnapshot QtClipboard::snapshot() const
{
    ClipboardSnapshot shot;
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return shot;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data)
        return shot;
    ClipboardItem item;
    const QStringList formats = data->formats();
    for (const QString& format : formats) {
        if (isQtInternal(format))
            continue;
        const QByteArray bytes = data->data(format);
        // An owner that cannot deliver a format answers with nothing; an empty text is
        // still a text.
        if (bytes.isEmpty() && !format.startsWith(QLatin1String("text/")))
            continue;
        item.formats.append({format, bytes});
    }
    // An image put there through Qt lives only in Qt's own format: keep it as PNG.
    const bool hasImageFormat = std::any_of(item.formats.cbegin(), item.formats.cend(), [](const auto& f) {
        return f.first.startsWith(QLatin1String("image/"));
    });
    if (!hasImageFormat && data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        QByteArray png;
        QBuffer buffer(&png);
        if (!image.isNull() && buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"))
            item.formats.append({QStringLiteral("image/png"), png});
    }
    if (!item.formats.isEmpty())
        shot.items.append(item);
    return shot;
}

void QtClipboard::restore(const ClipboardSnapshot& snapshot)
{
    QClipboard* clipboard = systemClipboard();
    if (!clipboard)
        return;
    // The X11 clipboard holds one item: the formats of all items are offered together,
    // the first item's bytes winning for a format offered twice.
    auto* data = new QMimeData;
    for (const ClipboardItem& item : snapshot.items) {
        for (const auto& [format, bytes] : item.formats) {
            if (!data->hasFormat(format))
                data->setData(format, bytes);
        }
    }
    // Qt applications (this one included) read images through Qt's own image slot.
    for (const QString& format : data->formats()) {
        if (!format.startsWith(QLatin1String("image/")))
            continue;
        const QImage image = QImage::fromData(data->data(format));
        if (!image.isNull()) {
            data->setImageData(image);
            break;
        }
    }
    if (data->formats().isEmpty()) {
        delete data;
        clipboard->clear(QClipboard::Clipboard);
    } else {
        clipboard->setMimeData(data, QClipboard::Clipboard);
    }
    ++m_changeCount;
}
