#pragma once

#include <QString>

// A QR code (error correction level L) drawn with half-block characters, two modules per
// character cell, with a quiet zone, for a terminal.
QString renderTerminalQr(const QString &text);
