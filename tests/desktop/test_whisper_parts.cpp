// SPDX-License-Identifier: MIT
// The Whisper recogniser's file readers and front end on small fixtures, and the backend
// module's answer to a folder without a model.
#include "desktop/speech/whisper/log_mel.h"
#include "desktop/speech/whisper/safetensors.h"
#include "desktop/speech/whisper/whisper_tokenizer.h"
#include "desktop/speech/whisper_backend.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <torch/torch.h>

#include <cmath>

namespace {
QByteArray safetensorsFile(const QByteArray& header, const QByteArray& data)
{
    QByteArray out;
    quint64 n = quint64(header.size());
    for (int i = 0; i < 8; ++i)
        out.append(char((n >> (8 * i)) & 0xff));
    return out + header + data;
}

QByteArray floats(std::initializer_list<float> values)
{
    QByteArray out;
    for (float v : values)
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestWhisperParts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void safetensorsRejectsMalformedFiles_data();
    void safetensorsRejectsMalformedFiles();
    void safetensorsReadsAndWidens();
    void tokensDecodeBytewise();
    void logMelOfATone();
    void backendReportsWhatIsMissing();

private:
    QTemporaryDir m_dir;
};

void TestWhisperParts::safetensorsRejectsMalformedFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error");
    const QByteArray good = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    QTest::newRow("shorter than its length field") << QByteArray("\x05\0\0", 3) << "too short";
    QTest::newRow("header longer than the file")
        << safetensorsFile(good, floats({1, 2})).left(20) << "does not fit";
    QTest::newRow("header not JSON") << safetensorsFile("[1,2]", {}) << "not a JSON object";
    QTest::newRow("range past the end")
        << safetensorsFile(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,12]}})", floats({1, 2}))
        << "outside the file";
    QTest::newRow("shape and range disagree")
        << safetensorsFile(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", floats({1, 2}))
        << "does not match";
    QTest::newRow("negative dimension")
        << safetensorsFile(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", floats({1, 2}))
        << "bad shape";
    QTest::newRow("integer tensor") << safetensorsFile(
                                           R"({"w":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})",
                                           floats({1, 2}))
                                    << "unsupported type";
}

void TestWhisperParts::safetensorsRejectsMalformedFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    const QString path = m_dir.filePath(QStringLiteral("bad.safetensors"));
    QVERIFY(writeFile(path, file));
    QString why;
    QVERIFY(SafeTensors::read(path, &why).empty());
    QVERIFY2(why.contains(error), qPrintable(why));
}

