// SPDX-License-Identifier: MIT
#pragma once

#include "desktop/clipboard.h"

#include <chrono>
#include <map>
#include <memory>

class WaylandConnection;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

// The Wayland clipboard through the wlroots data-control protocol (sway, KWin): read,
// written, snapshotted and restored without any window of ours having the focus, for
// native Wayland and XWayland applications alike. Every MIME type is kept.
//
// Reading asks the owner for its bytes through a pipe and waits for them at most
// kReadTimeout per type (a hung owner costs that much once: it is then taken as not
// answering). What we put on the clipboard is served from memory from the main loop.
class DataControlClipboard : public Clipboard {
public:
    static constexpr std::chrono::milliseconds kReadTimeout{300};

    // Null when the compositor offers no data control.
    static std::shared_ptr<DataControlClipboard> create(std::shared_ptr<WaylandConnection> connection);
    ~DataControlClipboard() override;

    std::optional<QString> text() const override;
    void setText(const QString& text) override;
    void clear() override;
    qint64 changeCount() const override;
    ClipboardSnapshot snapshot() const override;
    void restore(const ClipboardSnapshot& snapshot) override;
    bool ownerResponds() const override;

    struct Listener;

private:
    explicit DataControlClipboard(std::shared_ptr<WaylandConnection> connection);
    // Takes the selection with these formats; an empty list clears it.
    void offer(const QList<std::pair<QString, QByteArray>>& formats);
    std::optional<QByteArray> read(const QString& mimeType) const;
    void sync() const;

    std::shared_ptr<WaylandConnection> m_connection;
    zwlr_data_control_device_v1* m_device = nullptr;
    // Offers announced but not yet made the selection, with their types.
    std::map<zwlr_data_control_offer_v1*, QStringList> m_offers;
    zwlr_data_control_offer_v1* m_selection = nullptr;
    // Our own source while it holds the selection, and its bytes.
    zwlr_data_control_source_v1* m_source = nullptr;
    QList<std::pair<QString, QByteArray>> m_served;
    qint64 m_changeCount = 0;
    mutable bool m_ownerHung = false;
};
