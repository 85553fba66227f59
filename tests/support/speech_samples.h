// SPDX-License-Identifier: MIT
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

// Runs the commands one after the other; false with the failing one's message in `error`.
inline bool runSpeechTools(const QList<QStringList>& commands, QString* error)
{
    for (const QStringList& command : commands) {
        QProcess p;
        p.start(command.first(), command.mid(1));
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            if (error)
                *error = QStringLiteral("%1 failed: %2")
                             .arg(command.first(), QString::fromLocal8Bit(p.readAllStandardError()));
            return false;
        }
    }
    return true;
}

// Speaks `text` with espeak-ng (in `voice`) into `dir` as 16 kHz mono 16-bit WAV (converted
// by sox) and returns the file's path; empty on failure, with the reason in `error` when
// given. sox dithers the conversion; -R fixes its seed, so every run decodes the same
// samples.
inline QString synthesiseSpeech(const QTemporaryDir& dir, const QString& name, const QString& text,
                                QString* error = nullptr, const QString& voice = QStringLiteral("en-us"))
{
    const QString raw = dir.filePath(name + ".22k.wav");
    const QString out = dir.filePath(name + ".wav");
    if (!runSpeechTools({{"espeak-ng", "-v", voice, "-w", raw, text},
                         {"sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", out, "pad", "0.3", "0.3"}},
                        error))
        return QString();
    return out;
}

// Real recordings with their transcripts, from Debian's pocketsphinx-testdata.
struct SpeechRecording {
    QString path; // 16 kHz mono 16-bit WAV
    QString transcript;
    QString group; // "librivox", "cards", "commands"
};

inline constexpr const char* kPocketSphinxTestData = "/usr/share/pocketsphinx/test/data";

// The package's read speech (five sentences of a novel), five card names and one robot
// command; the raw recording is converted into `dir`. Empty when the package is missing,
// with the reason in `error`.
inline QList<SpeechRecording> realSpeechRecordings(const QTemporaryDir& dir, QString* error = nullptr)
{
    const QDir data(QString::fromLatin1(kPocketSphinxTestData));
    QList<SpeechRecording> recordings;
    // "<s> words </s> (file id)" per line.
    static const QRegularExpression line(QStringLiteral(R"(^<s>(.*)</s>\s*\((.+)\)\s*$)"));
    const auto readList = [&](const QString& transcription, const QString& group) {
        QFile file(data.filePath(transcription));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return false;
        const QString folder = QFileInfo(transcription).path();
        for (const QString& text : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
            const auto match = line.match(text.trimmed());
            if (match.hasMatch())
                recordings.append({data.filePath(folder + u'/' + match.captured(2) + QStringLiteral(".wav")),
                                   match.captured(1).simplified(), group});
        }
        return true;
    };
    if (!readList(QStringLiteral("librivox/transcription"), QStringLiteral("librivox")) ||
        !readList(QStringLiteral("cards/cards.transcription"), QStringLiteral("cards"))) {
        if (error)
            *error = QStringLiteral("%1 is missing (install pocketsphinx-testdata)").arg(data.path());
        return {};
    }
    const QString goForward = dir.filePath(QStringLiteral("goforward.wav"));
    if (!runSpeechTools({{"sox", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed",
                          data.filePath(QStringLiteral("goforward.raw")), goForward}},
                        error))
        return {};
    recordings.append({goForward, QStringLiteral("go forward ten meters"), QStringLiteral("commands")});
    return recordings;
}

// Requests spoken to an assistant, every one a sentence of the command grammar.
inline QStringList assistantPhrases()
{
    return {QStringLiteral("make this shorter"),
            QStringLiteral("make this shorter please"),
            QStringLiteral("make it longer"),
            QStringLiteral("translate this into french"),
            QStringLiteral("translate this into german"),
            QStringLiteral("translate this to spanish"),
            QStringLiteral("fix the grammar"),
            QStringLiteral("fix the spelling"),
            QStringLiteral("correct the grammar"),
            QStringLiteral("write a polite reply"),
            QStringLiteral("write a short reply"),
            QStringLiteral("write a formal email"),
            QStringLiteral("summarize this"),
            QStringLiteral("give me a summary"),
            QStringLiteral("explain this"),
            QStringLiteral("explain this in simple words"),
            QStringLiteral("what does this mean"),
            QStringLiteral("make it more formal"),
            QStringLiteral("make this more casual"),
            QStringLiteral("make it friendlier"),
            QStringLiteral("make this clearer"),
            QStringLiteral("turn this into a list"),
            QStringLiteral("turn this into a bullet list"),
            QStringLiteral("please make this more polite"),
            QStringLiteral("could you translate this into italian")};
}

namespace speech_samples_detail {

// Numbers written as digits ("10 of clubs"), as some recognisers write them, in words.
inline QStringList numberWords(const QString& digits)
{
    static const QStringList ones = {"zero",    "one",     "two",       "three",    "four",
                                     "five",    "six",     "seven",     "eight",    "nine",
                                     "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                     "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    static const QStringList tens = {"",      "",      "twenty",  "thirty", "forty",
                                     "fifty", "sixty", "seventy", "eighty", "ninety"};
    bool ok = false;
    const int n = digits.toInt(&ok);
    if (!ok || n < 0 || n > 99)
        return {digits};
    if (n < 20)
        return {ones[n]};
    QStringList out{tens[n / 10]};
    if (n % 10)
        out << ones[n % 10];
    return out;
}

} // namespace speech_samples_detail

// Lower-case words without punctuation or the decoder's filler marks; numbers of two
// digits and the common titles spelled out, so "Mr. Dashwood had 10" matches "mister
// dashwood had ten".
inline QStringList speechWords(const QString& text)
{
    static const QRegularExpression split(QStringLiteral(R"([^a-z0-9']+)"));
    static const QHash<QString, QString> titles = {
        {"mr", "mister"}, {"mrs", "missus"}, {"dr", "doctor"}, {"st", "saint"}};
    QStringList words;
    for (const QString& word : text.toLower().split(split, Qt::SkipEmptyParts)) {
        if (word.front().isDigit())
            words << speech_samples_detail::numberWords(word);
        else
            words << titles.value(word, word);
    }
    return words;
}

// Writes 16 kHz mono 16-bit samples as a WAV file; false when it cannot be written.
inline bool writeWav(const QString& path, const std::vector<qint16>& samples)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const auto u32 = [](quint32 v) { return QByteArray{reinterpret_cast<const char*>(&v), 4}; };
    const auto u16 = [](quint16 v) { return QByteArray{reinterpret_cast<const char*>(&v), 2}; };
    const quint32 bytes = quint32(samples.size() * 2);
    QByteArray header = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) +
        u32(32000) + u16(2) + u16(16) + "data" + u32(bytes);
    return file.write(header) == header.size() &&
        file.write(reinterpret_cast<const char*>(samples.data()), qint64(bytes)) == qint64(bytes);
}

// Word-level edit distance between a reference transcript and a hypothesis.
inline int wordErrors(const QString& reference, const QString& hypothesis)
{
    const QStringList ref = speechWords(reference);
    const QStringList hyp = speechWords(hypothesis);
    std::vector<int> row(size_t(hyp.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= ref.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= hyp.size(); ++j) {
            const int substitution = diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
            diagonal = row[size_t(j)];
            row[size_t(j)] = std::min({row[size_t(j)] + 1, row[size_t(j - 1)] + 1, substitution});
        }
    }
    return row.back();
}
