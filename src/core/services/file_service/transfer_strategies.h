#pragma once

#include <QString>

// The way chunk bytes travel. There is one: binary frames or sealed chunks over the socket.
class BinaryTransferStrategy final
{
public:
    QString name() const { return QStringLiteral("binary"); }
};
