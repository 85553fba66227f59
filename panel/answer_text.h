// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QWidget>

class QTextEdit;

// Shows an answer: selectable 14 px text on the muted box, scrolling once it is taller
// than the panel allows. Streaming appends are applied as appends, so each delta costs the
// same however long the answer already is: a text block is laid out as a whole, so a long
// paragraph is cut into blocks at the start of a wrapped line (which looks the same, since
// a new line starts there anyway), and copying maps the cuts back to the answer's text.
class AnswerText : public QWidget {
    Q_OBJECT
public:
    explicit AnswerText(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    // Height of the scroll area (the box adds its 10 px margins around it).
    qreal areaHeight() const { return m_areaHeight; }
    QTextEdit* textEdit() const { return m_edit; }

    QSize sizeHint() const override;

    // Characters a paragraph may grow to before its finished lines are cut off.
    static constexpr int kBlockCutChars = 500;
    // Width of the vertical scroll bar, which sits in the box's right margin.
    static constexpr int kScrollBarWidth = 8;

    // The answer's text for a range of document positions (what a copy takes).
    QString answerTextBetween(int documentStart, int documentEnd) const;

private:
    void updateHeight();
    void cutLongLastBlock();
    int answerIndex(int documentPosition) const;

    QTextEdit* m_edit;
    QString m_text;
    // Document positions of the block separators added by cutLongLastBlock(), ascending.
    QList<int> m_cuts;
    qreal m_measured = 0;
    qreal m_areaHeight = 0;
};
