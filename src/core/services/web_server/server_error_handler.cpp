/*
 * Logs the message as critical, keeps it as the last error and clears any details left from
 * before.
 */
#include "services/web_server/server_error_handler.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcServerErrorHandler, "ServerErrorHandler")

void ServerErrorHandler::handleError(const QString &message)
{
    qCCritical(lcServerErrorHandler).noquote() << message;
    m_lastErrorMessage = message;
    m_lastErrorDetails.reset();
}
