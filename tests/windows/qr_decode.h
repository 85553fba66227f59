// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <optional>

// Decodes the single QR symbol in `image` with zbarimg; absent when it finds none.
inline std::optional<QByteArray> decodeQr(const QImage& image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("qr.png");
    if (!image.save(path))
        return std::nullopt;
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", "-Sbinary", path});
    if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0)
        return std::nullopt;
    QByteArray out = zbar.readAllStandardOutput();
    if (out.endsWith('\n'))
        out.chop(1);
    return out;
}
