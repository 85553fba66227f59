// SPDX-License-Identifier: MIT
// The answer stream's line splitting and event rules, fed byte slices directly.
#include "service/event_stream.h"

#include <QTest>

Q_DECLARE_METATYPE(std::vector<AskEvent>)

namespace {

std::vector<AskEvent> parseAll(const QByteArray& body)
{
    EventStreamParser parser;
    std::vector<AskEvent> out;
    parser.feed(body, out);
    parser.finish(out);
    return out;
}

QByteArray describe(const std::vector<AskEvent>& events)
{
    QByteArray text;
    for (const AskEvent& e : events) {
        switch (e.kind) {
        case AskEvent::Kind::Route:
            text += "route(" + e.route.toUtf8() + "," + e.source.toUtf8() + ")";
            break;
        case AskEvent::Kind::Delta: text += "delta(" + e.text.toUtf8() + ")"; break;
        case AskEvent::Kind::Link: text += "link(" + e.url.toEncoded() + "," + e.text.toUtf8() + ")"; break;
        case AskEvent::Kind::Done:
            text += "done(" + QByteArray::number(e.ms) + "," + e.route.toUtf8() + ")";
            break;
        case AskEvent::Kind::Failure: text += "failure(" + e.text.toUtf8() + ")"; break;
        case AskEvent::Kind::Reset: text += "reset"; break;
        }
        text += ';';
    }
    return text;
}

} // namespace

class TestEventStream : public QObject {
    Q_OBJECT
private slots:
    void events_data();
    void events();
    void anySlicingGivesTheSameEvents_data();
    void anySlicingGivesTheSameEvents();
    void carriageReturnSplitAcrossReads();
    void eventNameSurvivesBlankLinesAndData();
    void trimsUnicodeSpaces_data();
    void trimsUnicodeSpaces();
};

