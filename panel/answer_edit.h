// SPDX-License-Identifier: MIT
#pragma once

#include <QTextEdit>

class AnswerText;

namespace PanelParts {

// The answer's text edit: copies take the answer's own text, without the block cuts.
class AnswerEdit : public QTextEdit {
public:
    AnswerEdit(AnswerText* owner, QWidget* parent) : QTextEdit(parent), m_owner(owner) {}

protected:
    QMimeData* createMimeDataFromSelection() const override;

private:
    AnswerText* m_owner;
};

} // namespace PanelParts
