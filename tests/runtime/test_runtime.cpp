/*
 * Checks the runtime layer through Qt Test: error codes and their texts, the mapping from system
 * errno values, a replaceable clock, level-filtered logging, and interface lookup. Each
 * data-driven slot has a matching _data slot that builds a table, and Qt runs the test once per
 * row, fetching the columns with QFETCH. Each environment is made with aud_env_setup and released
 * at the end of its slot, except in the interface test, where the environment belongs to a dapi_t
 * and goes away with dapi_delete.
 */
#include "dante/aud_env.h"
#include "dante/dapi.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>
#include <vector>

class TestRuntime : public QObject
{
    Q_OBJECT

private slots:
    void errorText_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        // Success renders as the bare word. Every other row is the description, a colon, then the
        // hex code and the name in parentheses; the system row has nothing between its two colons.
        QTest::newRow("success") << int(AUD_SUCCESS) << "success";
        QTest::newRow("system") << int(AUD_ERR_SYSTEM) << "System error: : (0x0000)";
        QTest::newRow("connreset") << int(AUD_ERR_CONNRESET) << "connection reset: (0x0018=CONNRESET)";
        QTest::newRow("notrunning") << int(AUD_ERR_NOTRUNNING) << "not running: (0x0030=NOTRUNNING)";
        QTest::newRow("notinitialised")
            << int(AUD_ERR_NOTINITIALISED) << "not initialised: (0x0029=NOTINITIALISED)";
        QTest::newRow("nobufs") << int(AUD_ERR_NOBUFS) << "no buffers: (0x0023=NOBUFS)";
    }

    void errorText()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        char buf[AUD_ERRBUF_LEN];
        // The buffer is sized by AUD_ERRBUF_LEN, and the returned text is read as UTF-8 for the
        // comparison.
        QCOMPARE(QString::fromUtf8(aud_error_message(code, buf)), text);
    }

    void everyCodeHasNameAndDescription()
    {
        // Pinning the count at 49 makes any added or removed code fail here until this test is
        // updated on purpose.
        QCOMPARE(int(AUD_ERR_COUNT), 49);
        for (int c = 0; c < AUD_ERR_COUNT; ++c) {
            // Each code from 0 to 48 needs a real name, and a non-empty description with no
            // upper-case letters; the offending description is printed on failure.
            QVERIFY(std::string(aud_error_get_name(c)) != "UNKNOWN");
            std::string d = aud_error_get_description(c);
            QVERIFY(!d.empty());
            for (char ch : d)
                QVERIFY2(!(ch >= 'A' && ch <= 'Z'), d.c_str());
        }
        // The first value past the range, AUD_ERR_COUNT itself, falls back to the name UNKNOWN.
        QCOMPARE(QString(aud_error_get_name(AUD_ERR_COUNT)), QString("UNKNOWN"));
    }

    void systemErrors_data()
    {
        QTest::addColumn<int>("system");
        QTest::addColumn<int>("code");
        // EWOULDBLOCK and ETIMEDOUT both map to AUD_ERR_TIMEDOUT.
        QTest::newRow("wouldblock") << EWOULDBLOCK << int(AUD_ERR_TIMEDOUT);
        QTest::newRow("timedout") << ETIMEDOUT << int(AUD_ERR_TIMEDOUT);
        QTest::newRow("intr") << EINTR << int(AUD_ERR_INTERRUPTED);
        QTest::newRow("refused") << ECONNREFUSED << int(AUD_ERR_CONNREFUSED);
        QTest::newRow("reset") << ECONNRESET << int(AUD_ERR_CONNRESET);
        QTest::newRow("msgsize") << EMSGSIZE << int(AUD_ERR_MSGSIZE);
        QTest::newRow("notsock") << ENOTSOCK << int(AUD_ERR_NOTSOCK);
        // EDOM has no mapping of its own, so it becomes the generic AUD_ERR_SYSTEM.
        QTest::newRow("unmapped") << EDOM << int(AUD_ERR_SYSTEM);
    }

    void systemErrors()
    {
        QFETCH(int, system);
        QFETCH(int, code);
        QCOMPARE(aud_error_from_system(system), code);
    }

    void replaceableTime()
    {
        aud_env_t* env = nullptr;
        QCOMPARE(aud_env_setup(&env), AUD_SUCCESS);
        aud_utime_t fake{100, 250000};
        aud_env_set_time_source(
            env, [](void* ctx, aud_utime_t* now) { *now = *static_cast<aud_utime_t*>(ctx); }, &fake);
        aud_utime_t now{};
        QCOMPARE(aud_env_get_time(env, &now), AUD_SUCCESS);
        QCOMPARE(now.seconds, qint64(100));
        QCOMPARE(now.microseconds, 250000);
        // Adding 2750 ms to 100 s 250000 µs carries: 250 ms + 2750 ms = 3000 ms, giving 103 s and
        // 0 µs.
        aud_utime_add_ms(&fake, 2750);
        aud_env_get_time(env, &now);
        QCOMPARE(now.seconds, qint64(103));
        QCOMPARE(now.microseconds, 0);
        aud_utime_t earlier{100, 250000};
        // 103.000 s minus 100.250 s is 2.750 s, so the difference is 2750 ms. The compare gives -1
        // when its first argument is the earlier time.
        QCOMPARE(aud_utime_diff_ms(&now, &earlier), qint64(2750));
        QCOMPARE(aud_utime_compare(&earlier, &now), -1);
        aud_env_release(env);
    }

    void loggerFiltersByLevel()
    {
        aud_env_t* env = nullptr;
        QCOMPARE(aud_env_setup(&env), AUD_SUCCESS);
        std::vector<std::string> lines;
        aud_env_set_log_hook(
            env,
            [](void* ctx, aud_log_level_t, const char* line) {
                static_cast<std::vector<std::string>*>(ctx)->push_back(line);
            },
            &lines);
        // With the threshold at NOTICE, the NOTICE line is formatted and passed to the hook, while
        // the INFO line is dropped. The trailing newline stays in the captured text.
        aud_env_set_log_level(env, AUD_LOG_NOTICE);
        aud_log(env, AUD_LOG_NOTICE, "%s: connection handle mismatch, ignoring message!\n", "fn");
        aud_log(env, AUD_LOG_INFO, "%s: not shown\n", "fn");
        QCOMPARE(lines.size(), size_t(1));
        QCOMPARE(QString::fromStdString(lines[0]),
                 QString("fn: connection handle mismatch, ignoring message!\n"));
        aud_env_release(env);
    }

    void interfacesIncludeLoopback()
    {
        dapi_t* dapi = nullptr;
        QCOMPARE(dapi_new(&dapi), AUD_SUCCESS);
        // The environment belongs to dapi, so only dapi_delete frees it here.
        aud_env_t* env = dapi_get_env(dapi);
        QVERIFY(env);
        aud_interface_t lo{};
        QCOMPARE(aud_env_find_loopback_interface(env, &lo), AUD_SUCCESS);
        // The loopback address is compared in network byte order.
        QCOMPARE(lo.address, htonl(INADDR_LOOPBACK));
        QVERIFY(lo.index > 0);
        aud_interface_t same{};
        QCOMPARE(aud_env_find_interface_by_index(env, lo.index, &same), AUD_SUCCESS);
        QCOMPARE(QString(same.name), QString(lo.name));
        // Index 0xFFFFFF is expected to match no interface, so the lookup gives AUD_ERR_NOTFOUND.
        QCOMPARE(aud_env_find_interface_by_index(env, 0xFFFFFF, &same), AUD_ERR_NOTFOUND);
        dapi_delete(dapi);
    }
};

QTEST_APPLESS_MAIN(TestRuntime)
#include "test_runtime.moc"
