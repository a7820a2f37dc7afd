// korvelctl on the simulated demo network: commands with their output and exit codes.
#include "CtlRunner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

namespace
{

// Without --all, only the vendor's own four devices are listed, sorted by name with padded
// columns.
const char kList[] = "NAME         TYPE          IPV4        MODEL              MANUFACTURER\n"
                     "Power-Amp-1  Dante AMP     127.0.0.13  _0000000000000001  Brenmoor\n"
                     "Stage-Box-A  Dante Box     127.0.0.11  _0000000000000002  Brenmoor\n"
                     "Stage-Box-B  Dante Box     127.0.0.12  _0000000000000002  Brenmoor\n"
                     "Wall-Panel   Dante Device  127.0.0.14  _0000000000000005  Brenmoor\n";

// The channel table that show prints for Stage-Box-A, with each name in quotes.
const char kShowA[] = "Stage-Box-A (127.0.0.11)\n"
                      "CH  NAME       GAIN   PHANTOM  MUTE\n"
                      "1   \"Vocal 1\"  12 dB  on       off\n"
                      "2   \"Vocal 2\"  12 dB  on       off\n"
                      "3   \"Guitar\"   6 dB   off      off\n"
                      "4   \"Keys\"     0 dB   off      on\n";

// Every device found, in the order the error lists them for Stage-Box-C.
const char kFoundAll[] =
    "Stage-Box-A, Stage-Box-B, Power-Amp-1, Wall-Panel, FOH-Console, Ceiling-Speaker";

} // namespace

class TestCtlCli : public QObject
{
    Q_OBJECT
  private slots:
    void commands_data();
    void commands();
    void listAllJson();
    void showJson();
    void setChangesOnlyWhatIsGiven();
    void invalidInputSendsNothing();
    void droppedReplies();
    void watchJson();
    void completion_data();
    void completion();
};

