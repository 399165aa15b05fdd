#pragma once

#include "models/message_model.h"

#include <QObject>

// The change stream of one device's conversation: every message added to it and every update
// applied to it.
class DeviceMessageStream final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceMessageStream)

public:
    explicit DeviceMessageStream(QObject *parent = nullptr) : QObject(parent) {}

Q_SIGNALS:
    void messageChanged(const MessageModel &message);
};
