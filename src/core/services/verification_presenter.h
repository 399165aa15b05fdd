#pragma once

#include "models/verification_request.h"

#include <QList>
#include <QString>

// Shows the pairing code to the person at the desktop: the window's dialog or the headless
// runner's terminal. Calls come from the dialog service on the event loop.
class VerificationPresenter
{
public:
    virtual ~VerificationPresenter() = default;

    // A new code; the presenter lets the user reject through VerificationDialogService::reject().
    virtual void showVerificationDialog(const QString &code, int pendingCount,
                                        const QList<VerificationRequest> &devices) = 0;
    virtual void updatePendingConnectionsCount(int count) = 0;
    virtual void updatePendingDevices(const QList<VerificationRequest> &devices) = 0;
    virtual void closeVerificationDialog() = 0;
};
