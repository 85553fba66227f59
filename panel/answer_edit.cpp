// SPDX-License-Identifier: MIT
#include "panel/answer_edit.h"

#include "panel/answer_text.h"

#include <QMimeData>
#include <QTextCursor>

namespace PanelParts {

QMimeData* AnswerEdit::createMimeDataFromSelection() const
{
    const QTextCursor c = textCursor();
    auto* data = new QMimeData;
    data->setText(m_owner->answerTextBetween(c.selectionStart(), c.selectionEnd()));
    return data;
}

} // namespace PanelParts
