// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// QR codes for the pairing window, made with libqrencode.
namespace QrCode {

// One module of the code becomes a square of this many pixels.
inline constexpr int kModulePixels = 10;
// White modules kept around the symbol so that a camera finds its edges even on a dark
// window background.
inline constexpr int kQuietZoneModules = 2;
// Every QR code is shown stretched to this many device-independent pixels a side.
inline constexpr int kDisplaySize = 220;

// The QR code of `text` (encoded as UTF-8, byte mode, error correction level M), black on
// white, each module kModulePixels x kModulePixels, with a quiet zone of
// kQuietZoneModules. A null image when no code can be made (empty or too long text).
QImage image(const QString& text);

} // namespace QrCode

// Shows a QR image at kDisplaySize x kDisplaySize without smoothing, so that the modules
// stay sharp squares.
class QrCodeWidget : public QWidget {
    Q_OBJECT
public:
    explicit QrCodeWidget(QImage image, QWidget* parent = nullptr);
    const QImage& image() const { return m_image; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
};