// out and err must match exactly. The exit codes seen here are 2 for usage errors, 5 for an
// unknown device, 6 for a device that is not a box and 7 for a value out of range.
void TestCtlCli::commands_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // exact
    QTest::addColumn<QString>("err"); // exact

    QTest::newRow("list") << QStringList{"list"} << 0 << kList << "";
    QTest::newRow("list names") << QStringList{"list", "--names", "--wait", "500"} << 0
                                << "Power-Amp-1\nStage-Box-A\nStage-Box-B\nWall-Panel\n"
                                << "";
    QTest::newRow("show") << QStringList{"box", "Stage-Box-A", "show"} << 0 << kShowA << "";
    // Device names are matched without case.
    QTest::newRow("show, name in other case")
        << QStringList{"box", "stage-box-a", "show"} << 0 << kShowA << "";
    QTest::newRow("unknown device")
        << QStringList{"box", "Stage-Box-C", "show"} << 5 << ""
        << QStringLiteral("korvelctl: no device named \"Stage-Box-C\"; found: %1\n").arg(kFoundAll);
    QTest::newRow("close match first") << QStringList{"box", "Foh-Consol", "show"} << 5 << ""
                                       << "korvelctl: no device named \"Foh-Consol\"; found: "
                                          "FOH-Console, Wall-Panel, Power-Amp-1, "
                                          "Stage-Box-A, Stage-Box-B, Ceiling-Speaker\n";
    QTest::newRow("amp as box") << QStringList{"box", "Power-Amp-1", "show"} << 6 << ""
                                << "korvelctl: Power-Amp-1 is not a box (it is a Dante AMP of "
                                   "Brenmoor, model _0000000000000001)\n";
    // The model is the box model, but the maker is different, so the device is still not a box.
    QTest::newRow("other maker's model 2")
        << QStringList{"box", "Ceiling-Speaker", "set", "1", "--mute", "on"} << 6 << ""
        << "korvelctl: Ceiling-Speaker is not a box (it is a Dante Device of _0a1b2c, model "
           "_0000000000000002)\n";
    QTest::newRow("channel 5") << QStringList{"box", "Stage-Box-A", "set", "5", "--gain", "6"} << 7
                               << ""
                               << "korvelctl: channel 5 is out of range (1 to 4)\n";
    QTest::newRow("channel 0") << QStringList{"box", "Stage-Box-A", "set", "0", "--mute", "on"} << 7
                               << ""
                               << "korvelctl: channel 0 is out of range (1 to 4)\n";
    QTest::newRow("gain 7") << QStringList{"box", "Stage-Box-A", "set", "1", "--gain", "7"} << 7
                            << ""
                            << "korvelctl: gain 7 dB is out of range (0, 6, 12 or 18)\n";
    QTest::newRow("40-byte name")
        << QStringList{"box", "Stage-Box-A", "set", "1", "--name", QString(40, QLatin1Char('x'))}
        << 7 << ""
        << QStringLiteral("korvelctl: name \"%1\" is 40 bytes long; the box stores at most 28\n")
               .arg(QString(40, QLatin1Char('x')));
    // Each usage error points to the help for the command that was given.
    QTest::newRow("no command") << QStringList{} << 2 << ""
                                << "korvelctl: no command given (see 'korvelctl --help')\n";
    QTest::newRow("unknown command") << QStringList{"reboot"} << 2 << ""
                                     << "korvelctl: no command 'reboot' (see 'korvelctl --help')\n";
    QTest::newRow("unknown option")
        << QStringList{"list", "--colour"} << 2 << ""
        << "korvelctl: unknown argument '--colour' (see 'korvelctl list --help')\n";
    QTest::newRow("nothing to set") << QStringList{"box", "Stage-Box-A", "set", "2"} << 2 << ""
                                    << "korvelctl: nothing to set (give --name, --gain, --phantom "
                                       "or --mute) (see 'korvelctl box --help')\n";
    QTest::newRow("phantom maybe")
        << QStringList{"box", "Stage-Box-A", "set", "2", "--phantom", "maybe"} << 2 << ""
        << "korvelctl: --phantom takes on or off, not 'maybe' (see 'korvelctl box --help')\n";
    QTest::newRow("channel not a number")
        << QStringList{"box", "Stage-Box-A", "set", "two", "--mute", "on"} << 2 << ""
        << "korvelctl: channel 'two' is not a number (see 'korvelctl box --help')\n";
    QTest::newRow("wait not a number") << QStringList{"list", "--wait", "soon"} << 2 << ""
                                       << "korvelctl: --wait takes milliseconds (0 to 3600000), "
                                          "not 'soon' (see 'korvelctl list --help')\n";
    QTest::newRow("apply without boxes")
        << QStringList{"preset", "apply", "x.json"} << 2 << ""
        << "korvelctl: preset apply needs box names or --all-boxes (not both) (see 'korvelctl "
           "preset --help')\n";
}

void TestCtlCli::commands()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const CtlResult r = korvelctl(args);
    QVERIFY(!r.crashed);
    // err is compared first, so a failing row shows the tool's own error message.
    QCOMPARE(r.err, err);
    QCOMPARE(r.out, out);
    QCOMPARE(r.exitCode, exitCode);
}