void TestEventStream::events_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("worked example")
        << QByteArray("event: route\ndata: {\"route\":\"R\",\"source\":\"S\"}\nevent: delta\n"
                      "data: {\"t\":\"Hello\"}\n\ndata: {\"t\":\" there\"}\nevent: done\n"
                      "data: {\"ms\":1834,\"route\":\"R\"}\n")
        << QByteArray("route(R,S);delta(Hello);delta( there);done(1834,R);");
    QTest::newRow("data before any event name is ignored")
        << QByteArray("data: {\"t\":\"x\"}\nevent: delta\ndata: {\"t\":\"y\"}\n") << QByteArray("delta(y);");
    QTest::newRow("three data lines give three deltas, never joined")
        << QByteArray("event: delta\ndata: {\"t\":\"a\"}\ndata: {\"t\":\"b\"}\ndata: {\"t\":\"c\"}\n")
        << QByteArray("delta(a);delta(b);delta(c);");
    QTest::newRow("route defaults") << QByteArray("event: route\ndata: {}\n") << QByteArray("route(?,?);");
    QTest::newRow("route with wrong types")
        << QByteArray("event: route\ndata: {\"route\":1,\"source\":null}\n") << QByteArray("route(?,?);");
    QTest::newRow("delta with a number")
        << QByteArray("event: delta\ndata: {\"t\":5}\n") << QByteArray("delta();");
    QTest::newRow("reset ignores its keys")
        << QByteArray("event: reset\ndata: {\"x\":1}\n") << QByteArray("reset;");
    QTest::newRow("reset needs an object") << QByteArray("event: reset\ndata: \n") << QByteArray("");
    QTest::newRow("done defaults") << QByteArray("event: done\ndata: {}\n") << QByteArray("done(0,);");
    QTest::newRow("done with fractional ms")
        << QByteArray("event: done\ndata: {\"ms\":12.5,\"route\":\"r\"}\n") << QByteArray("done(0,r);");
    QTest::newRow("done with whole-valued float ms")
        << QByteArray("event: done\ndata: {\"ms\":12.0}\n") << QByteArray("done(12,);");
    QTest::newRow("done with ms as string")
        << QByteArray("event: done\ndata: {\"ms\":\"7\"}\n") << QByteArray("done(0,);");
    QTest::newRow("error with message")
        << QByteArray("event: error\ndata: {\"message\":\"boom\"}\n") << QByteArray("failure(boom);");
    QTest::newRow("error default") << QByteArray("event: error\ndata: {}\n")
                                   << QByteArray("failure(unknown error);");
    QTest::newRow("link with message")
        << QByteArray("event: link\ndata: {\"url\":\"https://x.test/a\",\"message\":\"go\"}\n")
        << QByteArray("link(https://x.test/a,go);");
    QTest::newRow("link default message") << QByteArray("event: link\ndata: {\"url\":\"https://x.test/a\"}\n")
                                          << QByteArray("link(https://x.test/a,My Tolvane is working on it. "
                                                        "Follow the progress here: https://x.test/a);");
    QTest::newRow("link without url is ignored")
        << QByteArray("event: link\ndata: {\"message\":\"m\"}\n") << QByteArray("");
    QTest::newRow("link with numeric url is ignored")
        << QByteArray("event: link\ndata: {\"url\":3}\n") << QByteArray("");
    QTest::newRow("link with invalid url is ignored")
        << QByteArray("event: link\ndata: {\"url\":\"http://a b\"}\n") << QByteArray("");
    QTest::newRow("unknown event name") << QByteArray("event: ping\ndata: {\"t\":\"x\"}\n") << QByteArray("");
    QTest::newRow("capital E does not change the name")
        << QByteArray("event: delta\nEvent: done\ndata: {\"t\":\"x\"}\n") << QByteArray("delta(x);");
    QTest::newRow("arrays, words and empty data are ignored")
        << QByteArray("event: delta\ndata: [1]\ndata: hello\ndata:\ndata: {\"t\":\"ok\"}\n")
        << QByteArray("delta(ok);");
    QTest::newRow("comments, id and retry are ignored")
        << QByteArray(": hi\nid: 3\nretry: 10\nevent: delta\ndata: {\"t\":\"x\"}\n")
        << QByteArray("delta(x);");
    QTest::newRow("no space after the colon")
        << QByteArray("event:delta\ndata:{\"t\":\"x\"}\n") << QByteArray("delta(x);");
    QTest::newRow("tabs and spaces around name and data")
        << QByteArray("event:\t delta \t\ndata: \t{\"t\":\" x \"}\t \n") << QByteArray("delta( x );");
    QTest::newRow("CR LF and lone CR line ends")
        << QByteArray("event: delta\r\ndata: {\"t\":\"a\"}\rdata: {\"t\":\"b\"}\r\n")
        << QByteArray("delta(a);delta(b);");
    QTest::newRow("last line without line end still counts")
        << QByteArray("event: delta\ndata: {\"t\":\"end\"}") << QByteArray("delta(end);");
    QTest::newRow("invalid JSON is ignored")
        << QByteArray("event: delta\ndata: {\"t\":\"x\"\ndata: {\"t\":\"y\"}\n") << QByteArray("delta(y);");
    QTest::newRow("other keys are ignored")
        << QByteArray("event: delta\ndata: {\"t\":\"x\",\"z\":[1,2]}\n") << QByteArray("delta(x);");
    QTest::newRow("error does not end the stream")
        << QByteArray("event: error\ndata: {\"message\":\"m\"}\nevent: delta\ndata: {\"t\":\"after\"}\n")
        << QByteArray("failure(m);delta(after);");
    QTest::newRow("escapes in delta text") << QByteArray("event: delta\ndata: {\"t\":\"a\\\"b\\\\c\\nd\"}\n")
                                           << QByteArray("delta(a\"b\\c\nd);");
    QTest::newRow("raw control character makes the line invalid")
        << QByteArray("event: delta\ndata: {\"t\":\"a\x01\"}\n") << QByteArray("");
    QTest::newRow("invalid UTF-8 makes the line invalid")
        << QByteArray("event: delta\ndata: {\"t\":\"a\xff\"}\n") << QByteArray("");
    QTest::newRow("duplicate key is not taken for the plain form")
        << QByteArray("event: delta\ndata: {\"t\":\"x\",\"t\":\"y\"}\n") << QByteArray("delta(x);");
    QTest::newRow("non-ASCII text")
        << QByteArray("event: delta\ndata: {\"t\":\"Gr\\u00fc\\u00dfe \xf0\x9f\x91\x8b\"}\n")
        << QByteArray("delta(Gr\xc3\xbc\xc3\x9f"
                      "e \xf0\x9f\x91\x8b);");
}