void TestWhisperParts::safetensorsReadsAndWidens()
{
    // F32 at an odd offset (after 2 bytes of F16) and F16 widened: 1.5 and -2 in half precision.
    const QByteArray data = QByteArray("\x00\x3e\x00\xc0", 4) + floats({0.25f, 4.0f});
    const QString path = m_dir.filePath(QStringLiteral("good.safetensors"));
    QVERIFY(writeFile(path,
                      safetensorsFile(R"({"__metadata__":{"format":"pt"},)"
                                      R"("h":{"dtype":"F16","shape":[2],"data_offsets":[0,4]},)"
                                      R"("f":{"dtype":"F32","shape":[1,2],"data_offsets":[4,12]}})",
                                      data)));
    QString why;
    const auto tensors = SafeTensors::read(path, &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(tensors.size(), size_t(2));
    const torch::Tensor h = tensors.at("h");
    const torch::Tensor f = tensors.at("f");
    QCOMPARE(h.scalar_type(), torch::kFloat32);
    QCOMPARE(h[0].item<float>(), 1.5f);
    QCOMPARE(h[1].item<float>(), -2.0f);
    QCOMPARE(f.sizes().vec(), (std::vector<int64_t>{1, 2}));
    QCOMPARE(f[0][1].item<float>(), 4.0f);
}

void TestWhisperParts::tokensDecodeBytewise()
{
    // Byte-level tokens: "Ġ" is the space byte, "Ã" and "©" the two bytes of "é" (split over
    // two tokens), "Ċ" a line feed; special tokens are never text.
    const QString folder = m_dir.filePath(QStringLiteral("tokenizer"));
    QVERIFY(QDir().mkpath(folder));
    QJsonObject vocab{{QStringLiteral("caf"), 0}, {QStringLiteral("Ã"), 1},
                      {QStringLiteral("©"), 2},   {QStringLiteral("Ġnow"), 3},
                      {QStringLiteral("Ċ"), 4},   {QStringLiteral("<|endoftext|>"), 5}};
    QJsonObject added{{QStringLiteral("<|endoftext|>"), 5},
                      {QStringLiteral("<|startoftranscript|>"), 6},
                      {QStringLiteral("<|en|>"), 7},
                      {QStringLiteral("<|de|>"), 8},
                      {QStringLiteral("<|transcribe|>"), 9},
                      {QStringLiteral("<|nocaptions|>"), 10},
                      {QStringLiteral("<|notimestamps|>"), 11},
                      {QStringLiteral("<|0.00|>"), 12}};
    QVERIFY(writeFile(folder + "/vocab.json", QJsonDocument(vocab).toJson()));
    QVERIFY(writeFile(folder + "/added_tokens.json", QJsonDocument(added).toJson()));
    WhisperTokenizer t;
    QString why;
    QVERIFY2(t.load(folder, &why), qPrintable(why));
    QCOMPARE(t.decode({6, 7, 9, 11, 0, 1, 2, 3, 4, 5}), QStringLiteral("café now\n"));
    QCOMPARE(t.noSpeech, 10);
    QCOMPARE(t.firstTimestamp, 12);
    QCOMPARE(t.languageToken(QStringLiteral("de")), 8);
    QCOMPARE(t.languageToken(QStringLiteral("fr")), -1);
    QCOMPARE(t.languageOf(7), QStringLiteral("en"));

    // tokenizer.json alone, as some snapshots have it.
    const QString other = m_dir.filePath(QStringLiteral("tokenizer-json"));
    QVERIFY(QDir().mkpath(other));
    QJsonArray addedList;
    for (auto it = added.begin(); it != added.end(); ++it)
        addedList.append(
            QJsonObject{{QStringLiteral("content"), it.key()}, {QStringLiteral("id"), it.value()}});
    QVERIFY(writeFile(
        other + "/tokenizer.json",
        QJsonDocument(QJsonObject{{QStringLiteral("model"), QJsonObject{{QStringLiteral("vocab"), vocab}}},
                                  {QStringLiteral("added_tokens"), addedList}})
            .toJson()));
    WhisperTokenizer fromJson;
    QVERIFY2(fromJson.load(other, &why), qPrintable(why));
    QCOMPARE(fromJson.decode({0, 1, 2}), QStringLiteral("café"));

    // Without the special tokens decoding cannot be steered.
    const QString bare = m_dir.filePath(QStringLiteral("bare"));
    QVERIFY(QDir().mkpath(bare));
    QVERIFY(writeFile(bare + "/vocab.json", QJsonDocument(QJsonObject{{QStringLiteral("a"), 0}}).toJson()));
    WhisperTokenizer none;
    QVERIFY(!none.load(bare, &why));
    QVERIFY2(why.contains(QStringLiteral("special tokens")), qPrintable(why));
}

void TestWhisperParts::logMelOfATone()
{
    // 1 s of a 1 kHz tone: 100 frames; the loudest bin is the one whose filter peaks nearest
    // 1 kHz, in every frame; values lie in Whisper's range (at most 8 / 4 below the top).
    std::vector<qint16> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = qint16(8000.0 * std::sin(2.0 * M_PI * 1000.0 * double(i) / 16000.0));
    LogMel mel;
    const torch::Tensor m = mel.compute(tone.data(), qsizetype(tone.size()));
    QCOMPARE(m.size(0), 80);
    QCOMPARE(m.size(1), 100);
    const int64_t expected = mel.filters().select(1, 25).argmax().item<int64_t>(); // 25 * 40 Hz
    const torch::Tensor loudest = m.slice(1, 2, 98).argmax(0);
    QVERIFY2((loudest == expected).all().item<bool>(),
             qPrintable(QString::number(loudest[50].item<int64_t>())));
    QVERIFY(m.max().item<float>() - m.min().item<float>() <= 2.0f + 1e-5f);
    // Every filter has some weight, and the filters do not reach past 8 kHz.
    QVERIFY((mel.filters().sum(1) > 0).all().item<bool>());
    // Too little audio gives no frame rather than a crash.
    QCOMPARE(mel.compute(tone.data(), 100).size(1), 0);
}

void TestWhisperParts::backendReportsWhatIsMissing()
{
    WhisperOptions options;
    options.modelFolder = m_dir.filePath(QStringLiteral("empty-model"));
    QVERIFY(QDir().mkpath(options.modelFolder));
    QFile config(options.modelFolder + QStringLiteral("/config.json"));
    QVERIFY(config.open(QIODevice::WriteOnly) && config.write("{}") == 2);
    config.close();
    QString why;
    QVERIFY(!createWhisperRecognizer(options, QStringLiteral(TOLVANE_WHISPER_MODULE_PATH), &why));
    QVERIFY2(why.contains(QStringLiteral("model.safetensors")) && why.contains(options.modelFolder),
             qPrintable(why));
    QVERIFY(!createWhisperRecognizer(options, m_dir.filePath(QStringLiteral("no-such.so")), &why));
    QVERIFY2(why.contains(QStringLiteral("not installed")), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestWhisperParts)
#include "test_whisper_parts.moc"
