// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// User-perceived characters (grapheme clusters, as QTextBoundaryFinder finds them): "é"
// written as e + combining accent, a flag, an emoji with its modifiers each count once.
// The one place that counts and cuts text by them.
namespace Graphemes {

// Characters in `text`, counted up to `limit` (all of them when negative).
qsizetype count(const QString& text, qsizetype limit = -1);

// The first / last `n` characters of `text`. A long text is examined only near the cut,
// so the cost follows `n`, not the text's length.
QString first(const QString& text, int n);
QString last(const QString& text, int n);

// `text` cut to its first `n` characters with "…" added, or unchanged when it has no more.
QString truncated(const QString& text, int n);

} // namespace Graphemes
