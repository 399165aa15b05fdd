#pragma once

#include <QString>
#include <optional>

// Keeps the server's last error for the connection screen.
class ServerErrorHandler final
{
public:
    void handleError(const QString &message);

    std::optional<QString> lastErrorMessage() const { return m_lastErrorMessage; }
    // Nothing records details; kept for the screen that reads them.
    std::optional<QString> lastErrorDetails() const { return m_lastErrorDetails; }

private:
    std::optional<QString> m_lastErrorMessage;
    std::optional<QString> m_lastErrorDetails;
};
