// SPDX-License-Identifier: MIT
#include <atspi/atspi.h>

#include "desktop/atspi/atspi_rich_text.h"
#include "desktop/graphemes.h"

#include <QList>

#include <limits>

namespace atspi {
namespace {

// Objects nested deeper than this are not followed (a page that nests them so deeply is
// read by copying instead).
constexpr int kMaxDepth = 32;
// Texts up to this many characters are read whole once, to tell which link a
// replacement character stands for without asking the application for each.
constexpr gint kWholeTextLimit = 20000;
// Characters read per call when gathering outwards through a long text.
constexpr gint kWindowCharacters = 4096;

// A document whose paragraphs are its children and which has no text of its own.
bool isParagraphDocument(AtspiRole role)
{
    return role == ATSPI_ROLE_DOCUMENT_TEXT;
}

// One object as the reader sees it. A paragraph document reads as one replacement
// character per child.
struct Node {
    Object object;
    GRef<AtspiText> text;
    AtspiRole role = ATSPI_ROLE_INVALID;
    gint count = 0;
    bool paragraphs = false;
    std::optional<QString> whole;
    gint children = -1; // kUnknownChildren until asked
};

// Gathers text in one direction: pieces are prepended (backwards) or appended
// (forwards), and a line break stands between a block object and its neighbours.
class Collector {
public:
    enum class Direction { Backward, Forward };

    Collector(Direction direction, qsizetype need) : m_direction(direction), m_need(need) {}

    void add(const QString& piece)
    {
        if (piece.isEmpty())
            return;
        QString joined = piece;
        if (m_breakPending && !m_text.isEmpty())
            joined = m_direction == Direction::Backward ? piece + u'\n' : u'\n' + piece;
        m_breakPending = false;
        if (m_direction == Direction::Backward)
            m_text.prepend(joined);
        else
            m_text.append(joined);
    }
    void lineBreak() { m_breakPending = true; }
    // Full once it holds `need` user-perceived characters (counted only once it has as
    // many UTF-16 units, which is cheap to tell).
    bool full()
    {
        if (m_full || m_text.size() < m_need)
            return m_full;
        m_full = Graphemes::count(m_text, m_need) >= m_need;
        return m_full;
    }
    Direction direction() const { return m_direction; }
    const QString& text() const { return m_text; }

private:
    Direction m_direction;
    qsizetype m_need;
    QString m_text;
    bool m_breakPending = false;
    bool m_full = false;
};

constexpr gint kUnknownChildren = -1;

struct Step {
    Node node;
    gint offset = 0; // in the node: the selection's end there, or the replacement character followed
};
using Path = QList<Step>;

class Reader {
public:
    explicit Reader(Budget& budget) : m_budget(budget) {}

    std::optional<Node> open(const Object& object)
    {
        Node node;
        node.object = object;
        if (!m_budget.next())
            return std::nullopt;
        GError* error = nullptr;
        if (AtspiText* text = atspi_accessible_get_text_iface(object.get())) {
            node.text = GRef<AtspiText>::adopt(text);
            if (!m_budget.next())
                return std::nullopt;
            node.count = atspi_text_get_character_count(text, &error);
            if (!m_budget.ok(error))
                return std::nullopt;
            return node;
        }
        if (!m_budget.next())
            return std::nullopt;
        node.role = atspi_accessible_get_role(object.get(), &error);
        if (!m_budget.ok(error))
            return std::nullopt;
        if (isParagraphDocument(node.role)) {
            node.paragraphs = true;
            if (!m_budget.next())
                return std::nullopt;
            node.count = atspi_accessible_get_child_count(object.get(), &error);
            if (!m_budget.ok(error))
                return std::nullopt;
        }
        node.count = std::max(0, node.count);
        return node;
    }

