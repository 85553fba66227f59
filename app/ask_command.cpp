// SPDX-License-Identifier: MIT
#include "app/ask_command.h"

#include "config/agent_config.h"
#include "service/agent_client.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QSemaphore>
#include <QStringEncoder>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kNoConfig = 2;

constexpr size_t kOutputBuffer = 64 * 1024;

void write(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

// Writes text as UTF-8 through one reused buffer: answer text is most of the output.
void writeText(const QString& text)
{
    static thread_local QStringEncoder encoder(QStringEncoder::Utf8);
    static thread_local QByteArray buffer;
    const qsizetype needed = encoder.requiredSpace(text.size());
    if (buffer.size() < needed) {
        buffer.resize(needed);
    }
    char* end = encoder.appendToBuffer(buffer.data(), text);
    std::fwrite(buffer.constData(), 1, static_cast<size_t>(end - buffer.constData()), stdout);
}

void print(const AskEvent& event, std::uint8_t& status)
{
    switch (event.kind) {
    case AskEvent::Kind::Route:
        write("route: " + event.route.toUtf8() + " (" + event.source.toUtf8() + ")\n");
        break;
    case AskEvent::Kind::Delta:
        writeText(event.text);
        break;
    case AskEvent::Kind::Link:
        write("link: " + event.url.toEncoded() + '\n' + event.text.toUtf8() + '\n');
        break;
    case AskEvent::Kind::Done:
        write("\ndone: " + event.route.toUtf8() + " in " + QByteArray::number(event.ms) + " ms\n");
        break;
    case AskEvent::Kind::Failure:
        write("error: " + event.text.toUtf8() + '\n');
        status = kFailed;
        break;
    case AskEvent::Kind::Reset:
        write("\n[reset]\n");
        break;
    }
}

} // namespace

int runAskCommand(const QString& text)
{
    const std::optional<AgentConfig> config = AgentConfig::load();
    if (!config) {
        write("no config at " + AgentConfig::filePath().toUtf8() + '\n');
        std::fflush(stdout);
        return kNoConfig;
    }

    AskRequest request;
    request.text = text;
    request.app = QStringLiteral("selftest");
    request.device = QStringLiteral("mac");

    // Written only by the task, read only after the semaphore, which orders the two.
    std::uint8_t status = kOk;
    QSemaphore done(0);

    // The network stack needs an application object, though its loop never runs here.
    static int argc = 1;
    static char name[] = "tolvane";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> application;
    if (!QCoreApplication::instance()) {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }

    // Output is flushed explicitly (see below), so a full buffer of our own size serves
    // both a terminal and a pipe.
    static char outputBuffer[kOutputBuffer];
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

    std::thread task([&] {
        auto stream = AgentClient::ask(request, *config, AskStream::Delivery::Pull);
        std::vector<AskEvent> batch;
        while (stream->takeAvailable(batch)) {
            for (const AskEvent& event : batch) {
                print(event, status);
            }
            batch.clear();
            // A burst that arrived together costs one write; a lone event still reaches
            // the terminal the moment its line was read.
            if (!stream->hasWaitingEvent()) {
                std::fflush(stdout);
            }
        }
        if (const std::optional<AgentError> error = stream->error()) {
            write("transport error: " + error->description.toUtf8() + '\n');
            status = kFailed;
        }
        std::fflush(stdout);
        stream.reset();
        done.release();
    });

    done.acquire();
    task.join();
    return status;
}
