// SPDX-License-Identifier: MIT
#include "desktop/wayland/data_control_clipboard.h"
#include "desktop/wayland/wayland_log.h"

#include "desktop/wayland/wayland_connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <csignal>

namespace {

// The names plain text goes by, best first; what we put on the clipboard offers them all.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

// Writes all of `data` to `fd` (which the reader drains), giving up after `timeout`.
void writeAll(int fd, const QByteArray& data, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            const qint64 left = timeout.count() - clock.elapsed();
            pollfd p{fd, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, int(left)) > 0)
                continue;
        }
        return;
    }
}

} // namespace

struct DataControlClipboard::Listener {
    static void offerType(void* data, zwlr_data_control_offer_v1* offer, const char* mimeType)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        self->m_offers[offer].append(QString::fromUtf8(mimeType));
    }

    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        static const zwlr_data_control_offer_v1_listener listener = {&Listener::offerType};
        auto* self = static_cast<DataControlClipboard*>(data);
        self->m_offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
    }

    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        if (self->m_selection && self->m_selection != offer) {
            self->m_offers.erase(self->m_selection);
            zwlr_data_control_offer_v1_destroy(self->m_selection);
        }
        self->m_selection = offer;
        self->m_changeCount += 1;
        self->m_ownerHung = false;
    }

    static void finished(void* data, zwlr_data_control_device_v1*)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        qCWarning(lcWayland) << "the compositor ended our clipboard control";
        zwlr_data_control_device_v1_destroy(self->m_device);
        self->m_device = nullptr;
    }

    static void primarySelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        if (offer)
            zwlr_data_control_offer_v1_destroy(offer);
    }

    static void send(void* data, zwlr_data_control_source_v1* source, const char* mimeType, int32_t fd)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        if (source == self->m_source) {
            const QString type = QString::fromUtf8(mimeType);
            for (const auto& [name, bytes] : self->m_served) {
                if (name == type) {
                    ::fcntl(fd, F_SETFL, O_NONBLOCK);
                    writeAll(fd, bytes, kReadTimeout);
                    break;
                }
            }
        }
        ::close(fd);
    }

    static void cancelled(void* data, zwlr_data_control_source_v1* source)
    {
        auto* self = static_cast<DataControlClipboard*>(data);
        if (source == self->m_source) {
            self->m_source = nullptr;
            self->m_served.clear();
        }
        zwlr_data_control_source_v1_destroy(source);
    }
};

namespace {
const zwlr_data_control_device_v1_listener kDeviceListener = {
    &DataControlClipboard::Listener::dataOffer, &DataControlClipboard::Listener::selection,
    &DataControlClipboard::Listener::finished, &DataControlClipboard::Listener::primarySelection};
const zwlr_data_control_source_v1_listener kSourceListener = {&DataControlClipboard::Listener::send,
                                                              &DataControlClipboard::Listener::cancelled};
} // namespace

std::shared_ptr<DataControlClipboard>
DataControlClipboard::create(std::shared_ptr<WaylandConnection> connection)
{
    if (!connection || !connection->dataControlManager() || !connection->seat())
        return nullptr;
    // A reader that goes away while we write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::shared_ptr<DataControlClipboard> clipboard(new DataControlClipboard(std::move(connection)));
    // The first selection event comes at once.
    if (!clipboard->m_connection->roundtrip())
        return nullptr;
    return clipboard;
}

DataControlClipboard::DataControlClipboard(std::shared_ptr<WaylandConnection> connection)
    : m_connection(std::move(connection))
{
    m_device = zwlr_data_control_manager_v1_get_data_device(m_connection->dataControlManager(),
                                                            m_connection->seat());
    zwlr_data_control_device_v1_add_listener(m_device, &kDeviceListener, this);
}

DataControlClipboard::~DataControlClipboard()
{
    if (!m_connection->isAlive())
        return;
    for (const auto& entry : m_offers)
        zwlr_data_control_offer_v1_destroy(entry.first);
    if (m_source)
        zwlr_data_control_source_v1_destroy(m_source);
    if (m_device)
        zwlr_data_control_device_v1_destroy(m_device);
    m_connection->flush();
}

