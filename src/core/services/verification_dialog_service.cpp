#include "services/verification_dialog_service.h"

#include "services/verification_presenter.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcVerificationDialogService, "VerificationDialogService")

VerificationDialogService::VerificationDialogService(QObject *parent)
    : QObject(parent)
{
}

VerificationDialogService &VerificationDialogService::instance()
{
    static VerificationDialogService service;
    return service;
}

void VerificationDialogService::showVerificationDialog(std::function<void()> rejectAction, int pendingCount,
                                                       const QList<VerificationRequest> &devices, const QString &code)
{
    m_pendingCount = pendingCount;
    m_rejectAction = std::move(rejectAction);
    _currentDevices = devices;
    _shouldShowDialog = true;
    const quint64 generation = ++m_generation;
    QTimer::singleShot(0, this, [this, generation, code] {
        if (generation == m_generation && _shouldShowDialog)
            open(code);
    });
}

void VerificationDialogService::open(const QString &code)
{
    if (!m_presenter) {
        qCWarning(lcVerificationDialogService, "无法显示验证对话框：没有可用的界面");
        _shouldShowDialog = false;
        return;
    }
    if (m_shown)
        m_presenter->closeVerificationDialog();
    m_shown = true;
    m_presenter->showVerificationDialog(code, m_pendingCount, _currentDevices);
}

void VerificationDialogService::updatePendingConnectionsCount(int count)
{
    m_pendingCount = count;
    if (m_shown && m_presenter)
        m_presenter->updatePendingConnectionsCount(count);
}

void VerificationDialogService::updatePendingDevices(const QList<VerificationRequest> &devices)
{
    _currentDevices = devices;
    if (m_shown && m_presenter) {
        m_pendingCount = int(devices.size());
        m_presenter->updatePendingDevices(devices);
    }
}

void VerificationDialogService::closeVerificationDialog()
{
    _shouldShowDialog = false;
    if (m_shown) {
        m_shown = false;
        if (m_presenter)
            m_presenter->closeVerificationDialog();
    }
    m_rejectAction = nullptr;
    _currentDevices.clear();
}

void VerificationDialogService::reject()
{
    std::function<void()> action = std::move(m_rejectAction);
    closeVerificationDialog();
    if (action)
        action();
}
