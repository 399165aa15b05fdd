/*
 * Turns a name from another device into one safe name. It drops everything up to the last slash or
 * backslash, removes control characters, replaces any of <>:"|?* with an underscore, trims, and
 * caps the UTF-8 length. If the result is empty, "." or "..", it returns "file" instead.
 */
#include "services/file_service/safe_file_name.h"

namespace {

// Shortens the stem one character at a time until stem plus extension fits in maxBytes. An
// extension is kept only if its dot is not the first character and it is at most 16 characters
// long, dot included.
QString truncateUtf8(const QString &name, int maxBytes)
{
    if (name.toUtf8().size() <= maxBytes)
        return name;
    // Keep a short extension so the file still opens with the right program.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = (dot > 0 && name.size() - dot <= 16) ? name.mid(dot) : QString();
    QString stem = name.left(name.size() - extension.size());
    const int budget = maxBytes - int(extension.toUtf8().size());
    while (!stem.isEmpty() && stem.toUtf8().size() > budget) {
        stem.chop(1);
        // Chopping one UTF-16 unit can leave a lone high surrogate at the end, so that is dropped
        // too rather than left as half a pair.
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return stem + extension;
}

} // namespace

QString SafeFileName::fromDevice(const QString &name)
{
    QString base = name;
    // Either separator counts. For example, "a\\b/c.txt" becomes "c.txt".
    const qsizetype cut = qMax(base.lastIndexOf(QLatin1Char('/')), base.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0)
        base = base.mid(cut + 1);
    QString cleaned;
    cleaned.reserve(base.size());
    for (const QChar c : base) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            continue;
        if (QStringLiteral("<>:\"|?*").contains(c))
            cleaned.append(QLatin1Char('_'));
        else
            cleaned.append(c);
    }
    cleaned = truncateUtf8(cleaned.trimmed(), maxUtf8Bytes);
    // "." and ".." would name the target directory itself or its parent.
    if (cleaned.isEmpty() || cleaned == QLatin1String(".") || cleaned == QLatin1String(".."))
        return QStringLiteral("file");
    return cleaned;
}
