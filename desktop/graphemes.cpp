// SPDX-License-Identifier: MIT
#include "desktop/graphemes.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

bool isRegionalIndicator(const QString& text, qsizetype pos)
{
    // U+1F1E6..U+1F1FF: pairs of them make one flag, so their count decides boundaries.
    return pos >= 1 && text.at(pos - 1).isLowSurrogate() && pos >= 2 && text.at(pos - 2) == QChar(0xD83C) &&
        text.at(pos - 1).unicode() >= 0xDDE6 && text.at(pos - 1).unicode() <= 0xDDFF;
}

// Grapheme boundaries only depend on nearby text, so a long text is examined through a
// window at its cut end that grows until it holds enough characters. A window starting
// inside a run of regional indicators would pair them wrongly: such runs are taken whole.
constexpr qsizetype kWindowPerCharacter = 8;
constexpr qsizetype kWindowMargin = 64;

qsizetype windowStartBefore(const QString& text, qsizetype end, qsizetype span)
{
    qsizetype start = std::max<qsizetype>(0, end - span);
    if (start > 0 && text.at(start).isLowSurrogate())
        --start;
    while (start > 0 && isRegionalIndicator(text, start))
        start -= 2;
    return start;
}

QString lastImpl(const QString& text, int count)
{
    qsizetype span = count * kWindowPerCharacter + kWindowMargin;
    for (;;) {
        const qsizetype start = windowStartBefore(text, text.size(), span);
        const QString window = text.mid(start);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
        finder.toEnd();
        qsizetype pos = window.size();
        int found = 0;
        while (found < count) {
            const qsizetype previous = finder.toPreviousBoundary();
            if (previous < 0)
                break;
            pos = previous;
            ++found;
        }
        // Counted from the true start, or far enough from the window's artificial start.
        if (start == 0 || (found == count && pos >= kWindowMargin))
            return window.mid(pos);
        span *= 2;
    }
}

QString firstImpl(const QString& text, int count)
{
    qsizetype span = count * kWindowPerCharacter + kWindowMargin;
    for (;;) {
        qsizetype end = std::min(text.size(), span);
        if (end < text.size() && text.at(end).isLowSurrogate())
            ++end;
        const QString window = text.first(end);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
        qsizetype pos = 0;
        int found = 0;
        while (found < count) {
            const qsizetype next = finder.toNextBoundary();
            if (next < 0)
                break;
            pos = next;
            ++found;
        }
        if (end == text.size() || (found == count && pos <= window.size() - kWindowMargin))
            return window.first(pos);
        span *= 2;
    }
}

} // namespace

namespace Graphemes {

qsizetype count(const QString& text, qsizetype limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype found = 0;
    while ((limit < 0 || found < limit) && finder.toNextBoundary() >= 0)
        ++found;
    return found;
}

QString first(const QString& text, int n)
{
    return firstImpl(text, n);
}

QString last(const QString& text, int n)
{
    return lastImpl(text, n);
}

QString truncated(const QString& text, int n)
{
    const QString kept = first(text, n);
    return kept.size() < text.size() ? kept + QString::fromUtf8("…") : text;
}

} // namespace Graphemes