    std::optional<QString> text(Node& node, gint from, gint to)
    {
        from = std::clamp(from, 0, node.count);
        to = std::clamp(to, from, node.count);
        if (from == to)
            return QString();
        if (node.paragraphs)
            return QString(to - from, QChar(kEmbeddedObject));
        if (!node.text)
            return QString();
        if (!node.whole && node.count <= kWholeTextLimit) {
            if (!m_budget.next())
                return std::nullopt;
            GError* error = nullptr;
            node.whole = fromUtf8(atspi_text_get_text(node.text.get(), 0, node.count, &error));
            if (!m_budget.ok(error))
                return std::nullopt;
        }
        if (node.whole)
            return codePoints(*node.whole, from, to);
        if (!m_budget.next())
            return std::nullopt;
        GError* error = nullptr;
        QString piece = fromUtf8(atspi_text_get_text(node.text.get(), from, to, &error));
        if (!m_budget.ok(error))
            return std::nullopt;
        return piece;
    }

    // The object that the replacement character at `offset` of `node` stands for.
    std::optional<Node> childAt(Node& node, gint offset)
    {
        if (node.paragraphs)
            return openChild(node.object, offset);
        // When every child stands in the text (a container of paragraphs), the n-th
        // replacement character is the n-th child: one call instead of two.
        if (node.whole && node.children == kUnknownChildren) {
            if (!m_budget.next())
                return std::nullopt;
            GError* error = nullptr;
            node.children = atspi_accessible_get_child_count(node.object.get(), &error);
            if (!m_budget.ok(error))
                return std::nullopt;
        }
        if (node.whole && node.children == node.whole->count(QChar(kEmbeddedObject)))
            return openChild(node.object,
                             gint(codePoints(*node.whole, 0, offset).count(QChar(kEmbeddedObject))));
        AtspiHypertext* raw = atspi_accessible_get_hypertext_iface(node.object.get());
        if (!raw)
            return std::nullopt;
        const GRef<AtspiHypertext> hypertext = GRef<AtspiHypertext>::adopt(raw);
        GError* error = nullptr;
        gint index = -1;
        if (node.whole) {
            // The links are in the order of their characters.
            index = int(codePoints(*node.whole, 0, offset).count(QChar(kEmbeddedObject)));
        } else {
            if (!m_budget.next())
                return std::nullopt;
            index = atspi_hypertext_get_link_index(hypertext.get(), offset, &error);
            if (!m_budget.ok(error))
                return std::nullopt;
        }
        if (index < 0 || !m_budget.next())
            return std::nullopt;
        const GRef<AtspiHyperlink> link =
            GRef<AtspiHyperlink>::adopt(atspi_hypertext_get_link(hypertext.get(), index, &error));
        if (!m_budget.ok(error) || !link || !m_budget.next())
            return std::nullopt;
        const Object child = Object::adopt(atspi_hyperlink_get_object(link.get(), 0, &error));
        if (!m_budget.ok(error) || !child)
            return std::nullopt;
        return open(child);
    }

    std::optional<Node> openChild(const Object& parent, gint index)
    {
        if (!m_budget.next())
            return std::nullopt;
        GError* error = nullptr;
        const Object child = Object::adopt(atspi_accessible_get_child_at_index(parent.get(), index, &error));
        if (!m_budget.ok(error) || !child)
            return std::nullopt;
        return open(child);
    }

    // The selection of `node` as (start, end), or its caret as an empty range; nullopt
    // when it reports neither.
    std::optional<std::pair<gint, gint>> selection(Node& node)
    {
        if (!node.text)
            return std::nullopt;
        if (!m_budget.next())
            return std::nullopt;
        GError* error = nullptr;
        const gint n = atspi_text_get_n_selections(node.text.get(), &error);
        if (!m_budget.ok(error))
            return std::nullopt;
        if (n > 0) {
            if (!m_budget.next())
                return std::nullopt;
            AtspiRange* range = atspi_text_get_selection(node.text.get(), 0, &error);
            if (!m_budget.ok(error) || !range)
                return std::nullopt;
            const gint start = std::clamp(std::min(range->start_offset, range->end_offset), 0, node.count);
            const gint end = std::clamp(std::max(range->start_offset, range->end_offset), start, node.count);
            g_free(range);
            if (end > start)
                return std::pair{start, end};
        }
        if (!m_budget.next())
            return std::nullopt;
        const gint caret = atspi_text_get_caret_offset(node.text.get(), &error);
        if (!m_budget.ok(error))
            return std::nullopt;
        if (caret < 0 || caret > node.count)
            return std::nullopt;
        return std::pair{caret, caret};
    }

