// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper_backend.h"

#include "desktop/speech/speech_log.h"
#include "desktop/speech/whisper_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace {

// The folder of the binary this code is linked into (the application module, installed
// beside the backend), never a path from the environment.
QString ownFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ownFolder), &info) || !info.dli_fname)
        return QString();
    return QFileInfo(QFile::decodeName(info.dli_fname)).canonicalPath();
}

QString installedModule()
{
    const QString dir = ownFolder();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(QStringLiteral(TOLVANE_WHISPER_MODULE));
}

} // namespace

bool whisperBackendInstalled()
{
    const QString path = installedModule();
    return !path.isEmpty() && QFileInfo(path).isFile();
}

std::unique_ptr<SpeechRecognizer> createWhisperRecognizer(const WhisperOptions& options, QString* whyNot)
{
    const QString path = installedModule();
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        if (whyNot)
            *whyNot = QStringLiteral("The Whisper speech backend is not installed (package tolvane-whisper)");
        return nullptr;
    }
    return createWhisperRecognizer(options, path, whyNot);
}

std::unique_ptr<SpeechRecognizer> createWhisperRecognizer(const WhisperOptions& options,
                                                          const QString& modulePath, QString* whyNot)
{
    QString error;
    const auto fail = [&](const QString& reason) -> std::unique_ptr<SpeechRecognizer> {
        qCInfo(lcSpeech).noquote() << "Whisper not used:" << reason;
        if (whyNot)
            *whyNot = reason;
        return nullptr;
    };
    // Loaded once and never closed: recognisers made by it may live until the process ends.
    const QByteArray file = QFile::encodeName(modulePath);
    void* module = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return fail(QStringLiteral("The Whisper speech backend could not be loaded: %1")
                        .arg(QString::fromLocal8Bit(dlerror())));
    auto entry = reinterpret_cast<WhisperCreateFunction>(dlsym(module, kWhisperEntryPoint));
    if (!entry)
        return fail(QStringLiteral("%1 is not the Whisper speech backend of this version").arg(modulePath));
    SpeechRecognizer* recognizer = entry(options, error);
    if (!recognizer)
        return fail(error);
    return std::unique_ptr<SpeechRecognizer>(recognizer);
}
