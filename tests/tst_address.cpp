#include "InstrumentAddress.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

// The instrument address rule over its table, tests/address_cases.txt, the
// one the build's check (cmake/InstrumentAddress.cmake) is held to as well.
class TestAddress : public QObject
{
    Q_OBJECT

private slots:
    void rule_data();
    void rule();
};

void TestAddress::rule_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("taken");
    QFile table(QStringLiteral(":/address_cases.txt"));
    QVERIFY(table.open(QIODevice::ReadOnly | QIODevice::Text));
    const QRegularExpression pattern(QStringLiteral("^(ok|no) +([^ ]+)"));
    int cases = 0;
    while (!table.atEnd()) {
        const QString line = QString::fromUtf8(table.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const auto match = pattern.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        QTest::newRow(qPrintable(match.captured(2)))
            << match.captured(2) << (match.captured(1) == QLatin1String("ok"));
        ++cases;
    }
    QVERIFY(cases >= 10);
}

void TestAddress::rule()
{
    QFETCH(QString, address);
    QFETCH(bool, taken);
    const std::optional<QHostAddress> got = parseInstrumentAddress(address);
    QCOMPARE(got.has_value(), taken);
    if (got) // the same address, as it is written back
        QCOMPARE(got->toString(), address);
}

QTEST_APPLESS_MAIN(TestAddress)
#include "tst_address.moc"
