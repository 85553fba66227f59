// SPDX-License-Identifier: MIT
// Include <atspi/atspi.h> first (see atspi_support.h).
#pragma once

#include "desktop/atspi/atspi_support.h"

#include <QString>

#include <optional>

namespace atspi {

// The object replacement character: in the text of a web page, a rich editor or an
// office document it stands for one child object (a paragraph, a link, an image).
inline constexpr char16_t kEmbeddedObject = u'\uFFFC';

inline bool hasEmbeddedObjects(const QString& text)
{
    return text.contains(QChar(kEmbeddedObject));
}

// A selection and the text around it, with every child object's text in place of its
// replacement character and a line break between block objects (paragraphs, headings,
// list items).
struct TextAround {
    QString before;
    QString selected;
    QString after;
};

// Reads the selection (or the caret) of `node` through the objects it embeds: the
// selection's ends are followed down into the children that hold them, and the text
// before and after is gathered outwards from there, at least `beforeCharacters` and
// `afterCharacters` user-perceived characters of it where the text has that much (only
// the objects near the selection are read, so a long document costs what a short one
// does).
//
// When `node`'s parent is a document made of paragraph objects without a text of its own
// (an office document), the paragraphs around `node` count as its text, so a selection
// across a paragraph break reads whole.
//
// nullopt when the objects cannot be read within the budget, or an object replacement
// character is left that no object stands behind.
std::optional<TextAround> readThroughObjects(const Object& node, Budget& budget, int beforeCharacters,
                                             int afterCharacters);

// The same for a paragraph of such a document of paragraph objects (an office
// document), in a single pass: nullopt when `node` is no such paragraph, an empty result
// when it is one but cannot be read within the budget.
std::optional<std::optional<TextAround>> readParagraphOfDocument(const Object& node, Budget& budget,
                                                                 int beforeCharacters, int afterCharacters);

} // namespace atspi