    // The selection of a container of objects, found from its caret and the selections of
    // the objects around it: some applications (Chromium) take a long time to work out a
    // container's own selection over thousands of children, but tell its caret (the
    // replacement character of the child holding it) and each child's selection at once.
    // The range returned runs over the replacement characters of the selected children.
    // nullopt when the caret is not at a child object.
    std::optional<std::pair<gint, gint>> selectionThroughChildren(Node& node)
    {
        if (!node.text || !m_budget.next())
            return std::nullopt;
        GError* error = nullptr;
        const gint caret = atspi_text_get_caret_offset(node.text.get(), &error);
        if (!m_budget.ok(error) || caret < 0 || caret > node.count)
            return std::nullopt;
        gint at = caret;
        if (!isEmbedded(node, at)) {
            if (m_budget.failed() || !isEmbedded(node, caret - 1))
                return std::nullopt;
            at = caret - 1;
        }
        std::optional<Node> child = childAt(node, at);
        if (!child)
            return std::nullopt;
        const std::optional<std::pair<gint, gint>> own = selection(*child);
        if (!own || own->first == own->second)
            return std::pair{at, at};
        gint first = at, last = at;
        // Neighbours hold the rest of a selection that reaches this child's edges.
        const auto reaches = [&](gint offset, bool before) -> std::optional<bool> {
            std::optional<Node> other = childAt(node, offset);
            if (!other)
                return std::nullopt;
            const auto r = selection(*other);
            if (!r || r->first == r->second)
                return false;
            return before ? r->second == other->count : r->first == 0;
        };
        // Children next to each other have their characters next to each other.
        const auto embeddedAt = [&](gint o) -> gint { return o >= 0 && isEmbedded(node, o) ? o : -1; };
        if (own->first == 0) {
            for (gint o = embeddedAt(first - 1); o >= 0; o = embeddedAt(first - 1)) {
                const std::optional<bool> more = reaches(o, true);
                if (!more)
                    return std::nullopt;
                if (!*more)
                    break;
                first = o;
            }
        }
        if (own->second == child->count) {
            for (gint o = embeddedAt(last + 1); o >= 0; o = embeddedAt(last + 1)) {
                const std::optional<bool> more = reaches(o, false);
                if (!more)
                    return std::nullopt;
                if (!*more)
                    break;
                last = o;
            }
        }
        if (m_budget.failed())
            return std::nullopt;
        return std::pair{first, last + 1};
    }

    // An object stands as a block (a paragraph) when nothing but other objects or the
    // ends of its container's text are beside it; one inside a line of text (a link, an
    // image) is part of that line. This spares asking each object for its role.
    bool blockAt(Node& node, gint offset)
    {
        if (node.paragraphs)
            return true;
        const auto objectOrEdge = [&](gint o) { return o < 0 || o >= node.count || isEmbedded(node, o); };
        return objectOrEdge(offset - 1) && objectOrEdge(offset + 1);
    }

    bool isEmbedded(Node& node, gint offset)
    {
        if (offset < 0 || offset >= node.count)
            return false;
        const std::optional<QString> c = text(node, offset, offset + 1);
        return c && c->size() == 1 && c->at(0) == QChar(kEmbeddedObject);
    }

