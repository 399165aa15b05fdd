/*
 * Turns message-store change notifications into terminal lines about file transfers. The
 * constructor subscribes to messageChanged, and each change to a message whose file has a transfer
 * id passes through onMessageChanged. That method prints a start line the first time an id is
 * seen, a line each time progress reaches a new tenth, and one outcome line when the status is
 * final. An id is in m_printedTenths while it is being followed and moves to m_finished once
 * reported, after which later changes for it are ignored.
 */
#include "transfer_printer.h"

#include "models/message_model.h"
#include "services/message_store_service.h"

#include <cmath>

TransferPrinter::TransferPrinter(MessageStoreService &store, std::function<QString()> ownDeviceId, Print print,
                                 QObject *parent)
    : QObject(parent)
    , m_ownDeviceId(std::move(ownDeviceId))
    , m_print(std::move(print))
{
    connect(&store, &MessageStoreService::messageChanged, this, &TransferPrinter::onMessageChanged);
}

void TransferPrinter::onMessageChanged(const MessageModel &message)
{
    if (!message.file || message.file->transferId.isEmpty())
        return;
    const FileModel &file = *message.file;
    const QString &id = file.transferId;
    if (m_finished.contains(id))
        return;
    if (!m_printedTenths.contains(id)) {
        // The direction is worked out on each new transfer by calling ownDeviceId; a missing
        // receiver prints as empty text.
        const bool outgoing = message.senderId == m_ownDeviceId();
        m_print(outgoing ? QStringLiteral("Transfer %1: sending %2 (%3 bytes) to %4")
                               .arg(id, file.name)
                               .arg(file.size)
                               .arg(message.receiverId.value_or(QString()))
                         : QStringLiteral("Transfer %1: receiving %2 (%3 bytes) from %4")
                               .arg(id, file.name)
                               .arg(file.size)
                               .arg(message.senderId));
        // Storing 0 marks the start line as printed, so progress still below the first tenth
        // prints nothing more.
        m_printedTenths.insert(id, 0);
    }
    if (isFinal(file.status)) {
        m_finished.insert(id);
        m_printedTenths.remove(id);
        switch (file.status) {
        case FileMessageStatus::completed:
            m_print(QStringLiteral("Transfer %1 completed: %2").arg(id, file.path));
            break;
        case FileMessageStatus::cancelled:
            m_print(QStringLiteral("Transfer %1 cancelled: %2").arg(id, file.name));
            break;
        default:
            m_print(QStringLiteral("Transfer %1 failed: %2").arg(id, message.content));
            break;
        }
        return;
    }
    // For example, 0.37 becomes floor(3.7) = 3 and prints "30%" if the last tenth printed was
    // lower. A jump from 0.05 to 0.58 prints only "50%". A full 10 is never printed here; the end
    // is left to the outcome line.
    const int tenths = int(std::floor(qBound(0.0, file.transferProgress, 1.0) * 10));
    if (tenths > m_printedTenths.value(id) && tenths < 10) {
        m_printedTenths.insert(id, tenths);
        m_print(QStringLiteral("Transfer %1: %2%").arg(id).arg(tenths * 10));
    }
}
