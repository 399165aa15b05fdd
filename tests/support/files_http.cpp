/*
 * Helpers that keep the Qt event loop running while a test waits, so loopback servers in the same
 * process can answer.
 */
#include "files_http.h"

#include <QEventLoop>
#include <QProcess>
#include <QTimer>

int runCurl(const QStringList &arguments, int timeoutMs)
{
    QProcess curl;
    QEventLoop loop;
    QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&curl, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // -s silences progress output, and --noproxy "*" keeps proxy settings from the environment
    // away from loopback requests.
    curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("--noproxy"), QStringLiteral("*")}
                                           + arguments);
    loop.exec();
    // If curl is still running, the timeout ended the loop: it is killed and reaped. A crash
    // likewise counts as -1.
    if (curl.state() != QProcess::NotRunning) {
        curl.kill();
        curl.waitForFinished();
        return -1;
    }
    return curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1;
}

void settleEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
