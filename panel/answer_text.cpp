// SPDX-License-Identifier: MIT
#include "panel/answer_text.h"

#include "panel/answer_edit.h"
#include "panel/panel_presentation.h"
#include "ui/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextLayout>

#include <cmath>

AnswerText::AnswerText(QWidget* parent) : QWidget(parent)
{
    m_edit = new PanelParts::AnswerEdit(this, this);
    m_edit->setReadOnly(true);
    m_edit->setAcceptRichText(false);
    m_edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_edit->setFrameShape(QFrame::NoFrame);
    m_edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_edit->verticalScrollBar()->setFixedWidth(kScrollBarWidth);
    // Wrap at the measured width whether or not the scroll bar shows; the bar sits in the
    // box's right margin.
    m_edit->setLineWrapMode(QTextEdit::FixedPixelWidth);
    m_edit->setLineWrapColumnOrWidth(int(AnswerMetrics::kWrapWidth));
    m_edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_edit->viewport()->setAutoFillBackground(false);
    const QFont f = Theme::font(AnswerMetrics::kFontPixels);
    m_edit->setFont(f);
    AnswerMetrics::configure(*m_edit->document(), f);
    m_edit->document()->setTextWidth(AnswerMetrics::kWrapWidth);
    m_edit->setFocusPolicy(Qt::ClickFocus);
    m_edit->setGeometry(0, 0, int(AnswerMetrics::kWrapWidth) + kScrollBarWidth, 0);
}

void AnswerText::setText(const QString& text)
{
    if (text == m_text)
        return;
    QTextDocument* doc = m_edit->document();
    if (!m_text.isEmpty() && text.startsWith(m_text)) {
        // A streamed delta: append only the new part, keeping the scroll position and
        // any selection the user has made.
        QTextCursor cursor(doc);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text.mid(m_text.size()));
        m_text = text;
        cutLongLastBlock();
    } else {
        m_edit->setPlainText(text);
        m_cuts.clear();
        m_measured = 0;
        m_text = text;
    }
    updateHeight();
}

void AnswerText::cutLongLastBlock()
{
    QTextDocument* doc = m_edit->document();
    const QTextBlock last = doc->lastBlock();
    if (last.length() < kBlockCutChars)
        return;
    doc->documentLayout()->blockBoundingRect(last); // makes sure the block is laid out
    const QTextLayout* layout = last.layout();
    if (!layout || layout->lineCount() < 2)
        return;
    // Every line but the last is final: text appended later cannot move its break.
    const int cut = last.position() + layout->lineAt(layout->lineCount() - 1).textStart();
    if (cut <= last.position())
        return;
    QTextCursor c(doc);
    c.setPosition(cut);
    c.insertBlock();
    m_cuts.append(cut);
}

int AnswerText::answerIndex(int documentPosition) const
{
    int before = 0;
    for (int cut : m_cuts) {
        if (cut >= documentPosition)
            break;
        ++before;
    }
    return documentPosition - before;
}

QString AnswerText::answerTextBetween(int documentStart, int documentEnd) const
{
    const int from = answerIndex(documentStart);
    const int to = answerIndex(documentEnd);
    return m_text.mid(from, std::max(0, to - from));
}

void AnswerText::updateHeight()
{
    // Once the text is taller than the cap, appending cannot make it shorter again, so the
    // layout need not be asked for its height on every delta.
    if (m_areaHeight < AnswerMetrics::kMaxHeight || m_measured == 0) {
        m_measured = m_edit->document()->documentLayout()->documentSize().height();
        m_areaHeight = m_text.isEmpty() ? 0 : AnswerMetrics::areaHeight(m_measured);
    }
    const int h = int(std::ceil(m_areaHeight));
    if (m_edit->height() != h) {
        m_edit->resize(m_edit->width(), h);
        setFixedHeight(h);
        updateGeometry();
    }
}

QSize AnswerText::sizeHint() const
{
    return QSize(int(AnswerMetrics::kWrapWidth) + kScrollBarWidth, int(std::ceil(m_areaHeight)));
}
