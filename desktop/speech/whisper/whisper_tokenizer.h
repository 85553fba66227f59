// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QString>

#include <vector>

// The model's token ids that steer decoding, and the text of the others.
//
// Token strings are byte-level BPE: each byte of the UTF-8 text is written as one printable
// character (GPT-2's byte-to-unicode table), so decoding maps the characters back to bytes
// and reads the bytes as UTF-8.
class WhisperTokenizer {
public:
    // Reads vocab.json (or tokenizer.json's model vocabulary) and the added special tokens
    // (added_tokens.json or tokenizer.json's added_tokens) from `folder`. False and `error`
    // set when neither form is there or the special tokens the decoder needs are missing.
    bool load(const QString& folder, QString* error);

    // The text of ordinary tokens; special tokens (end of text and above) are left out. A
    // character cut between two tokens decodes once both are there.
    QString decode(const std::vector<int>& tokens) const;

    // -1 when there is no such token.
    int specialToken(const QString& name) const { return m_special.value(name, -1); }
    // The language token ("<|en|>") for a code ("en"), or -1.
    int languageToken(const QString& code) const;
    // Every language token, for detection.
    std::vector<int> languageTokens() const;
    // The code of a language token, or empty.
    QString languageOf(int token) const;

    int endOfText = -1;
    int startOfTranscript = -1;
    int transcribe = -1;
    int noTimestamps = -1;
    int noSpeech = -1;
    // Tokens from here on are timestamps (<|0.00|> ...).
    int firstTimestamp = -1;

private:
    std::vector<QByteArray> m_bytes; // id -> the token's bytes (empty for unknown ids)
    QHash<QString, int> m_special;
    QHash<int, QString> m_languages; // token -> code
};
