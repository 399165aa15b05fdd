#pragma once

#include "models/verification_request.h"

#include <QList>
#include <QObject>
#include <functional>

class VerificationPresenter;

// Keeps the pairing dialog's state (code, waiting devices, reject action) and drives the
// presenter that shows it. Updates that arrive while nothing is shown are kept for the next.
class VerificationDialogService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VerificationDialogService)

public:
    explicit VerificationDialogService(QObject *parent = nullptr);

    static VerificationDialogService &instance();

    void setPresenter(VerificationPresenter *presenter) { m_presenter = presenter; }

    // Opens the dialog once the current step of the event loop has finished.
    void showVerificationDialog(std::function<void()> rejectAction, int pendingCount,
                                const QList<VerificationRequest> &devices, const QString &code);
    void updatePendingConnectionsCount(int count);
    void updatePendingDevices(const QList<VerificationRequest> &devices);
    void closeVerificationDialog();
    // The dialog's button: closes the dialog first, then rejects every waiting connection.
    void reject();

    bool isShown() const { return m_shown; }
    bool shouldShowDialog() const { return _shouldShowDialog; }
    int pendingCount() const { return m_pendingCount; }
    QList<VerificationRequest> currentDevices() const { return _currentDevices; }

private:
    void open(const QString &code);

    VerificationPresenter *m_presenter = nullptr;
    int m_pendingCount = 0;
    QList<VerificationRequest> _currentDevices;
    std::function<void()> m_rejectAction;
    bool _shouldShowDialog = false;
    bool m_shown = false;
    quint64 m_generation = 0;
};
