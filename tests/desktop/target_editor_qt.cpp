// SPDX-License-Identifier: MIT
// The Qt counterpart of target_editor.py, speaking the same line protocol on standard
// input and output. Offsets in commands and replies count code points, as in the GTK
// editor; inside, Qt counts UTF-16 units, which is what its accessibility offsets use.
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

namespace {

int toUnits(const QString& text, int codePoints)
{
    int units = 0;
    for (int i = 0; i < codePoints && units < text.size(); ++i)
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
    return units;
}

int toCodePoints(const QString& text, int units)
{
    return static_cast<int>(text.left(units).toUcs4().size());
}

void reply(const QJsonObject& object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("tolvane-target-editor-qt"));
    app.setApplicationDisplayName(QStringLiteral("Qt Target Editor"));
    QPlainTextEdit editor;
    editor.setWindowTitle(QStringLiteral("Qt Target Editor"));
    editor.resize(640, 400);

    const auto state = [&editor] {
        const QString text = editor.toPlainText();
        const QTextCursor cursor = editor.textCursor();
        reply({{"text", text},
               {"start", toCodePoints(text, cursor.selectionStart())},
               {"end", toCodePoints(text, cursor.selectionEnd())}});
    };
    const auto handle = [&](const QJsonObject& command) {
        const QString cmd = command.value(QStringLiteral("cmd")).toString();
        const QString text = editor.toPlainText();
        QTextCursor cursor = editor.textCursor();
        if (cmd == QLatin1String("set")) {
            editor.setPlainText(command.value(QStringLiteral("text")).toString());
            cursor = editor.textCursor();
            cursor.movePosition(QTextCursor::Start);
            editor.setTextCursor(cursor);
        } else if (cmd == QLatin1String("select")) {
            cursor.setPosition(toUnits(text, command.value(QStringLiteral("start")).toInt()));
            cursor.setPosition(toUnits(text, command.value(QStringLiteral("end")).toInt()),
                               QTextCursor::KeepAnchor);
            editor.setTextCursor(cursor);
        } else if (cmd == QLatin1String("caret")) {
            cursor.setPosition(toUnits(text, command.value(QStringLiteral("at")).toInt()));
            editor.setTextCursor(cursor);
        } else if (cmd == QLatin1String("present")) {
            editor.raise();
            editor.activateWindow();
        } else if (cmd == QLatin1String("quit")) {
            QTimer::singleShot(0, &app, &QApplication::quit);
        }
        state();
    };

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(newline);
            pending.remove(0, newline + 1);
            handle(QJsonDocument::fromJson(line).object());
        }
    });

    bool announced = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app, [&](QWindow* window) {
        if (window && !announced) {
            announced = true;
            reply({{"ready", qint64(QCoreApplication::applicationPid())}});
        }
    });
    editor.show();
    editor.activateWindow();
    return app.exec();
}