    // Follows the point (last step) down through replacement characters. At the start of
    // a selection the point is the child's selection start (or its beginning); at the end
    // it is the child's selection end (or its end), the character followed being the one
    // before the end offset.
    bool descend(Path& path, bool atEnd, bool caret)
    {
        while (path.size() < kMaxDepth) {
            Step& last = path.last();
            const gint at = atEnd && !caret ? last.offset - 1 : last.offset;
            if (!isEmbedded(last.node, at))
                return !m_budget.failed();
            std::optional<Node> child = childAt(last.node, at);
            if (!child)
                return false;
            if (!child->text && !child->paragraphs)
                return true; // an object without text (an image): the point stays before it
            last.offset = at;
            const std::optional<std::pair<gint, gint>> range = selection(*child);
            gint offset = 0;
            if (caret)
                offset = range ? range->first : 0;
            else if (atEnd)
                offset = range && range->second > range->first ? range->second : child->count;
            else
                offset = range && range->second > range->first ? range->first : 0;
            path.append(Step{std::move(*child), offset});
        }
        return false;
    }

    // Gathers the text of `node` between `from` and `to` (character offsets) into
    // `out`, in its direction, every embedded object read in turn, until `out` is full.
    bool gather(Node& node, gint from, gint to, Collector& out, int depth = 0)
    {
        if (depth > kMaxDepth)
            return false;
        from = std::clamp(from, 0, node.count);
        to = std::clamp(to, from, node.count);
        const bool backward = out.direction() == Collector::Direction::Backward;
        while (from < to && !out.full()) {
            const gint want = std::min(to - from, kWindowCharacters);
            const gint a = backward ? to - want : from;
            const gint b = backward ? to : from + want;
            const std::optional<QString> piece = text(node, a, b);
            if (!piece)
                return false;
            if (!walkPiece(node, a, *piece, out, depth))
                return false;
            if (backward)
                to = a;
            else
                from = b;
        }
        return true;
    }

private:
    // Splits a piece of text at its replacement characters and adds the parts in order.
    bool walkPiece(Node& node, gint pieceStart, const QString& piece, Collector& out, int depth)
    {
        // Character offsets of the replacement characters within the piece.
        struct Part {
            QString text;
            gint embedded = -1;
        };
        QList<Part> parts;
        QString run;
        gint offset = pieceStart;
        for (qsizetype i = 0; i < piece.size(); ++i) {
            const QChar c = piece.at(i);
            if (c == QChar(kEmbeddedObject)) {
                if (!run.isEmpty())
                    parts.append({run, -1});
                run.clear();
                parts.append({QString(), offset});
            } else {
                run.append(c);
            }
            if (!(c.isHighSurrogate() && i + 1 < piece.size() && piece.at(i + 1).isLowSurrogate()))
                ++offset;
        }
        if (!run.isEmpty())
            parts.append({run, -1});
        const bool backward = out.direction() == Collector::Direction::Backward;
        for (qsizetype k = 0; k < parts.size() && !out.full(); ++k) {
            const Part& part = parts.at(backward ? parts.size() - 1 - k : k);
            if (part.embedded < 0) {
                out.add(part.text);
                continue;
            }
            std::optional<Node> child = childAt(node, part.embedded);
            if (!child)
                return false;
            const bool block = blockAt(node, part.embedded);
            if (block)
                out.lineBreak();
            if (!gather(*child, 0, child->count, out, depth + 1))
                return false;
            if (block)
                out.lineBreak();
        }
        return true;
    }

    static QString codePoints(const QString& text, gint from, gint to)
    {
        qsizetype i = 0;
        gint n = 0;
        while (i < text.size() && n < from) {
            i += text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
            ++n;
        }
        const qsizetype start = i;
        while (i < text.size() && n < to) {
            i += text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
            ++n;
        }
        return text.mid(start, i - start);
    }

