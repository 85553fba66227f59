// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper/whisper_tokenizer.h"

#include "desktop/speech/whisper/whisper_model.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace {

// GPT-2's table: printable Latin-1 bytes stand for themselves, the other 68 bytes for the
// code points from 256 on, in byte order.
QHash<char32_t, uchar> unicodeToByte()
{
    QHash<char32_t, uchar> table;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        table.insert(printable ? char32_t(b) : next++, uchar(b));
    }
    return table;
}

const QRegularExpression& languagePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^<\\|([a-z]{2,3}|haw|jw|yue)\\|>$"));
    return pattern;
}

} // namespace

bool WhisperTokenizer::load(const QString& folder, QString* error)
{
    const QDir dir(folder);
    QJsonObject vocab = readJsonObject(dir.filePath(QStringLiteral("vocab.json")));
    QJsonObject added = readJsonObject(dir.filePath(QStringLiteral("added_tokens.json")));
    if (vocab.isEmpty() || added.isEmpty()) {
        const QJsonObject tokenizer = readJsonObject(dir.filePath(QStringLiteral("tokenizer.json")));
        if (vocab.isEmpty())
            vocab =
                tokenizer.value(QLatin1String("model")).toObject().value(QLatin1String("vocab")).toObject();
        if (added.isEmpty())
            for (const QJsonValue& v : tokenizer.value(QLatin1String("added_tokens")).toArray())
                added.insert(v.toObject().value(QLatin1String("content")).toString(),
                             v.toObject().value(QLatin1String("id")));
    }
    if (vocab.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1 has no tokenizer (vocab.json or tokenizer.json)").arg(folder);
        return false;
    }

    static const QHash<char32_t, uchar> toByte = unicodeToByte();
    m_bytes.clear();
    m_special.clear();
    m_languages.clear();
    const auto place = [this](int id, QByteArray bytes) {
        if (id < 0 || id > (1 << 22))
            return;
        if (size_t(id) >= m_bytes.size())
            m_bytes.resize(size_t(id) + 1);
        m_bytes[size_t(id)] = std::move(bytes);
    };
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        QByteArray bytes;
        for (char32_t c : it.key().toUcs4())
            bytes.append(char(toByte.value(c, '?')));
        place(it.value().toInt(-1), bytes);
    }
    for (auto it = added.begin(); it != added.end(); ++it) {
        const int id = it.value().toInt(-1);
        m_special.insert(it.key(), id);
        const auto match = languagePattern().match(it.key());
        if (match.hasMatch())
            m_languages.insert(id, match.captured(1));
    }
    endOfText = m_special.value(QStringLiteral("<|endoftext|>"),
                                vocab.value(QLatin1String("<|endoftext|>")).toInt(-1));
    startOfTranscript = specialToken(QStringLiteral("<|startoftranscript|>"));
    transcribe = specialToken(QStringLiteral("<|transcribe|>"));
    noTimestamps = specialToken(QStringLiteral("<|notimestamps|>"));
    noSpeech = specialToken(QStringLiteral("<|nospeech|>"));
    if (noSpeech < 0)
        noSpeech = specialToken(QStringLiteral("<|nocaptions|>"));
    firstTimestamp = specialToken(QStringLiteral("<|0.00|>"));
    if (endOfText < 0 || startOfTranscript < 0 || noTimestamps < 0) {
        if (error)
            *error = QStringLiteral("%1: the tokenizer lacks Whisper's special tokens").arg(folder);
        return false;
    }
    return true;
}

QString WhisperTokenizer::decode(const std::vector<int>& tokens) const
{
    QByteArray bytes;
    for (int t : tokens) {
        if (t < 0 || (endOfText >= 0 && t >= endOfText) || size_t(t) >= m_bytes.size())
            continue;
        bytes += m_bytes[size_t(t)];
    }
    return QString::fromUtf8(bytes);
}

int WhisperTokenizer::languageToken(const QString& code) const
{
    const int id = specialToken(QStringLiteral("<|%1|>").arg(code));
    return m_languages.contains(id) ? id : -1;
}

std::vector<int> WhisperTokenizer::languageTokens() const
{
    std::vector<int> out(m_languages.keyBegin(), m_languages.keyEnd());
    std::sort(out.begin(), out.end());
    return out;
}

QString WhisperTokenizer::languageOf(int token) const
{
    return m_languages.value(token);
}
