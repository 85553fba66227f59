// SPDX-License-Identifier: MIT
#include "app/ask_command.h"

#include "config/agent_config.h"
#include "service/agent_client.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QSemaphore>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kNoConfig = 2;

// Output waiting for a flush beyond this is written at once, so a long burst streams
// through a bounded buffer.
constexpr size_t kOutputLimit = 64 * 1024;

// Standard output, written with write(2) from one buffer. It is flushed whenever the
// stream has nothing more waiting, so a burst that arrived in one read costs one write
// while a lone event reaches the terminal the moment its line was read.
class Output {
public:
    void append(std::string_view bytes)
    {
        if (bytes.size() > sizeof m_buffer - m_size) {
            flush();
            if (bytes.size() > sizeof m_buffer) {
                writeAll(bytes.data(), bytes.size());
                return;
            }
        }
        std::memcpy(m_buffer + m_size, bytes.data(), bytes.size());
        m_size += bytes.size();
    }
    void append(const QByteArray& bytes)
    {
        append(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    }

    void flush()
    {
        writeAll(m_buffer, m_size);
        m_size = 0;
    }

private:
    static void writeAll(const char* p, size_t left)
    {
        while (left > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return; // standard output is gone; the answer has nowhere to go
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

    char m_buffer[kOutputLimit];
    size_t m_size = 0;
};

// Prints every event as the command's output table says.
class Printer final : public AskHandler {
public:
    explicit Printer(Output& out) : m_out(out) {}

    void onDelta(std::string_view text) override { m_out.append(text); }

    void onEvent(AskEvent&& event) override
    {
        switch (event.kind) {
        case AskEvent::Kind::Route:
            m_out.append("route: " + event.route.toUtf8() + " (" + event.source.toUtf8() + ")\n");
            break;
        case AskEvent::Kind::Delta: m_out.append(event.text.toUtf8()); break;
        case AskEvent::Kind::Link:
            m_out.append("link: " + event.url.toEncoded() + '\n' + event.text.toUtf8() + '\n');
            break;
        case AskEvent::Kind::Done:
            m_out.append("\ndone: " + event.route.toUtf8() + " in " + QByteArray::number(event.ms) + " ms\n");
            break;
        case AskEvent::Kind::Failure:
            m_out.append("error: " + event.text.toUtf8() + '\n');
            failed = true;
            break;
        case AskEvent::Kind::Reset: m_out.append(std::string_view("\n[reset]\n")); break;
        }
    }

    void onWaiting() override { m_out.flush(); }

    bool failed = false;

private:
    Output& m_out;
};

} // namespace

int runAskCommand(const QString& text)
{
    static Output out; // 64 KB: not on the stack
    const std::optional<AgentConfig> config = AgentConfig::load();
    if (!config) {
        out.append("no config at " + AgentConfig::filePath().toUtf8() + '\n');
        out.flush();
        return kNoConfig;
    }

    AskRequest request;
    request.text = text;
    request.app = QStringLiteral("selftest");
    request.device = QStringLiteral("mac");

    // Written only by the task, read only after the semaphore, which orders the two.
    std::uint8_t status = kOk;
    QSemaphore done(0);

    // Qt's network classes expect an application object, though its loop never runs here.
    static int argc = 1;
    static char name[] = "tolvane";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> application;
    if (!QCoreApplication::instance()) {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    std::fflush(stdout); // nothing of stdio's may follow our own output

    // The task reads the answer and prints it itself: no event crosses a thread.
    std::thread task([&] {
        Printer printer(out);
        const std::optional<AgentError> error = AgentClient::askBlocking(request, *config, printer);
        if (error) {
            out.append("transport error: " + error->description.toUtf8() + '\n');
        }
        status = (error || printer.failed) ? kFailed : kOk;
        out.flush();
        done.release();
    });

    done.acquire();
    task.join();
    return status;
}