    Budget& m_budget;
};

// The paragraph document holding `node`, with `node`'s index in it, when there is one.
std::optional<std::pair<Node, gint>> paragraphDocumentOf(Reader& reader, const Object& node, Budget& budget)
{
    if (!budget.next())
        return std::nullopt;
    GError* error = nullptr;
    const Object parent = Object::adopt(atspi_accessible_get_parent(node.get(), &error));
    if (!budget.ok(error) || !parent)
        return std::nullopt;
    if (!budget.next())
        return std::nullopt;
    const AtspiRole role = atspi_accessible_get_role(parent.get(), &error);
    if (!budget.ok(error) || !isParagraphDocument(role))
        return std::nullopt;
    if (AtspiText* text = atspi_accessible_get_text_iface(parent.get())) {
        g_object_unref(text);
        return std::nullopt;
    }
    if (!budget.next())
        return std::nullopt;
    const gint index = atspi_accessible_get_index_in_parent(node.get(), &error);
    if (!budget.ok(error) || index < 0)
        return std::nullopt;
    std::optional<Node> document = reader.open(parent);
    if (!document || !document->paragraphs || index >= document->count)
        return std::nullopt;
    return std::pair{std::move(*document), index};
}

// How far the selection reaches into the paragraphs beside the one at `index`, as the
// document's (start, end) range of paragraph indices, end exclusive.
std::optional<std::pair<gint, gint>> paragraphSpan(Reader& reader, Node& document, gint index, Node& focused,
                                                   std::pair<gint, gint> range)
{
    gint first = index, last = index;
    if (range.second > range.first) {
        const auto reaches = [&](gint i, bool before) -> std::optional<bool> {
            std::optional<Node> paragraph = reader.openChild(document.object, i);
            if (!paragraph)
                return std::nullopt;
            const auto r = reader.selection(*paragraph);
            if (!r)
                return false;
            return r->second > r->first && (before ? r->second == paragraph->count : r->first == 0);
        };
        if (range.first == 0) {
            while (first > 0) {
                const std::optional<bool> more = reaches(first - 1, true);
                if (!more)
                    return std::nullopt;
                if (!*more)
                    break;
                --first;
            }
        }
        if (range.second == focused.count) {
            while (last + 1 < document.count) {
                const std::optional<bool> more = reaches(last + 1, false);
                if (!more)
                    return std::nullopt;
                if (!*more)
                    break;
                ++last;
            }
        }
    }
    return std::pair{first, last + 1};
}

using Document = std::optional<std::pair<Node, gint>>;

// Reads `focused` (whose selection is `range`), inside `document` when it is a paragraph
// of one.
std::optional<TextAround> readFrom(Reader& reader, Node& focused, std::pair<gint, gint> selected,
                                   Document document, int beforeCharacters, int afterCharacters)
{
    const std::optional<std::pair<gint, gint>> range = selected;
    Path start, end;
    bool caret = range->first == range->second;
    if (document) {
        auto& [doc, index] = *document;
        const auto span = paragraphSpan(reader, doc, index, focused, *range);
        if (!span)
            return std::nullopt;
        if (span->first == index && span->second == index + 1) {
            start = {Step{doc, index}, Step{focused, range->first}};
            end = {Step{doc, index}, Step{focused, range->second}};
        } else {
            caret = false;
            start = {Step{doc, span->first}};
            end = {Step{doc, span->second}};
        }
    } else {
        start = {Step{focused, range->first}};
        end = {Step{focused, range->second}};
    }
    if (!reader.descend(start, false, caret) || !reader.descend(end, true, caret))
        return std::nullopt;

    TextAround result;
    // Before: from the start point outwards to the beginning of the outermost object.
    {
        Collector out(Collector::Direction::Backward, beforeCharacters);
        for (qsizetype i = start.size() - 1; i >= 0 && !out.full(); --i) {
            if (i + 1 < start.size() && reader.blockAt(start[i].node, start.at(i).offset))
                out.lineBreak();
            if (!reader.gather(start[i].node, 0, start.at(i).offset, out))
                return std::nullopt;
        }
        result.before = out.text();
    }
    // After: from the end point outwards to the end of the outermost object.
    {
        Collector out(Collector::Direction::Forward, afterCharacters);
        for (qsizetype i = end.size() - 1; i >= 0 && !out.full(); --i) {
            const bool inner = i + 1 < end.size();
            if (inner && reader.blockAt(end[i].node, end.at(i).offset))
                out.lineBreak();
            // Inner steps name the character followed, which the text after leaves out.
            const gint from = inner ? end.at(i).offset + 1 : end.at(i).offset;
            if (!reader.gather(end[i].node, from, end.at(i).node.count, out))
                return std::nullopt;
        }
        result.after = out.text();
    }
    // The selection: up from the start point to the level both ends share, across it,
    // and down to the end point.
    if (!caret) {
        qsizetype shared = 0;
        while (shared + 1 < start.size() && shared + 1 < end.size() &&
               start.at(shared).offset == end.at(shared).offset &&
               start.at(shared + 1).node.object == end.at(shared + 1).node.object)
            ++shared;
        Collector out(Collector::Direction::Forward, std::numeric_limits<qsizetype>::max());
        const bool startDeeper = shared + 1 < start.size();
        const bool endDeeper = shared + 1 < end.size();
        for (qsizetype i = start.size() - 1; i > shared; --i) {
            const bool inner = i + 1 < start.size();
            if (inner && reader.blockAt(start[i].node, start.at(i).offset))
                out.lineBreak();
            const gint from = inner ? start.at(i).offset + 1 : start.at(i).offset;
            if (!reader.gather(start[i].node, from, start.at(i).node.count, out))
                return std::nullopt;
        }
        if (startDeeper && reader.blockAt(start[shared].node, start.at(shared).offset))
            out.lineBreak();
        const gint from = startDeeper ? start.at(shared).offset + 1 : start.at(shared).offset;
        if (!reader.gather(start[shared].node, from, end.at(shared).offset, out))
            return std::nullopt;
        for (qsizetype i = shared + 1; i < end.size() && endDeeper; ++i) {
            if (reader.blockAt(end[i - 1].node, end.at(i - 1).offset))
                out.lineBreak();
            if (!reader.gather(end[i].node, 0, end.at(i).offset, out))
                return std::nullopt;
        }
        result.selected = out.text();
    }
    if (hasEmbeddedObjects(result.before) || hasEmbeddedObjects(result.selected) ||
        hasEmbeddedObjects(result.after))
        return std::nullopt;
    return result;
}

} // namespace

std::optional<TextAround> readThroughObjects(const Object& object, Budget& budget, int beforeCharacters,
                                             int afterCharacters)
{
    Reader reader(budget);
    std::optional<Node> focused = reader.open(object);
    if (!focused || !focused->text)
        return std::nullopt;
    std::optional<std::pair<gint, gint>> range = reader.selectionThroughChildren(*focused);
    if (!range && !budget.failed())
        range = reader.selection(*focused);
    if (!range)
        return std::nullopt;
    Document document = paragraphDocumentOf(reader, object, budget);
    if (!document && budget.failed())
        return std::nullopt;
    return readFrom(reader, *focused, *range, std::move(document), beforeCharacters, afterCharacters);
}

std::optional<std::optional<TextAround>> readParagraphOfDocument(const Object& object, Budget& budget,
                                                                 int beforeCharacters, int afterCharacters)
{
    const std::optional<std::optional<TextAround>> failed{std::in_place, std::nullopt};
    Reader reader(budget);
    std::optional<Node> focused = reader.open(object);
    if (!focused || !focused->text)
        return budget.failed() ? failed : std::nullopt;
    Document document = paragraphDocumentOf(reader, object, budget);
    if (!document)
        return budget.failed() ? failed : std::nullopt;
    const std::optional<std::pair<gint, gint>> range = reader.selection(*focused);
    if (!range)
        return failed;
    return readFrom(reader, *focused, *range, std::move(document), beforeCharacters, afterCharacters);
}

} // namespace atspi