void TestCtlCli::listAllJson()
{
    const CtlResult r = korvelctl({"list", "--all", "--json"});
    QCOMPARE(r.exitCode, 0);
    QJsonParseError e;
    const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &e);
    QVERIFY2(doc.isArray(), qPrintable(e.errorString()));

    // The simulator's own device file is the reference, so the listing is checked against what the
    // network was started with.
    QFile file(qEnvironmentVariable("KORVEL_SOURCE_DIR") +
               QStringLiteral("/sim/devices/default.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray expected =
        QJsonDocument::fromJson(file.readAll()).object().value("devices").toArray();
    const QJsonArray listed = doc.array();
    QCOMPARE(listed.size(), expected.size());
    QStringList names;
    for (const QJsonValue& v : listed)
        names << v.toObject().value("name").toString();
    // With --all, devices from other makers are listed too, still sorted by name.
    QCOMPARE(names, (QStringList{"Ceiling-Speaker", "FOH-Console", "Power-Amp-1", "Stage-Box-A",
                                 "Stage-Box-B", "Wall-Panel"}));
    for (const QJsonValue& e1 : expected) {
        const QJsonObject want = e1.toObject();
        const QString name = want.value("name").toString();
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const QJsonValue& v) {
            return v.toObject().value("name").toString() == name;
        });
        QVERIFY2(it != listed.end(), qPrintable(name));
        const QJsonObject got = it->toObject();
        QCOMPARE(got.value("ipv4").toString(), want.value("address").toString());
        QCOMPARE(got.value("manufacturer").toString(), want.value("manufacturer").toString());
        QCOMPARE(got.value("model").toString(), want.value("model").toString());
        // The listing adds "0x" in front of the id as the file stores it.
        QCOMPARE(got.value("device_id").toString(), "0x" + want.value("device_id").toString());
        QCOMPARE(got.value("host").toString(), want.value("host").toString());
        const bool maker = want.value("manufacturer") == QLatin1String("Brenmoor");
        const QString model = want.value("model").toString();
        // The type depends on maker and model together; any other pair is a plain device.
        const QString type = maker && model == "_0000000000000001"   ? "Dante AMP"
                             : maker && model == "_0000000000000002" ? "Dante Box"
                                                                     : "Dante Device";
        QCOMPARE(got.value("type").toString(), type);
    }
}

void TestCtlCli::showJson()
{
    const CtlResult r = korvelctl({"box", "Stage-Box-A", "show", "--json"});
    QCOMPARE(r.exitCode, 0);
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    QCOMPARE(o.value("name").toString(), QStringLiteral("Stage-Box-A"));
    QCOMPARE(o.value("ipv4").toString(), QStringLiteral("127.0.0.11"));
    const QJsonArray channels = o.value("channels").toArray();
    QCOMPARE(channels.size(), 4);
    QCOMPARE(channels.at(2).toObject(),
             QJsonDocument::fromJson(
                 R"({"channel": 3, "name": "Guitar", "gain": 6, "phantom": false, "mute": false})")
                 .object());
}

// Only the gain and mute given are changed. The output line gives all four fields of the channel
// as it now is.
void TestCtlCli::setChangesOnlyWhatIsGiven()
{
    const QJsonArray before = simShow("Stage-Box-A").value("channels").toArray();
    const CtlResult r =
        korvelctl({"box", "Stage-Box-A", "set", "2", "--gain", "18", "--mute", "on"});
    QCOMPARE(r.err, QString());
    QCOMPARE(
        r.out,
        QStringLiteral(
            "Stage-Box-A CH2: gain 18 dB, phantom on, mute on, name \"Vocal 2\": confirmed\n"));
    QCOMPARE(r.exitCode, 0);

    const QJsonArray after = simShow("Stage-Box-A").value("channels").toArray();
    QCOMPARE(after.size(), 4);
    // simShow reports the simulator's raw view: the second channel appears as "channel": 1, and 18
    // dB appears as "level": 3.
    QCOMPARE(after.at(1).toObject(),
             QJsonDocument::fromJson(
                 R"({"channel": 1, "level": 3, "phantom": true, "mute": true, "name": "Vocal 2"})")
                 .object());
    // The channels that were not named are unchanged.
    for (int c : {0, 2, 3})
        QCOMPARE(after.at(c), before.at(c));

    // A name of exactly the box's 28 bytes is taken whole.
    const QString name28 = QStringLiteral("Twenty-eight bytes of name!!");
    QCOMPARE(name28.toUtf8().size(), 28);
    const CtlResult named =
        korvelctl({"box", "Stage-Box-A", "set", "4", "--name", name28, "--phantom", "on"});
    QCOMPARE(named.exitCode, 0);
    const QJsonObject ch4 = simShow("Stage-Box-A").value("channels").toArray().at(3).toObject();
    QCOMPARE(ch4.value("name").toString(), name28);
    QCOMPARE(ch4.value("phantom").toBool(), true);
    // Keys, on channel 4, was muted in the shown table, and setting the name and phantom left that
    // as it was.
    QCOMPARE(ch4.value("mute").toBool(), true); // as it was
}

