#pragma once

#include "services/web_server/http_request.h"

#include <QByteArray>

// Parses a request head from the bytes received so far.
namespace HttpHeadParser {

constexpr qsizetype maxHeadSize = 16 * 1024;

struct Outcome
{
    enum Kind { needMore, complete, malformed, headTooLarge, hasBody } kind = needMore;
    qsizetype headLength = 0; // bytes of the head, when complete
    HttpRequest request;
};

Outcome parse(const QByteArray &received);

} // namespace HttpHeadParser
