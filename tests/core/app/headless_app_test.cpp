// The real application binary, started headless in an isolated home.
#include "headless_app.h"
#include "server_test_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

namespace {

TEST(HeadlessAppTest, listensPrintsTheAddressAndStopsCleanlyOnQuitAndSignals)
{
    // Each way of stopping runs in its own home and on its own port, so one run's leftovers cannot
    // affect the next.
    for (const char *how : {"quit", "SIGTERM", "SIGINT"}) {
        QTemporaryDir home;
        const quint16 port = findFreePort();
        HeadlessApp app(home, port);
        // %1 fills in the chosen port; the host part is any text without a colon.
        const QString line = app.waitForLine(QRegularExpression(QStringLiteral("^Listening on http://[^:]+:%1$").arg(port)));
        ASSERT_FALSE(line.isEmpty()) << how << ": " << app.process.readAllStandardError().toStdString();
        EXPECT_EQ(httpGet(port, "/").status, 200) << how;
        // The web assets are unpacked under the home's tmp folder while the application runs.
        const QString webRoot = home.path() + "/tmp/web_assets";
        EXPECT_TRUE(QFile::exists(webRoot + "/index.html")) << how;

        // Quit is typed on standard input; the two signals go straight to the child process, and
        // every way must still end with a normal exit and code 0.
        if (QByteArray(how) == "quit")
            app.process.write("quit\n");
        else
            ::kill(pid_t(app.process.processId()), QByteArray(how) == "SIGTERM" ? SIGTERM : SIGINT);
        ASSERT_TRUE(app.process.waitForFinished(10000)) << how;
        EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit) << how;
        EXPECT_EQ(app.process.exitCode(), 0) << how;
        EXPECT_FALSE(QDir(webRoot).exists()) << how << ": the web root is deleted at stop";
    }
}

TEST(HeadlessAppTest, aSecondInstanceSaysSoAndLeavesTheFirstAlone)
{
    QTemporaryDir home;
    const quint16 port = findFreePort();
    HeadlessApp first(home, port);
    ASSERT_FALSE(first.waitForLine(QRegularExpression("^Listening on ")).isEmpty());
    // The lock file holds the first instance's start time in milliseconds since the epoch.
    QFile lock(home.path() + "/tmp/tessaly.lock");
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    const QByteArray written = lock.readAll();
    lock.close();
    EXPECT_GT(written.toLongLong(), 1600000000000LL) << "the start time in milliseconds";

    HeadlessApp second(home, port);
    // A second instance on the same home exits by itself with code 0.
    ASSERT_TRUE(second.process.waitForFinished(15000));
    EXPECT_EQ(second.process.exitCode(), 0);
    // It must print its already-running message instead of starting.
    EXPECT_EQ(second.waitForLine(QRegularExpression("已有Tessaly实例在运行"), 1000), "已有Tessaly实例在运行，激活现有窗口")
        << second.transcript().toStdString();

    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    // The lock file is compared byte for byte, so the second instance must not rewrite it.
    EXPECT_EQ(lock.readAll(), written) << "the running instance's lock file is unchanged";
    EXPECT_EQ(first.process.state(), QProcess::Running);
    EXPECT_EQ(httpGet(port, "/").status, 200);
}

} // namespace
