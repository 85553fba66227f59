// SPDX-License-Identifier: MIT
// Counting and cutting text by user-perceived characters, including the cut of a long
// text that is examined only near its end.
#include "desktop/graphemes.h"

#include <QTest>

namespace {

const QString kAccent = QString::fromUtf8("e\xcc\x81");                      // e + combining acute
const QString kFlag = QString::fromUtf8("\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"); // DE
const QString kFamily = QString::fromUtf8("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"); // woman ZWJ girl

} // namespace

class TestGraphemes : public QObject {
    Q_OBJECT
private slots:
    void counts_data();
    void counts();
    void cuts_data();
    void cuts();
};

void TestGraphemes::counts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("count");
    QTest::newRow("empty") << QString() << -1 << 0;
    QTest::newRow("ASCII") << "abc" << -1 << 3;
    QTest::newRow("combining accent is one") << kAccent + "x" << -1 << 2;
    QTest::newRow("a flag is one") << kFlag + kFlag << -1 << 2;
    QTest::newRow("joined emoji is one") << kFamily << -1 << 1;
    QTest::newRow("counting stops at the limit") << "abcdef" << 4 << 4;
    QTest::newRow("limit above the length") << "ab" << 10 << 2;
}

void TestGraphemes::counts()
{
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(int, count);
    QCOMPARE(Graphemes::count(text, limit), qsizetype(count));
}

void TestGraphemes::cuts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("truncated");
    QTest::newRow("shorter than n") << "ab" << 5 << "ab"
                                    << "ab"
                                    << "ab";
    QTest::newRow("exactly n") << "abc" << 3 << "abc"
                               << "abc"
                               << "abc";
    QTest::newRow("clusters are not split") << kAccent + kFlag + kFamily << 2 << kAccent + kFlag
                                            << kFlag + kFamily << kAccent + kFlag + QString::fromUtf8("…");
    // Long enough that only a window near the cut is examined; the run of flags before it
    // must still pair from the true start.
    const QString flags = kFlag.repeated(300);
    QTest::newRow("long run of flags") << "x" + flags << 3 << "x" + kFlag + kFlag << kFlag.repeated(3)
                                       << "x" + kFlag + kFlag + QString::fromUtf8("…");
    const QString odd = QString::fromUtf8("\xf0\x9f\x87\xa9") + flags; // one unpaired indicator first
    QTest::newRow("odd run of indicators keeps its pairs from the start")
        << odd << 1 << odd.left(4) << odd.right(2) << odd.left(4) + QString::fromUtf8("…");
}

void TestGraphemes::cuts()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(QString, truncated);
    QCOMPARE(Graphemes::first(text, n), first);
    QCOMPARE(Graphemes::last(text, n), last);
    QCOMPARE(Graphemes::truncated(text, n), truncated);
}

QTEST_GUILESS_MAIN(TestGraphemes)
#include "test_graphemes.moc"
