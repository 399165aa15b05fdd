#include "platform/write_behind.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#if defined(Q_OS_LINUX)
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>
#endif

namespace {

constexpr qint64 MiB = 1024 * 1024;

#if defined(Q_OS_LINUX)
// Pages of the file's first `length` bytes that are in the page cache, or -1 when unknown.
qint64 residentPages(QFile &file, qint64 length)
{
    void *map = mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, file.handle(), 0);
    if (map == MAP_FAILED)
        return -1;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> pages(size_t((length + page - 1) / page));
    const bool known = mincore(map, size_t(length), pages.data()) == 0;
    munmap(map, size_t(length));
    if (!known)
        return -1;
    qint64 resident = 0;
    for (unsigned char state : pages)
        resident += state & 1;
    return resident;
}
#endif

// Chunks written out of order through a small window land intact, and the ones that fell
// behind the window have left the page cache.
TEST(WriteBehind, KeepsTheFileIntactAndDropsSettledRangesFromTheCache)
{
    QTemporaryDir directory;
    QFile file(directory.filePath(QStringLiteral("received.bin")));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.resize(8 * MiB));
    QByteArray expected(8 * MiB, Qt::Uninitialized);
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32 *>(expected.data()), expected.size() / 4);

    WriteBehind writeBehind(2 * MiB);
    for (qint64 index : {0, 2, 1, 3, 4, 6, 5, 7}) {
        const qint64 offset = index * MiB;
        ASSERT_TRUE(file.seek(offset));
        ASSERT_EQ(file.write(expected.constData() + offset, MiB), MiB);
        ASSERT_TRUE(file.flush());
        writeBehind.written(file.handle(), offset, MiB);
    }

#if defined(Q_OS_LINUX)
    struct statfs system {};
    constexpr long tmpfsMagic = 0x01021994; // its pages are the storage and never leave
    if (fstatfs(file.handle(), &system) == 0 && system.f_type != tmpfsMagic) {
        EXPECT_EQ(residentPages(file, 4 * MiB), 0) << "the first four chunks settled long ago";
    }
#endif
    ASSERT_TRUE(file.seek(0));
    EXPECT_TRUE(file.readAll() == expected);
}

} // namespace