void TestCtlCli::invalidInputSendsNothing()
{
    // Counts the frames that the simulated Stage-Box-B has received.
    const int before = simReceived("Stage-Box-B");
    for (const QStringList& args :
         {QStringList{"box", "Stage-Box-B", "set", "5", "--gain", "6"},
          QStringList{"box", "Stage-Box-B", "set", "1", "--gain", "7"},
          QStringList{"box", "Stage-Box-B", "set", "1", "--name", QString(40, 'n')},
          QStringList{"box", "Stage-Box-B", "set", "1", "--mute", "yes"}})
        QVERIFY(korvelctl(args).exitCode != 0);
    // A message the box had been sent would be counted by now: the show below is answered
    // only after every earlier message of this client.
    QCOMPARE(korvelctl({"box", "Stage-Box-B", "show"}).exitCode, 0);
    QCOMPARE(simReceived("Stage-Box-B"), before + 4); // the four ASK_INFO of the show
}

void TestCtlCli::droppedReplies()
{
    bool ok = false;
    // -1 makes Stage-Box-B stop answering, as the time-limit errors below show; 0 restores normal
    // answers at the end.
    simCtl({"drop", "Stage-Box-B", "-1"}, &ok);
    QVERIFY(ok);
    const CtlResult show = korvelctl({"box", "Stage-Box-B", "show", "--timeout", "1500"});
    QCOMPARE(show.err,
             QStringLiteral("korvelctl: Stage-Box-B: failed: no reply within the time limit: "
                            "no answer for CH1, CH2, CH3, CH4 within 1500 ms\n"));
    // Exit code 8 means no reply came in time, for a read and for a write alike.
    QCOMPARE(show.exitCode, 8);
    const CtlResult set =
        korvelctl({"box", "Stage-Box-B", "set", "1", "--mute", "on", "--timeout", "1000"});
    QCOMPARE(set.exitCode, 8);
    QVERIFY(set.err.contains("no reply within the time limit"));

    // On a terminal a wait of more than a second shows a progress line, wiped before the error.
    const CtlResult tty = runProgram(
        "script", {"-qec", korvelctlPath() + " box Stage-Box-B show --timeout 2500", "/dev/null"});
    QCOMPARE(tty.exitCode, 8);
    QVERIFY2(tty.out.contains("\r\033[Kreading...\r\033[Kkorvelctl: Stage-Box-B: failed: no reply"),
             qPrintable(tty.out));
    simCtl({"drop", "Stage-Box-B", "0"}, &ok);
    QVERIFY(ok);
    QCOMPARE(korvelctl({"box", "Stage-Box-B", "show"}).exitCode, 0);
}

