/*
 * Installs a process-wide Qt message handler that writes each record to stderr with a level name
 * and a local ISO timestamp, and sets the category filter rules.
 */
#include "utils/log_setup.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <cstdio>

namespace {

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "FINE";
    case QtInfoMsg: return "INFO";
    case QtWarningMsg: return "WARNING";
    case QtCriticalMsg: return "SEVERE";
    case QtFatalMsg: return "SHOUT";
    }
    // Reached only for a message type outside the five handled ones.
    return "INFO";
}

void printRecord(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QByteArray time = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8();
    std::fprintf(stderr, "%s: %s: %s\n", levelName(type), time.constData(), message.toUtf8().constData());
    // Flushed per record so each line appears at once.
    std::fflush(stderr);
}

} // namespace

void installLogHandler()
{
    // Qt's own debug categories stay quiet; ours print at every level.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false\nqt.*.info=false"));
    qInstallMessageHandler(printRecord);
}
