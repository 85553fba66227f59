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

// True for the bytes a terminal acts on rather than shows: C0 controls but line feed and
// tab, and DEL.
constexpr bool isTerminalControl(unsigned char c)
{
    return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
}

// True when a C1 control (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) starts at `i`.
bool isC1ControlAt(std::string_view text, size_t i)
{
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
}

bool hasTerminalControls(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (isTerminalControl(static_cast<unsigned char>(text[i])) || isC1ControlAt(text, i)) {
            return true;
        }
    }
    return false;
}

// Text from the server as a terminal should show it: a control character becomes visible
// caret notation (ESC as ^[, DEL as ^?), a C1 control its code point (<U+009B>), so an
// answer cannot move the cursor, retitle, clear or reprogram the user's terminal.
std::string showable(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (isTerminalControl(c)) {
            out += '^';
            out += static_cast<char>(c ^ 0x40);
        } else if (isC1ControlAt(text, i)) {
            char code[sizeof "<U+0080>"];
            std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned char>(text[i + 1]));
            out += code;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Prints every event as the command's output table says. On a terminal the server's
// texts are shown with their control characters made visible; to a pipe or a file every
// byte goes through unchanged.
class Printer final : public AskHandler {
public:
    Printer(Output& out, bool terminal) : m_out(out), m_terminal(terminal) {}

    void onDelta(std::string_view text) override { shown(text); }

    void onEvent(AskEvent&& event) override
    {
        switch (event.kind) {
        case AskEvent::Kind::Route:
            m_out.append(std::string_view("route: "));
            shown(event.route.toUtf8() + " (" + event.source.toUtf8() + ")");
            m_out.append(std::string_view("\n"));
            break;
        case AskEvent::Kind::Delta: shown(event.text.toUtf8()); break;
        case AskEvent::Kind::Link:
            m_out.append(std::string_view("link: "));
            shown(event.url.toEncoded() + '\n' + event.text.toUtf8());
            m_out.append(std::string_view("\n"));
            break;
        case AskEvent::Kind::Done:
            m_out.append(std::string_view("\ndone: "));
            shown(event.route.toUtf8());
            m_out.append(" in " + QByteArray::number(event.ms) + " ms\n");
            break;
        case AskEvent::Kind::Failure:
            m_out.append(std::string_view("error: "));
            shown(event.text.toUtf8());
            m_out.append(std::string_view("\n"));
            failed = true;
            break;
        case AskEvent::Kind::Reset: m_out.append(std::string_view("\n[reset]\n")); break;
        }
    }

    void onWaiting() override { m_out.flush(); }

    // Text that came from the server (or describes its answer).
    void shown(std::string_view text)
    {
        if (m_terminal && hasTerminalControls(text)) {
            m_out.append(std::string_view(showable(text)));
        } else {
            m_out.append(text);
        }
    }
    void shown(const QByteArray& text)
    {
        shown(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    }

    bool failed = false;

private:
    Output& m_out;
    const bool m_terminal;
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
        Printer printer(out, ::isatty(STDOUT_FILENO) == 1);
        const std::optional<AgentError> error = AgentClient::askBlocking(request, *config, printer);
        if (error) {
            out.append(std::string_view("transport error: "));
            printer.shown(error->description.toUtf8()); // may quote the server's message
            out.append(std::string_view("\n"));
        }
        status = (error || printer.failed) ? kFailed : kOk;
        out.flush();
        done.release();
    });

    done.acquire();
    task.join();
    return status;
}
