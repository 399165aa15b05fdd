/*
 * Checks FileTools' extension-based lookups: MIME content types, with application/octet-stream for
 * anything unmapped, and the image and video classifications. Matching is case-insensitive and
 * looks only at the last extension.
 */
#include "utils/file_tools.h"

#include <gtest/gtest.h>

namespace {

TEST(FileToolsTest, contentTypesByExtension)
{
    // "archive.tar.gz" maps by its last extension alone. Names with no extension, a trailing dot,
    // or an unmapped extension such as mjs or sketch fall back to octet-stream.
    const std::pair<const char *, const char *> cases[] = {
        {"index.html", "text/html"},
        {"APP.JS", "application/javascript"},
        {"notes.text", "text/plain"},
        {"model.glb", "model/gltf+json"},
        {"run.bat", "application/x-msdownload"},
        {"run.cmd", "application/x-msdownload"},
        {"a.h", "text/x-c++hdr"},
        {"a.hpp", "text/x-c++hdr"},
        {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"archive.tar.gz", "application/gzip"},
        {"design.sketch", "application/octet-stream"},
        {"a.rpm", "application/x-rpm"},
        {"README", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"mjs.mjs", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto &[name, type] : cases)
        EXPECT_EQ(FileTools::getContentType(QString::fromLatin1(name)), QString::fromLatin1(type)) << name;
}

TEST(FileToolsTest, imagesAndVideos)
{
    for (const char *name : {"a.jpg", "b.JPEG", "c.svg", "d.tif", "e.webp"}) {
        EXPECT_TRUE(FileTools::isImage(QString::fromLatin1(name))) << name;
        EXPECT_FALSE(FileTools::isVideo(QString::fromLatin1(name))) << name;
    }
    for (const char *name : {"a.mp4", "b.MKV", "c.3gp", "d.wmv"})
        EXPECT_TRUE(FileTools::isVideo(QString::fromLatin1(name))) << name;
    // ico and m4v are in neither list, and "jpg.txt" shows that text before the last dot is
    // ignored.
    for (const char *name : {"a.ico", "b.m4v", "c.pdf", "jpg.txt"}) {
        EXPECT_FALSE(FileTools::isImage(QString::fromLatin1(name))) << name;
        EXPECT_FALSE(FileTools::isVideo(QString::fromLatin1(name))) << name;
    }
}

} // namespace
