// SPDX-License-Identifier: MIT
#include "desktop/x11/qt_clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>

namespace {

QClipboard *systemClipboard()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                         : nullptr;
}

// Formats Qt makes up for its own use; the real formats beside them carry the same data.
bool isQtInternal(const QString &format)
{
    return format.startsWith(QLatin1String("application/x-qt-"));
}

} // namespace

QtClipboard::QtClipboard(QObject *parent) : QObject(parent)
{
    if (QClipboard *clipboard = systemClipboard()) {
        connect(clipboard, &QClipboard::dataChanged, this, [this] { ++m_changeCount; });
    }
}

std::optional<QString> QtClipboard::text() const
{
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return std::nullopt;
    const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

void QtClipboard::setText(const QString &text)
{
    if (QClipboard *clipboard = systemClipboard()) {
        auto *data = new QMimeData;
        data->setText(text);
        clipboard->setMimeData(data, QClipboard::Clipboard);
        ++m_changeCount;
    }
}

void QtClipboard::clear()
{
    if (QClipboard *clipboard = systemClipboard()) {
        clipboard->clear(QClipboard::Clipboard);
        ++m_changeCount;
    }
}

ClipboardSnapshot QtClipboard::snapshot() const
{
    ClipboardSnapshot shot;
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return shot;
    const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data)
        return shot;
    ClipboardItem item;
    const QStringList formats = data->formats();
    for (const QString &format : formats) {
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
    const bool hasImageFormat = std::any_of(item.formats.cbegin(), item.formats.cend(), [](const auto &f) {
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

void QtClipboard::restore(const ClipboardSnapshot &snapshot)
{
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return;
    // The X11 clipboard holds one item: the formats of all items are offered together,
    // the first item's bytes winning for a format offered twice.
    auto *data = new QMimeData;
    for (const ClipboardItem &item : snapshot.items) {
        for (const auto &[format, bytes] : item.formats) {
            if (!data->hasFormat(format))
                data->setData(format, bytes);
        }
    }
    // Qt applications (this one included) read images through Qt's own image slot.
    for (const QString &format : data->formats()) {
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
