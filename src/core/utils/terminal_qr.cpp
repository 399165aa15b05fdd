/*
 * Encodes text as a QR code and draws it as text, packing two module rows into each character row.
 */
#include "utils/terminal_qr.h"

#include <qrcodegen/qrcodegen.hpp>

QString renderTerminalQr(const QString &text)
{
    using qrcodegen::QrCode;
    const QrCode code = QrCode::encodeText(text.toUtf8().constData(), QrCode::Ecc::LOW);
    constexpr int quiet = 2;
    const int size = code.getSize();
    // Light modules are drawn, so the code reads on a dark terminal.
    auto dark = [&](int x, int y) { return x >= 0 && y >= 0 && x < size && y < size && code.getModule(x, y); };
    QString out;
    // Coordinates outside the grid count as light, which draws the two-module quiet zone on every
    // side.
    for (int y = -quiet; y < size + quiet; y += 2) {
        for (int x = -quiet; x < size + quiet; ++x) {
            const bool top = !dark(x, y);
            // With an odd total height the last character row has no lower module, so its lower
            // half stays blank.
            const bool bottom = y + 1 < size + quiet && !dark(x, y + 1);
            out += top && bottom ? QChar(0x2588) : top ? QChar(0x2580) : bottom ? QChar(0x2584) : QChar(u' ');
        }
        out += QLatin1Char('\n');
    }
    return out;
}
