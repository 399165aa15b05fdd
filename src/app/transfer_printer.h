#pragma once

#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>
#include <functional>

class MessageStoreService;
struct MessageModel;

// Follows the file messages of every conversation and tells the terminal about transfers:
// when one starts, each tenth of its progress, and how it ended.
class TransferPrinter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransferPrinter)

public:
    using Print = std::function<void(const QString &line)>;

    TransferPrinter(MessageStoreService &store, std::function<QString()> ownDeviceId, Print print,
                    QObject *parent = nullptr);

private:
    void onMessageChanged(const MessageModel &message);

    std::function<QString()> m_ownDeviceId;
    Print m_print;
    // Per transfer: the last tenth printed; finished transfers are no longer followed.
    QHash<QString, int> m_printedTenths;
    QSet<QString> m_finished;
};
