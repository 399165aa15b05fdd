/*
 * Finds the addresses on the interface that carries the default route. On Windows it runs a
 * PowerShell script; on Linux it parses the kernel route table and matches the winning interface
 * name against the interface list. A failure at any step yields an empty list.
 */
#include "platform/default_route.h"

#include "platform/network_interfaces.h"
#include "platform/process_runner.h"

#include <QFile>
#include <limits>

const QString PowerShellDefaultRoute::script = QString::fromUtf8(
    "$defaultRoute = Get-NetRoute -DestinationPrefix '0.0.0.0/0' |\n"
    "Where-Object { $_.NextHop -ne '0.0.0.0' } |\n"
    "Sort-Object -Property RouteMetric |\n"
    "Select-Object -First 1\n"
    "if ($defaultRoute) {\n"
    "Get-NetIPAddress -InterfaceIndex $defaultRoute.InterfaceIndex -AddressFamily IPv4 |\n"
    "Select-Object -ExpandProperty IPAddress\n"
    "}");

namespace {

QStringList nonEmptyLines(const QByteArray &output)
{
    QStringList lines;
    for (const QString &line : QString::fromUtf8(output).trimmed().split(QLatin1Char('\n'))) {
        // Trimming each line also drops the carriage return of Windows line endings.
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    return lines;
}

QStringList powerShellArguments()
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-Command"), PowerShellDefaultRoute::script};
}

} // namespace

QCoro::Task<QStringList> PowerShellDefaultRoute::defaultRouteAddresses()
{
    // Built outside the co_await: g++ 12 rejects string literals in a coroutine's braced list.
    const QStringList arguments = powerShellArguments();
    // Waits up to 10 s to start and up to 10 s to finish. A timeout or crash leaves exitCode
    // non-zero, so either also gives an empty list.
    const ProcessResult result = co_await m_runner.run(QString::fromLatin1("powershell"), arguments, 10000);
    if (!result.started || result.exitCode != 0)
        co_return QStringList();
    co_return nonEmptyLines(result.output);
}

QString ProcRouteDefaultRoute::defaultRouteInterface(const QByteArray &routeTable)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    QString best;
    qint64 bestMetric = std::numeric_limits<qint64>::max();
    const QList<QByteArray> lines = routeTable.split('\n');
    // Starts at 1 to skip the header row.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> columns = lines[i].simplified().split(' ');
        if (columns.size() < 8)
            continue;
        bool metricOk = false;
        const qint64 metric = columns[6].toLongLong(&metricOk);
        // Values are hex, so an all-zero destination and mask mark the default route. Example:
        // eth0 at metric 100 and wlan0 at 600 gives eth0; on a tie the earlier row is kept because
        // the comparison is strict.
        const bool isDefault = columns[1] == "00000000" && columns[7] == "00000000";
        const bool hasGateway = columns[2] != "00000000";
        if (isDefault && hasGateway && metricOk && metric < bestMetric) {
            best = QString::fromUtf8(columns[0]);
            bestMetric = metric;
        }
    }
    return best;
}

QCoro::Task<QStringList> ProcRouteDefaultRoute::defaultRouteAddresses()
{
    QFile file(m_routeTablePath);
    if (!file.open(QIODevice::ReadOnly))
        co_return QStringList();
    const QString name = defaultRouteInterface(file.readAll());
    if (name.isEmpty())
        co_return QStringList();
    for (const InterfaceAddresses &interface : m_interfaces.interfaces()) {
        if (interface.name == name)
            co_return interface.addresses;
    }
    co_return QStringList();
}