void DataControlClipboard::sync() const
{
    // Events already sent by the compositor (a new selection) are handled first.
    m_connection->roundtrip();
}

std::optional<QByteArray> DataControlClipboard::read(const QString& mimeType) const
{
    if (m_source) {
        for (const auto& [name, bytes] : m_served) {
            if (name == mimeType)
                return bytes;
        }
        return std::nullopt;
    }
    if (!m_selection || m_ownerHung)
        return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    zwlr_data_control_offer_v1_receive(m_selection, mimeType.toUtf8().constData(), fds[1]);
    m_connection->flush();
    ::close(fds[1]);

    QByteArray bytes;
    QElapsedTimer clock;
    clock.start();
    char buffer[65536];
    while (true) {
        const qint64 left = kReadTimeout.count() - clock.elapsed();
        pollfd p{fds[0], POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, int(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            qCInfo(lcWayland) << "the clipboard owner did not answer for" << mimeType;
            m_ownerHung = true;
            ::close(fds[0]);
            return std::nullopt;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    ::close(fds[0]);
    return bytes;
}

std::optional<QString> DataControlClipboard::text() const
{
    sync();
    QStringList types;
    if (m_source) {
        for (const auto& format : m_served)
            types << format.first;
    } else if (m_selection) {
        types = m_offers.count(m_selection) ? m_offers.at(m_selection) : QStringList();
    }
    for (const char* name : kTextTypes) {
        const QString type = QString::fromLatin1(name);
        if (!types.contains(type))
            continue;
        if (const auto bytes = read(type))
            return QString::fromUtf8(*bytes);
        return std::nullopt;
    }
    return std::nullopt;
}

void DataControlClipboard::offer(const QList<std::pair<QString, QByteArray>>& formats)
{
    if (!m_device)
        return;
    zwlr_data_control_source_v1* source = nullptr;
    if (!formats.isEmpty()) {
        source = zwlr_data_control_manager_v1_create_data_source(m_connection->dataControlManager());
        zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
        for (const auto& format : formats)
            zwlr_data_control_source_v1_offer(source, format.first.toUtf8().constData());
    }
    // The compositor cancels the source we had before, which then destroys it.
    zwlr_data_control_device_v1_set_selection(m_device, source);
    m_source = source;
    m_served = formats;
    // Our own selection comes back as an event: count it now, so the change count read
    // right after a write already includes it.
    sync();
}

void DataControlClipboard::setText(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    QList<std::pair<QString, QByteArray>> formats;
    for (const char* name : kTextTypes)
        formats.append({QString::fromLatin1(name), bytes});
    offer(formats);
}

void DataControlClipboard::clear()
{
    offer({});
}

qint64 DataControlClipboard::changeCount() const
{
    return m_changeCount;
}

ClipboardSnapshot DataControlClipboard::snapshot() const
{
    sync();
    ClipboardSnapshot snapshot;
    if (m_source) {
        if (!m_served.isEmpty())
            snapshot.items.append(ClipboardItem{m_served});
        return snapshot;
    }
    if (!m_selection || !m_offers.count(m_selection))
        return snapshot;
    ClipboardItem item;
    for (const QString& type : m_offers.at(m_selection)) {
        if (const auto bytes = read(type))
            item.formats.append({type, *bytes});
        if (m_ownerHung)
            break;
    }
    if (!item.formats.isEmpty())
        snapshot.items.append(item);
    return snapshot;
}

void DataControlClipboard::restore(const ClipboardSnapshot& snapshot)
{
    QList<std::pair<QString, QByteArray>> formats;
    for (const ClipboardItem& item : snapshot.items)
        formats += item.formats;
    offer(formats);
}

bool DataControlClipboard::ownerResponds() const
{
    return !m_ownerHung;
}
