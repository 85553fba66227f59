// SPDX-License-Identifier: MIT
#pragma once

#include <QMetaType>
#include <QString>
#include <QUrl>

// One event of an answer stream.
struct AskEvent {
    enum class Kind {
        Route,   // route, source: how the service routed the request
        Delta,   // text: a piece of answer text, appended to what came before
        Link,    // url, text (the message): the answer is a link to follow
        Done,    // ms, route: the service finished after `ms` milliseconds
        Failure, // text: the service reports an error; the stream goes on
        Reset,   // discard the answer text received so far
    };

    Kind kind = Kind::Reset;
    QString route;
    QString source;
    QString text;
    QUrl url;
    qint64 ms = 0;

    static AskEvent makeRoute(QString route, QString source);
    static AskEvent makeDelta(QString text);
    static AskEvent makeLink(QUrl url, QString message);
    static AskEvent makeDone(qint64 ms, QString route);
    static AskEvent makeFailure(QString message);
    static AskEvent makeReset();

    friend bool operator==(const AskEvent&, const AskEvent&) = default;
};

Q_DECLARE_METATYPE(AskEvent)
