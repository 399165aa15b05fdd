#pragma once

#include <QByteArray>
#include <QStringList>

// Runs curl against the loopback listener while the event loop keeps serving; returns its
// exit code (-1 when it did not finish within timeoutMs).
int runCurl(const QStringList &arguments, int timeoutMs = 60000);

// Lets queued deletions and signals of the listener run for a moment.
void settleEventLoop(int ms = 50);
