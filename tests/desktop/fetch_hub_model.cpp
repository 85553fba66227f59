// SPDX-License-Identifier: MIT
// Fetches a model by name into the hub cache ($HF_HUB_CACHE, ...) with the product's
// model store, for tests that need a real model:
//   fetch_hub_model openai/whisper-tiny
// Prints the snapshot folder and exits 0 when the model is complete and checked (without
// asking the hub when it already is); exits 77 with "skipped: ..." when the hub cannot be
// reached or does not offer the model, 1 on any other failure.
#include "desktop/speech/hub_model_store.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>

namespace {

constexpr int kAttempts = 3; // a broken-off transfer resumes where it stopped
constexpr int kSkip = 77;

int present(const QString& folder)
{
    std::printf("%s\n", qPrintable(folder));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: fetch_hub_model ORG/NAME\n");
        return 2;
    }
    const QString name = QString::fromLocal8Bit(argv[1]);
    HubModelStore store;
    if (const auto folder = store.modelFolder(name)) {
        if (const auto problem = HubModelStore::verifySnapshot(*folder))
            std::fprintf(stderr, "fetch_hub_model: %s; fetching again\n", qPrintable(*problem));
        else
            return present(*folder);
    }
    std::fprintf(stderr, "fetch_hub_model: %s from %s into %s\n", qPrintable(name),
                 qPrintable(store.location().endpoint.toString()), qPrintable(store.location().cacheDir));
    QString error;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        QEventLoop loop;
        QObject::connect(&store, &SpeechModelStore::finished, &loop, [&](const QString&, const QString& e) {
            error = e;
            loop.quit();
        });
        store.download(name);
        loop.exec();
        if (error.isEmpty())
            break;
        std::fprintf(stderr, "fetch_hub_model: %s\n", qPrintable(error));
        const auto failure = store.lastFailure();
        if (failure != HubModelStore::Failure::Other && failure != HubModelStore::Failure::Damaged)
            break;
    }
    if (!error.isEmpty()) {
        const auto failure = store.lastFailure();
        if (failure == HubModelStore::Failure::Network || failure == HubModelStore::Failure::NotFound) {
            std::printf("skipped: %s\n", qPrintable(error));
            return kSkip;
        }
        return 1;
    }
    const auto folder = store.modelFolder(name);
    if (!folder) {
        std::fprintf(stderr, "fetch_hub_model: %s is incomplete after the download\n", qPrintable(name));
        return 1;
    }
    return present(*folder);
}
