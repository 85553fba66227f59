// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper_backend.h"
#include "desktop/dictation.h"
#include "desktop/speech_model_store.h"

#include "desktop/speech/speech_log.h"
#include "desktop/speech/whisper_entry.h"
#include "desktop/speech/whisper_model_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStringList>

#include <dlfcn.h>

#include <mutex>
#include <thread>
#include <vector>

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

// Loads the backend library (once per process; never closed, recognisers made by it may
// live until the process ends) and makes the recogniser. Takes about 0.4 s and 150 MB of
// mapped libraries (libtorch and what it links), so it runs on a thread of its own.
SpeechRecognizer* loadBackend(const QString& modulePath, const WhisperOptions& options, QString* error)
{
    const QByteArray file = QFile::encodeName(modulePath);
    void* module = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        *error = QStringLiteral("The Whisper speech backend could not be loaded: %1")
                     .arg(QString::fromLocal8Bit(dlerror()));
        return nullptr;
    }
    auto entry = reinterpret_cast<WhisperCreateFunction>(dlsym(module, kWhisperEntryPoint));
    if (!entry) {
        *error = QStringLiteral("%1 is not the Whisper speech backend of this version").arg(modulePath);
        return nullptr;
    }
    return entry(options, *error);
}

// The recogniser the application holds: cheap to make (nothing is loaded until the first
// recording), then the backend's recogniser behind it. A recording that starts while the
// backend loads waits with its audio in its request and is handed on once it is there.
class LazyWhisperRecognizer : public SpeechRecognizer {
public:
    LazyWhisperRecognizer(WhisperOptions options, QString modulePath)
        : m_state(std::make_shared<State>()), m_options(std::move(options)),
          m_modulePath(std::move(modulePath))
    {
    }
    ~LazyWhisperRecognizer() override
    {
        if (m_loader.joinable())
            m_loader.join();
    }

    bool isAvailable() const override
    {
        std::lock_guard lock(m_state->mutex);
        return !m_state->failed;
    }
    bool supportsOnDeviceRecognition() const override { return true; }
    QString description() const override { return whisperDescription(m_options.modelFolder); }
    bool isReady() const override
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->recognizer && m_state->recognizer->isReady();
    }

    std::unique_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                           ResultHandler handler) override
    {
        auto pending = std::make_shared<Pending>();
        pending->request = std::move(request);
        pending->handler = std::move(handler);
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->recognizer) {
                pending->task = m_state->recognizer->recognitionTask(pending->request, pending->handler);
            } else if (m_state->failed) {
                pending->post(std::nullopt, QString::fromLatin1(Dictation::kNotAvailableText));
            } else {
                m_state->waiting.push_back(pending);
                startLoading();
            }
        }
        return std::make_unique<Task>(pending);
    }

private:
    struct Pending : SpeechRecognitionJob {
        std::unique_ptr<SpeechRecognitionTask> task; // the backend's, once it is there; main thread
    };
    class Task : public SpeechRecognitionTask {
    public:
        explicit Task(std::shared_ptr<Pending> pending) : m_pending(std::move(pending)) {}
        ~Task() override { cancel(); }
        void cancel() override
        {
            m_pending->cancelled = true;
            if (m_pending->task)
                m_pending->task->cancel();
        }

    private:
        std::shared_ptr<Pending> m_pending;
    };
    struct State {
        mutable std::mutex mutex;
        std::shared_ptr<SpeechRecognizer> recognizer;
        bool loading = false;
        bool failed = false;
        std::vector<std::weak_ptr<Pending>> waiting;
    };

    // With the state's lock held.
    void startLoading()
    {
        if (m_state->loading)
            return;
        m_state->loading = true;
        m_loader = std::thread([state = m_state, options = m_options, path = m_modulePath] {
            QString error;
            std::shared_ptr<SpeechRecognizer> recognizer(loadBackend(path, options, &error));
            if (!recognizer)
                qCInfo(lcSpeech).noquote() << "Whisper not used:" << error;
            QCoreApplication* app = QCoreApplication::instance();
            if (!app)
                return;
            QMetaObject::invokeMethod(
                app, [state, recognizer] { handOn(*state, recognizer); }, Qt::QueuedConnection);
        });
    }

    // Main thread: the backend is there (or failed); the waiting recordings go on to it.
    static void handOn(State& state, std::shared_ptr<SpeechRecognizer> recognizer)
    {
        std::vector<std::weak_ptr<Pending>> waiting;
        {
            std::lock_guard lock(state.mutex);
            state.recognizer = recognizer;
            state.failed = !recognizer;
            state.loading = false;
            waiting.swap(state.waiting);
        }
        for (const auto& weak : waiting) {
            const auto pending = weak.lock();
            if (!pending || pending->cancelled)
                continue;
            if (recognizer)
                pending->task = recognizer->recognitionTask(pending->request, pending->handler);
            else
                pending->post(std::nullopt, QString::fromLatin1(Dictation::kNotAvailableText));
        }
    }

    std::shared_ptr<State> m_state;
    WhisperOptions m_options;
    QString m_modulePath;
    std::thread m_loader;
};

} // namespace

bool whisperBackendInstalled()
{
    const QString path = installedModule();
    return !path.isEmpty() && QFileInfo(path).isFile();
}

std::unique_ptr<SpeechRecognizer> createWhisperRecognizer(const WhisperOptions& options, QString* whyNot)
{
    return createWhisperRecognizer(options, installedModule(), whyNot);
}

std::unique_ptr<SpeechRecognizer> createWhisperRecognizer(const WhisperOptions& options,
                                                          const QString& modulePath, QString* whyNot)
{
    const auto fail = [&](const QString& reason) -> std::unique_ptr<SpeechRecognizer> {
        qCInfo(lcSpeech).noquote() << "Whisper not used:" << reason;
        if (whyNot)
            *whyNot = reason;
        return nullptr;
    };
    if (modulePath.isEmpty() || !QFileInfo(modulePath).isFile())
        return fail(QStringLiteral("The Whisper speech backend is not installed (%1 is missing)")
                        .arg(modulePath.isEmpty() ? QStringLiteral(TOLVANE_WHISPER_MODULE) : modulePath));
    if (options.modelFolder.isEmpty())
        return fail(QStringLiteral("No Whisper model folder is set"));
    if (const auto problem = speechModelFolderProblem(options.modelFolder))
        return fail(*problem);
    return std::make_unique<LazyWhisperRecognizer>(options, modulePath);
}
