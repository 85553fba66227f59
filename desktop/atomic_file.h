// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

// Replaces the file at `path` with `bytes` in one step: readers see the old file or the
// whole new one, and a write that fails (a full disk) leaves the old file as it was.
// `permissions`, when given, are set before the first byte is written. Returns why the
// file could not be written, or nothing.
std::optional<QString>
writeFileAtomically(const QString& path, const QByteArray& bytes,
                    std::optional<QFileDevice::Permissions> permissions = std::nullopt);
