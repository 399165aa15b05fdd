#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// Strict standard Base64 (length a multiple of 4, padding only at the end, nothing outside
// the alphabet) for public data such as ciphertexts and nonces. Not constant-time: secret
// keys go through the sodium decoder instead. Every megabyte of a file chunk passes through
// it twice, so on processors with AVX2 it decodes 32 characters a step.
std::optional<QByteArray> decodeBase64Strict(QByteArrayView in);
