#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestWsClient;

// The real application binary, started headless in an isolated home (its own preferences,
// documents and temporary directory) on a given port. Its standard output is collected
// line by line while the event loop runs, so test clients keep talking during a wait.
class HeadlessApp
{
public:
    HeadlessApp(const QTemporaryDir &home, quint16 port);
    ~HeadlessApp();

    static QString appPath();

    // The first line not yet taken that matches, or an empty text when the time is up.
    QString waitForLine(const QRegularExpression &pattern, int timeoutMs = 15000);
    // Waits for "Listening on ..." (false when the application did not start).
    bool waitUntilListening(int timeoutMs = 15000);
    // Takes the client through the handshake, its introduction and the pairing code the
    // application prints; false when any step failed.
    bool pair(TestWsClient &client, quint16 port);
    // Brings a device that paired before back on a new connection: the handshake, its
    // introduction and the signed trust challenge, no code.
    static bool rejoin(TestWsClient &client, quint16 port);
    void command(const QString &line);
    // Everything printed so far, for failure messages.
    QString transcript() const { return m_lines.join(QLatin1Char('\n')); }
    // The end of the log on standard error, for failure messages.
    QString logTail(qsizetype characters = 6000);

    QProcess process;

private:
    void readOutput();

    QStringList m_lines;
    QByteArray m_log;
    qsizetype m_taken = 0; // lines before this one were consumed or skipped by a wait
};