void TestCtlCli::watchJson()
{
    QProcess watch;
    watch.start(korvelctlPath(), {"watch", "--json"});
    QVERIFY(watch.waitForStarted());
    QList<QJsonObject> events;
    // partial keeps an unfinished line between reads, so an event split across two reads is parsed
    // only once it is complete.
    QString partial;
    auto readEvents = [&] {
        partial += QString::fromUtf8(watch.readAllStandardOutput());
        int nl;
        while ((nl = partial.indexOf('\n')) >= 0) {
            const QString line = partial.left(nl);
            partial.remove(0, nl + 1);
            QJsonParseError e;
            const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &e);
            QVERIFY2(doc.isObject(), qPrintable(line));
            events.append(doc.object());
        }
    };
    // Each call reads any new output first, so the polling QTRY macros are what drive the reading.
    auto seen = [&](const QString& event, const QString& name) {
        readEvents();
        return std::any_of(events.begin(), events.end(), [&](const QJsonObject& o) {
            return o.value("event") == event && o.value("device").toObject().value("name") == name;
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(seen("added", "Stage-Box-A"), kProcessDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(seen("added", "Wall-Panel"), kProcessDeadlineMs);

    bool ok = false;
    // The simulator is told to add a new box while watch runs, so it must show up as a live event.
    simCtl({"add", R"({"name":"Watch-Box","host":"watch-box","address":"127.0.0.31",)"
                   R"("manufacturer":"Brenmoor","model":"_0000000000000002"})"},
           &ok);
    QVERIFY(ok);
    QTRY_VERIFY_WITH_TIMEOUT(seen("added", "Watch-Box"), kProcessDeadlineMs);
    const auto added = *std::find_if(events.begin(), events.end(), [](const QJsonObject& o) {
        return o.value("event") == "added" &&
               o.value("device").toObject().value("name") == "Watch-Box";
    });
    QCOMPARE(added.value("device").toObject().value("type").toString(),
             QStringLiteral("Dante Box"));
    QCOMPARE(added.value("device").toObject().value("ipv4").toString(),
             QStringLiteral("127.0.0.31"));

    simCtl({"remove", "Watch-Box"}, &ok);
    QVERIFY(ok);
    QTRY_VERIFY_WITH_TIMEOUT(seen("removed", "Watch-Box"), kProcessDeadlineMs);
    // Other makers' devices are not reported without --all.
    QVERIFY(!seen("added", "FOH-Console"));

    watch.terminate(); // SIGTERM ends it cleanly
    // After SIGTERM the tool must exit normally with code 0 and nothing on stderr.
    QVERIFY(watch.waitForFinished(kProcessDeadlineMs));
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch.exitCode(), 0);
    QCOMPARE(watch.readAllStandardError(), QByteArray());
}

void TestCtlCli::completion_data()
{
    // words is the expected completion list, joined by single spaces.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("words");
    QTest::newRow("commands") << "korvelctl "
                              << "list watch box preset help --help --version";
    QTest::newRow("device names") << "korvelctl box Stage"
                                  << "Stage-Box-A Stage-Box-B";
    QTest::newRow("box actions") << "korvelctl box Stage-Box-A s"
                                 << "show set";
    QTest::newRow("channels") << "korvelctl box Stage-Box-A set "
                              << "1 2 3 4";
    QTest::newRow("gains") << "korvelctl box Stage-Box-A set 2 --gain "
                           << "0 6 12 18";
    QTest::newRow("apply names") << "korvelctl preset apply rack.json P"
                                 << "Power-Amp-1";
    QTest::newRow("apply options") << "korvelctl preset apply rack.json --a"
                                   << "--all-boxes";
}

void TestCtlCli::completion()
{
    QFETCH(QString, line);
    QFETCH(QString, words);
    // The script sources the completion file, splits the line into COMP_WORDS, adds an empty word
    // when the line ends in a space so that a new word is being completed, points COMP_CWORD at
    // the last word, calls _korvelctl and prints COMPREPLY.
    const QString script = QStringLiteral(
        "source \"$1\"; read -ra COMP_WORDS <<<\"$2\"; [[ $2 == *' ' ]] && COMP_WORDS+=('');"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _korvelctl; echo \"${COMPREPLY[*]}\"");
    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The built tool's folder goes first in PATH, so the tool's bare name resolves to the binary
    // under test.
    env.insert("PATH", QFileInfo(korvelctlPath()).absolutePath() + ':' + env.value("PATH"));
    bash.setProcessEnvironment(env);
    // After -c, "bash" becomes $0, so the completion file is $1 and the line is $2.
    bash.start("bash",
               {"-c", script, "bash",
                qEnvironmentVariable("KORVEL_SOURCE_DIR") + "/ctl/korvelctl.bash-completion",
                line});
    QVERIFY(bash.waitForFinished(kProcessDeadlineMs));
    // Any error from bash or from the completion script fails the row.
    QCOMPARE(bash.readAllStandardError(), QByteArray());
    QCOMPARE(QString::fromUtf8(bash.readAllStandardOutput()).trimmed(), words);
}

QTEST_GUILESS_MAIN(TestCtlCli)
#include "test_ctl_cli.moc"
