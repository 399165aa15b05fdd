/*
 * Maps file names to MIME content types and to image or video kinds, judged only by the
 * lower-cased text after the last dot. extensionOf produces the key used by every function.
 * getContentType looks that key up in a hash built once from a fixed pair table and falls back to
 * application/octet-stream. isImage and isVideo compare the key against short literal lists. No
 * function touches the file system, so a name without a dot is matched as a whole.
 */
#include "utils/file_tools.h"

#include <QHash>

namespace {

// Returns a reference to a hash built on first use; C++ runs the initializer of a function-local
// static once, even when the first calls arrive concurrently.
const QHash<QString, QString> &contentTypes()
{
    static const QHash<QString, QString> types = [] {
        // Each row is extension, then type, both ASCII. Keys must be lower case to match
        // extensionOf's output; an upper-case key here would never be found.
        static const char *const pairs[][2] = {
            {"html", "text/html"},
            {"htm", "text/html"},
            {"css", "text/css"},
            {"js", "application/javascript"},
            {"json", "application/json"},
            {"xml", "application/xml"},
            {"txt", "text/plain"},
            {"text", "text/plain"},
            {"csv", "text/csv"},
            {"md", "text/markdown"},
            {"png", "image/png"},
            {"jpg", "image/jpeg"},
            {"jpeg", "image/jpeg"},
            {"gif", "image/gif"},
            {"ico", "image/x-icon"},
            {"svg", "image/svg+xml"},
            {"webp", "image/webp"},
            {"bmp", "image/bmp"},
            {"tiff", "image/tiff"},
            {"tif", "image/tiff"},
            {"mp3", "audio/mpeg"},
            {"wav", "audio/wav"},
            {"ogg", "audio/ogg"},
            {"m4a", "audio/mp4"},
            {"aac", "audio/aac"},
            {"flac", "audio/flac"},
            {"wma", "audio/x-ms-wma"},
            {"midi", "audio/midi"},
            {"mid", "audio/midi"},
            {"mp4", "video/mp4"},
            {"webm", "video/webm"},
            {"avi", "video/x-msvideo"},
            {"mov", "video/quicktime"},
            {"mkv", "video/x-matroska"},
            {"flv", "video/x-flv"},
            {"3gp", "video/3gpp"},
            {"wmv", "video/x-ms-wmv"},
            {"m4v", "video/x-m4v"},
            {"mpg", "video/mpeg"},
            {"mpeg", "video/mpeg"},
            {"pdf", "application/pdf"},
            {"doc", "application/msword"},
            {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
            {"xls", "application/vnd.ms-excel"},
            {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
            {"ppt", "application/vnd.ms-powerpoint"},
            {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
            {"zip", "application/zip"},
            {"rar", "application/x-rar-compressed"},
            {"7z", "application/x-7z-compressed"},
            {"tar", "application/x-tar"},
            {"gz", "application/gzip"},
            {"gzip", "application/gzip"},
            {"bz2", "application/x-bzip2"},
            {"xz", "application/x-xz"},
            {"cab", "application/vnd.ms-cab-compressed"},
            {"ttf", "font/ttf"},
            {"otf", "font/otf"},
            {"woff", "font/woff"},
            {"woff2", "font/woff2"},
            {"java", "text/x-java-source"},
            {"py", "text/x-python"},
            {"c", "text/x-c"},
            {"cpp", "text/x-c++"},
            {"cc", "text/x-c++"},
            {"h", "text/x-c++hdr"},
            {"hpp", "text/x-c++hdr"},
            {"cs", "text/x-csharp"},
            {"php", "application/x-php"},
            {"rb", "text/x-ruby"},
            {"go", "text/x-go"},
            {"dart", "text/x-dart"},
            {"swift", "text/x-swift"},
            {"kt", "text/x-kotlin"},
            {"kts", "text/x-kotlin"},
            {"sql", "application/sql"},
            {"yaml", "text/yaml"},
            {"yml", "text/yaml"},
            {"toml", "application/toml"},
            {"ts", "application/typescript"},
            {"jsx", "text/jsx"},
            {"tsx", "text/tsx"},
            {"sh", "application/x-sh"},
            {"bat", "application/x-msdownload"},
            {"cmd", "application/x-msdownload"},
            {"ps1", "application/x-powershell"},
            {"db", "application/x-sqlite3"},
            {"sqlite", "application/x-sqlite3"},
            {"sqlite3", "application/x-sqlite3"},
            {"mdb", "application/x-msaccess"},
            {"epub", "application/epub+zip"},
            {"mobi", "application/x-mobipocket-ebook"},
            {"azw", "application/vnd.amazon.ebook"},
            {"azw3", "application/vnd.amazon.ebook"},
            {"psd", "image/vnd.adobe.photoshop"},
            {"ai", "application/postscript"},
            {"eps", "application/postscript"},
            {"sketch", "application/octet-stream"},
            {"fbx", "application/octet-stream"},
            {"reality", "application/octet-stream"},
            {"ipa", "application/octet-stream"},
            {"msu", "application/octet-stream"},
            {"fig", "application/x-figma"},
            {"xd", "application/vnd.adobe.xd"},
            {"obj", "model/obj"},
            {"stl", "model/stl"},
            {"glb", "model/gltf+json"},
            {"gltf", "model/gltf+json"},
            {"dae", "model/vnd.collada+xml"},
            {"dwg", "image/vnd.dwg"},
            {"dxf", "image/vnd.dxf"},
            {"usdz", "model/vnd.usdz+zip"},
            {"ofx", "application/x-ofx"},
            {"qfx", "application/vnd.intu.qfx"},
            {"kml", "application/vnd.google-earth.kml+xml"},
            {"kmz", "application/vnd.google-earth.kmz"},
            {"gpx", "application/gpx+xml"},
            {"geojson", "application/geo+json"},
            {"swf", "application/x-shockwave-flash"},
            {"rtf", "application/rtf"},
            {"eot", "application/vnd.ms-fontobject"},
            {"apk", "application/vnd.android.package-archive"},
            {"exe", "application/vnd.microsoft.portable-executable"},
            {"msi", "application/x-msi"},
            {"dmg", "application/x-apple-diskimage"},
            {"iso", "application/x-iso9660-image"},
            {"jar", "application/java-archive"},
            {"deb", "application/vnd.debian.binary-package"},
            {"rpm", "application/x-rpm"},
        };
        // QHash::insert replaces an existing value, so if a key were repeated, its last row would
        // win.
        QHash<QString, QString> map;
        for (const auto &pair : pairs)
            map.insert(QString::fromLatin1(pair[0]), QString::fromLatin1(pair[1]));
        return map;
    }();
    return types;
}

// True when the name's extension equals one of the literals; the literals must be lower case
// because the extension is lowered before comparing.
bool hasExtensionIn(const QString &fileName, std::initializer_list<const char *> extensions)
{
    const QString extension = FileTools::extensionOf(fileName);
    // A linear scan, run over the handful of literals that isImage and isVideo pass.
    for (const char *candidate : extensions) {
        if (extension == QLatin1String(candidate))
            return true;
    }
    return false;
}

} // namespace

QString FileTools::extensionOf(const QString &fileName)
{
    // lastIndexOf means only the final suffix counts: "archive.tar.gz" yields "gz" and ".bashrc"
    // yields "bashrc".
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // With no dot the whole name is the extension, so a file named "PDF" gets application/pdf; a
    // trailing dot, as in "notes.", gives an empty extension.
    return (dot < 0 ? fileName : fileName.mid(dot + 1)).toLower();
}

QString FileTools::getContentType(const QString &fileName)
{
    // An unknown or empty extension returns application/octet-stream, the default passed to value.
    return contentTypes().value(extensionOf(fileName), QStringLiteral("application/octet-stream"));
}

bool FileTools::isImage(const QString &fileName)
{
    // These lists are separate from the type table: "ico", "psd" and "dwg" have image/ types
    // there, yet isImage is false for them.
    return hasExtensionIn(fileName, {"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "tiff", "tif"});
}

bool FileTools::isVideo(const QString &fileName)
{
    // In the same way, "m4v", "mpg" and "mpeg" have video/ types in the table but are not counted
    // as videos here.
    return hasExtensionIn(fileName, {"mp4", "webm", "avi", "mov", "mkv", "flv", "3gp", "wmv"});
}
