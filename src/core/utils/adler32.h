#pragma once

#include <QByteArrayView>
#include <QtGlobal>

// Adler-32 as zlib defines it, with the same value for every input. Every chunk of a file is
// checked with it on the event loop, so on processors with AVX2 it sums 32 bytes a step
// (several times zlib's speed); elsewhere it is zlib's.
quint32 adler32(QByteArrayView data, quint32 adler = 1);