void TestEventStream::events()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    QCOMPARE(describe(parseAll(body)), expected);
}

void TestEventStream::anySlicingGivesTheSameEvents_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("LF") << QByteArray(
        "event: route\ndata: {\"route\":\"R\",\"source\":\"S\"}\n\nevent: delta\n"
        "data: {\"t\":\"a\"}\ndata: {\"t\":\"b\"}\nevent: done\ndata: {\"ms\":5}\n");
    QTest::newRow("CRLF") << QByteArray("event: delta\r\ndata: {\"t\":\"a\"}\r\n\r\ndata: {\"t\":\"b\"}\r\n");
    QTest::newRow("CR") << QByteArray("event: delta\rdata: {\"t\":\"a\"}\r\rdata: {\"t\":\"b\"}\r");
}

void TestEventStream::anySlicingGivesTheSameEvents()
{
    QFETCH(QByteArray, body);
    const QByteArray whole = describe(parseAll(body));
    QVERIFY(!whole.isEmpty());
    for (qsizetype size = 1; size <= 7; ++size) {
        EventStreamParser parser;
        std::vector<AskEvent> out;
        for (qsizetype i = 0; i < body.size(); i += size) {
            parser.feed(QByteArrayView(body).sliced(i, std::min(size, body.size() - i)), out);
        }
        parser.finish(out);
        QCOMPARE(describe(out), whole);
    }
}

void TestEventStream::carriageReturnSplitAcrossReads()
{
    // A CR at the end of one read and the LF at the start of the next are one line end:
    // no phantom blank line, no event lost, and each event is out after its own read.
    EventStreamParser parser;
    std::vector<AskEvent> out;
    parser.feed("event: delta\r", out);
    parser.feed("\ndata: {\"t\":\"a\"}\r", out);
    QCOMPARE(describe(out), QByteArray("delta(a);"));
    parser.feed("\n", out);
    parser.feed("data: {\"t\":\"b\"}\r", out);
    QCOMPARE(describe(out), QByteArray("delta(a);delta(b);"));
    parser.finish(out);
    QCOMPARE(out.size(), size_t(2));
}

void TestEventStream::eventNameSurvivesBlankLinesAndData()
{
    EventStreamParser parser;
    std::vector<AskEvent> out;
    parser.feed("event: delta\n\n\ndata: {\"t\":\"a\"}\n\n", out);
    QCOMPARE(parser.currentEventName(), std::string("delta"));
    parser.feed("event: nope\n", out);
    QCOMPARE(parser.currentEventName(), std::string("nope"));
}

void TestEventStream::trimsUnicodeSpaces_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("ascii") << QByteArray(" \t x \t ") << QByteArray("x");
    QTest::newRow("no-break space") << QByteArray("\xc2\xa0x\xc2\xa0") << QByteArray("x");
    QTest::newRow("ideographic and thin spaces")
        << QByteArray("\xe3\x80\x80\xe2\x80\x89x\xe2\x80\xaf") << QByteArray("x");
    QTest::newRow("inner spaces stay") << QByteArray(" a b ") << QByteArray("a b");
    QTest::newRow("line separator is not a space")
        << QByteArray("\xe2\x80\xa8x") << QByteArray("\xe2\x80\xa8x");
    QTest::newRow("only spaces") << QByteArray(" \xc2\xa0 ") << QByteArray("");
}

void TestEventStream::trimsUnicodeSpaces()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    const std::string_view out = trimSpaces(std::string_view(input.constData(), input.size()));
    QCOMPARE(QByteArray(out.data(), qsizetype(out.size())), expected);
}

QTEST_GUILESS_MAIN(TestEventStream)
#include "tst_event_stream.moc"
