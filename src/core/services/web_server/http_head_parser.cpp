/*
 * Runs a fresh Beast parser over all the bytes received so far, so no state is kept between calls.
 * The caller repeats the call as more bytes arrive, and on completion headLength tells it how many
 * bytes to consume.
 */
#include "services/web_server/http_head_parser.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace http = boost::beast::http;

HttpHeadParser::Outcome HttpHeadParser::parse(const QByteArray &received)
{
    Outcome outcome;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(maxHeadSize);
    // With eager off, the parser stops after the head, so `used` counts head bytes only.
    parser.eager(false);

    boost::system::error_code error;
    const std::size_t used = parser.put(boost::asio::const_buffer(received.constData(), std::size_t(received.size())), error);
    if (error == http::error::need_more) {
        // If more than maxHeadSize bytes are present and the head has still not ended, it cannot
        // fit, which is why the caller peeks one byte past the limit.
        outcome.kind = received.size() > maxHeadSize ? Outcome::headTooLarge : Outcome::needMore;
        return outcome;
    }
    if (error == http::error::header_limit) {
        outcome.kind = Outcome::headTooLarge;
        return outcome;
    }
    if (error || !parser.is_header_done()) {
        outcome.kind = Outcome::malformed;
        return outcome;
    }
    // Nothing here accepts an upload body: refuse it before reading it.
    if (parser.chunked() || (parser.content_length() && *parser.content_length() > 0)) {
        outcome.kind = Outcome::hasBody;
        return outcome;
    }

    const auto &message = parser.get();
    outcome.kind = Outcome::complete;
    outcome.headLength = qsizetype(used);
    HttpRequest &request = outcome.request;
    request.method = QByteArray(message.method_string().data(), qsizetype(message.method_string().size()));
    request.target = QByteArray(message.target().data(), qsizetype(message.target().size()));
    for (const auto &field : message) {
        // Names are lower-cased so that HttpRequest lookups can compare exactly; values are kept
        // as sent.
        request.headers.append({QByteArray(field.name_string().data(), qsizetype(field.name_string().size())).toLower(),
                                QByteArray(field.value().data(), qsizetype(field.value().size()))});
    }
    return outcome;
}
