// SPDX-License-Identifier: MIT
#include "windows/qr_code.h"

#include <QPainter>

#include <memory>
#include <qrencode.h>

namespace QrCode {

QImage image(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty())
        return {};
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0)
        return {};

    const int modules = code->width + 2 * kQuietZoneModules;
    const int side = modules * kModulePixels;
    QImage img(side, side, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte is the module's colour (1 = dark).
            if (code->data[y * code->width + x] & 1)
                p.drawRect((x + kQuietZoneModules) * kModulePixels, (y + kQuietZoneModules) * kModulePixels,
                           kModulePixels, kModulePixels);
        }
    }
    return img;
}

} // namespace QrCode

QrCodeWidget::QrCodeWidget(QImage image, QWidget* parent) : QWidget(parent), m_image(std::move(image))
{
    setFixedSize(QrCode::kDisplaySize, QrCode::kDisplaySize);
}

QSize QrCodeWidget::sizeHint() const
{
    return {QrCode::kDisplaySize, QrCode::kDisplaySize};
}

void QrCodeWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(rect(), m_image);
}
