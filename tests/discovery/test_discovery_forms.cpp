// Value forms of Dante advertisements (TXT record values) and their text forms in the device tree.
#include "DanteTextForms.h"
#include "dante/db_browse_txt.h"

#include <QtTest>

#include <cstring>

// Table-driven tests for the TXT value parsers and the DanteTextForms text helpers. Each parser
// test first fills its output with a known value and then checks the return code. Most of them
// also check that a failure leaves that output as it was. idOf and bytesOf convert between raw
// bytes and the eight-byte id, so rows can state ids as byte strings. Round-trip rows feed parser
// output back through identifierText, and otherTexts checks the device, instance, version and
// vendor texts directly.
Q_DECLARE_METATYPE(db_browse_id64_t)

namespace {

db_browse_id64_t idOf(const QByteArray& bytes)
{
    // The id is zeroed first, so inputs shorter than eight bytes come out zero-padded; for
    // example, "Ab" gives A, b and six zero bytes.
    db_browse_id64_t id;
    std::memset(&id, 0, sizeof id);
    // At most eight bytes are copied, so longer inputs are cut rather than overrunning the array.
    std::memcpy(id.data, bytes.constData(), qMin<int>(bytes.size(), 8));
    return id;
}

QByteArray bytesOf(const db_browse_id64_t& id)
{
    // Always exactly eight bytes, zeros included, so comparisons see the whole id.
    return QByteArray(reinterpret_cast<const char*>(id.data), 8);
}

// Sentinel pattern for ids: a failed parse must leave these eight bytes in place, and tests
// compare against it.
const char* const kUntouched = "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE";

} // namespace

class TestDiscoveryForms : public QObject
{
    Q_OBJECT
private slots:
    void version_data();
    void version();
    void id_data();
    void id();
    void deviceId_data();
    void deviceId();
    void viaId_data();
    void viaId();
    void decimal_data();
    void decimal();
    void address_data();
    void address();
    void decimalList_data();
    void decimalList();

    void identifierText_data();
    void identifierText();
    void idRoundTrip_data();
    void idRoundTrip();
    void typeText_data();
    void typeText();
    void otherTexts();
};

void TestDiscoveryForms::version_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");
    QTest::newRow("full") << QByteArray("4.1.0") << 255 << true << "4.1.0";
    QTest::newRow("no patch") << QByteArray("4.1") << 255 << true << "4.1.0";
    QTest::newRow("major only") << QByteArray("4") << 255 << true << "4.0.0";
    QTest::newRow("empty") << QByteArray("") << 255 << true << "0.0.0";
    QTest::newRow("no number first") << QByteArray("x1") << 255 << false << "";
    QTest::newRow("trailing text") << QByteArray("3.2.1-beta") << 255 << true << "3.2.1";
    // The expected fields match cutting each number to 8, 8 and 16 bits: 300-256=44, 257-256=1,
    // 70000-65536=4464.
    QTest::newRow("cut to field widths") << QByteArray("300.257.70000") << 255 << true << "44.1.4464";
    QTest::newRow("big patch") << QByteArray("1.2.65535") << 255 << true << "1.2.65535";
    QTest::newRow("dot first") << QByteArray(".1.2") << 255 << false << "";
    // With a limit of five characters only "1.2.3" is read, so the patch is 3, not 345.
    QTest::newRow("read limit") << QByteArray("1.2.345") << 5 << true << "1.2.3";
}

void TestDiscoveryForms::version()
{
    QFETCH(QByteArray, value);
    QFETCH(int, maxChars);
    QFETCH(bool, valid);
    QFETCH(QString, text);
    // Preset to 9.9.9, so a rejected value can be seen to have left the version untouched.
    db_browse_version_t v = {9, 9, 9};
    aud_error_t r = db_browse_txt_parse_version(value.constData(), value.size(), maxChars, &v);
    QCOMPARE(r, valid ? AUD_SUCCESS : AUD_ERR_INVALIDDATA);
    if (valid)
        QCOMPARE(DanteTextForms::versionText(v), text);
    else
        QCOMPARE(DanteTextForms::versionText(v), QStringLiteral("9.9.9")); // untouched
}

void TestDiscoveryForms::id_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("maker") << QByteArray("Brenmoor") << true << QByteArray("Brenmoor");
    // After an underscore, hex pairs fill bytes from the first one on, either case, and the rest
    // stay zero.
    QTest::newRow("hex 0102") << QByteArray("_0102") << true << QByteArray("\x01\x02\0\0\0\0\0\0", 8);
    QTest::newRow("hex both cases") << QByteArray("_aBcD") << true << QByteArray("\xab\xcd\0\0\0\0\0\0", 8);
    QTest::newRow("hex eight pairs") << QByteArray("_0000000000000002") << true
                                     << QByteArray("\0\0\0\0\0\0\0\x02", 8);
    QTest::newRow("lone underscore") << QByteArray("_") << false << QByteArray();
    QTest::newRow("non-hex pair") << QByteArray("_0g") << false << QByteArray();
    QTest::newRow("odd digits") << QByteArray("_012") << false << QByteArray();
    // Nine pairs would need nine bytes, so they are rejected, as are plain texts longer than eight
    // characters.
    QTest::newRow("nine pairs") << QByteArray("_000000000000000001") << false << QByteArray();
    QTest::newRow("nine characters") << QByteArray("Brenmoor1") << false << QByteArray();
    QTest::newRow("short text") << QByteArray("Ab") << true << QByteArray("Ab\0\0\0\0\0\0", 8);
    QTest::newRow("empty") << QByteArray("") << true << QByteArray(8, '\0');
}

void TestDiscoveryForms::id()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(QByteArray, bytes);
    db_browse_id64_t id = idOf(kUntouched);
    aud_error_t r = db_browse_txt_parse_id(value.constData(), value.size(), &id);
    QCOMPARE(r, valid ? AUD_SUCCESS : AUD_ERR_INVALIDDATA);
    // On failure the id must still hold the sentinel, so the parser writes nothing unless the
    // whole value is valid.
    QCOMPARE(bytesOf(id), valid ? bytes : QByteArray(kUntouched));
}

void TestDiscoveryForms::deviceId_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("lenient");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QByteArray("00112233445566ab") << true << true << "0x00112233445566AB";
    // Lenient mode also accepts a 0x or 0X prefix and leading blanks or tabs, but still needs
    // exactly 16 hex digits with nothing after.
    QTest::newRow("0x") << QByteArray("0x00112233445566AB") << true << true << "0x00112233445566AB";
    QTest::newRow("0X") << QByteArray("0X00112233445566ab") << true << true << "0x00112233445566AB";
    QTest::newRow("leading blanks") << QByteArray("  \t0x0011223344556677") << true << true
                                    << "0x0011223344556677";
    QTest::newRow("15 digits") << QByteArray("001122334455667") << true << false << "";
    QTest::newRow("17 digits") << QByteArray("00112233445566778") << true << false << "";
    QTest::newRow("not hex") << QByteArray("00112233445566zz") << true << false << "";
    QTest::newRow("0x only") << QByteArray("0x") << true << false << "";
    QTest::newRow("trailing blank") << QByteArray("0011223344556677 ") << true << false << "";
    // Strict mode accepts only the bare 16 digits; the prefix and leading blanks are rejected.
    QTest::newRow("strict plain") << QByteArray("0011223344556677") << false << true << "0x0011223344556677";
    QTest::newRow("strict 0x") << QByteArray("0x0011223344556677") << false << false << "";
    QTest::newRow("strict blank") << QByteArray(" 0011223344556677") << false << false << "";
}

void TestDiscoveryForms::deviceId()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, lenient);
    QFETCH(bool, valid);
    QFETCH(QString, text);
    db_browse_id64_t id = idOf(kUntouched);
    aud_error_t r = db_browse_txt_parse_device_id(value.constData(), value.size(), lenient, &id);
    QCOMPARE(r, valid ? AUD_SUCCESS : AUD_ERR_INVALIDDATA);
    if (valid)
        QCOMPARE(DanteTextForms::deviceIdText(id), text);
    else
        QCOMPARE(bytesOf(id), QByteArray(kUntouched));
}

void TestDiscoveryForms::viaId_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");
    // Exactly eight hex digits fill the first four bytes, and the last four stay zero; seven or
    // sixteen digits are rejected.
    QTest::newRow("eight hex") << QByteArray("a1B2c3D4") << true << "0xA1B2C3D400000000";
    QTest::newRow("seven") << QByteArray("a1B2c3D") << false << "";
    QTest::newRow("sixteen") << QByteArray("0011223344556677") << false << "";
    QTest::newRow("not hex") << QByteArray("a1B2c3Dx") << false << "";
}

void TestDiscoveryForms::viaId()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(QString, text);
    db_browse_id64_t id = idOf(kUntouched);
    QCOMPARE(db_browse_txt_parse_via_id(value.constData(), value.size(), &id),
             valid ? AUD_SUCCESS : AUD_ERR_INVALIDDATA);
    if (valid)
        QCOMPARE(DanteTextForms::deviceIdText(id), text);
}

void TestDiscoveryForms::decimal_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<uint>("max");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<uint>("number");
    QTest::newRow("process 0") << QByteArray("0") << 65535u << true << 0u;
    QTest::newRow("process 1") << QByteArray("1") << 65535u << true << 1u;
    QTest::newRow("process max") << QByteArray("65535") << 65535u << true << 65535u;
    // The maximum is inclusive: 65535 passes and 65536 fails. A number far beyond 32 bits must
    // fail too, rather than wrap.
    QTest::newRow("process over") << QByteArray("65536") << 65535u << false << 0u;
    QTest::newRow("process huge") << QByteArray("99999999999999999999") << 65535u << false << 0u;
    QTest::newRow("empty") << QByteArray("") << 65535u << false << 0u;
    QTest::newRow("sign") << QByteArray("-1") << 65535u << false << 0u;
    QTest::newRow("letters after") << QByteArray("12a") << 65535u << false << 0u;
    // No sign, blank or trailing letter is allowed, and an empty value is not zero but invalid.
    QTest::newRow("blank") << QByteArray(" 12") << 65535u << false << 0u;
}

void TestDiscoveryForms::decimal()
{
    QFETCH(QByteArray, value);
    QFETCH(uint, max);
    QFETCH(bool, valid);
    QFETCH(uint, number);
    // Preset to 777, so an unchanged value shows a failed parse wrote nothing.
    uint32_t n = 777;
    QCOMPARE(db_browse_txt_parse_decimal(value.constData(), value.size(), max, &n),
             valid ? AUD_SUCCESS : AUD_ERR_INVALIDDATA);
    QCOMPARE(n, valid ? number : 777u);
}

void TestDiscoveryForms::address_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");
    QTest::newRow("vba") << QByteArray("239.254.3.4") << true << "239.254.3.4";
    // The text form gives the parts in the order they were written.
    QTest::newRow("order kept") << QByteArray("1.2.3.4") << true << "1.2.3.4";
    QTest::newRow("zero") << QByteArray("0.0.0.0") << true << "0.0.0.0";
    QTest::newRow("max") << QByteArray("255.255.255.255") << true << "255.255.255.255";
    QTest::newRow("part over 255") << QByteArray("256.1.1.1") << false << "";
    QTest::newRow("three parts") << QByteArray("1.2.3") << false << "";
    QTest::newRow("five parts") << QByteArray("1.2.3.4.5") << false << "";
    QTest::newRow("empty part") << QByteArray("1..3.4") << false << "";
    QTest::newRow("trailing dot") << QByteArray("1.2.3.4.") << false << "";
    QTest::newRow("letters") << QByteArray("a.b.c.d") << false << "";
    QTest::newRow("empty") << QByteArray("") << false << "";
}

void TestDiscoveryForms::address()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(QString, text);
    // All four bytes are 1, so a rejected value must still print as 1.1.1.1.
    uint32_t a = 0x01010101;
    QCOMPARE(db_browse_txt_parse_address(value.constData(), value.size(), &a),
             valid ? AUD_SUCCESS : AUD_ERR_INVALIDDATA);
    QCOMPARE(DanteTextForms::addressText(a), valid ? text : QStringLiteral("1.1.1.1"));
}

void TestDiscoveryForms::decimalList_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("one") << QByteArray("24") << true;
    QTest::newRow("three") << QByteArray("16 24 32") << true;
    // Numbers must be split by exactly one blank, with none leading or trailing.
    QTest::newRow("double blank") << QByteArray("16  24") << false;
    QTest::newRow("trailing blank") << QByteArray("16 ") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("letter") << QByteArray("16 x") << false;
}

void TestDiscoveryForms::decimalList()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QCOMPARE(db_browse_txt_parse_decimal_list(value.constData(), value.size()),
             valid ? AUD_SUCCESS : AUD_ERR_INVALIDDATA);
}

void TestDiscoveryForms::identifierText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // Rows expect that an id which is a short word of letters, digits, '-' and '_' followed only
    // by zeros prints as that text. Any other id prints as "_" plus lower-case hex up to its last
    // nonzero byte. All zeros gives "_00".
    QTest::newRow("all zero") << QByteArray(8, '\0') << "_00";
    QTest::newRow("maker") << QByteArray("Brenmoor") << "Brenmoor";
    QTest::newRow("box model") << QByteArray("\0\0\0\0\0\0\0\x02", 8) << "_0000000000000002";
    QTest::newRow("amp model") << QByteArray("\0\0\0\0\0\0\0\x01", 8) << "_0000000000000001";
    QTest::newRow("short word") << QByteArray("a-b_C9\0\0", 8) << "a-b_C9";
    QTest::newRow("0102") << QByteArray("\x01\x02\0\0\0\0\0\0", 8) << "_0102";
    // A blank, a dot, a byte above 0x7f or a zero before later bytes makes the word form fail, so
    // hex is used.
    QTest::newRow("blank inside") << QByteArray("Bren moo") << "_4272656e206d6f6f";
    QTest::newRow("dot inside") << QByteArray("a.b\0\0\0\0\0", 8) << "_612e62";
    QTest::newRow("high byte") << QByteArray("ab\xe9\0\0\0\0\0", 8) << "_6162e9";
    QTest::newRow("zero inside") << QByteArray("AB\0C\0\0\0\0", 8) << "_41420043";
    // A leading underscore would read back as hex, so such an id is itself printed in hex; an
    // underscore later is kept as text.
    QTest::newRow("underscore first") << QByteArray("_abc\0\0\0\0", 8) << "_5f616263";
    QTest::newRow("underscore later") << QByteArray("ab_c\0\0\0\0", 8) << "ab_c";
}

void TestDiscoveryForms::identifierText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(DanteTextForms::identifierText(idOf(bytes)), text);
}

void TestDiscoveryForms::idRoundTrip_data()
{
    // Texts the network writes come back unchanged through parse and text form.
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("maker") << QByteArray("Brenmoor");
    QTest::newRow("model 2") << QByteArray("_0000000000000002");
    QTest::newRow("0102") << QByteArray("_0102");
    QTest::newRow("word") << QByteArray("Acme-1");
}

void TestDiscoveryForms::idRoundTrip()
{
    QFETCH(QByteArray, value);
    db_browse_id64_t id;
    QCOMPARE(db_browse_txt_parse_id(value.constData(), value.size(), &id), AUD_SUCCESS);
    // Each value must come back byte for byte; for example, "_0102" parses to 01 02 and six zeros,
    // which prints again as "_0102".
    QCOMPARE(DanteTextForms::identifierText(id), QString::fromLatin1(value));
}

void TestDiscoveryForms::typeText_data()
{
    QTest::addColumn<uint>("types");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << 0u << "";
    QTest::newRow("conmon") << 4u << "CONMON";
    // The expected texts treat each bit as one type, joined by '|' from the lowest bit: 5 = 1+4
    // gives MEDIA|CONMON, and 24 = 8+16 gives SAFE_MODE|UPGRADE_MODE.
    QTest::newRow("media and conmon") << 5u << "MEDIA|CONMON";
    QTest::newRow("all") << 63u << "MEDIA|CHANNEL|CONMON|SAFE_MODE|UPGRADE_MODE|VIA";
    QTest::newRow("modes") << 24u << "SAFE_MODE|UPGRADE_MODE";
}

void TestDiscoveryForms::typeText()
{
    QFETCH(uint, types);
    QFETCH(QString, text);
    QCOMPARE(DanteTextForms::typeText(types), text);
}

void TestDiscoveryForms::otherTexts()
{
    db_browse_instance_id_t instance;
    std::memset(&instance, 0, sizeof instance);
    const uint8_t device[8] = {0x00, 0x1d, 0xc1, 0x02, 0x03, 0x04, 0x05, 0xab};
    std::memcpy(instance.device_id.data, device, 8);
    instance.process_id = 1;
    QCOMPARE(DanteTextForms::deviceIdText(instance.device_id), QStringLiteral("0x001DC102030405AB"));
    // The instance text is the device id text, a slash, and the process id in decimal.
    QCOMPARE(DanteTextForms::instanceIdText(instance), QStringLiteral("0x001DC102030405AB/1"));
    instance.process_id = 65535;
    QVERIFY(DanteTextForms::instanceIdText(instance).endsWith(QLatin1String("/65535")));

    db_browse_version_t v = {4, 1, 0};
    QCOMPARE(DanteTextForms::versionText(v), QStringLiteral("4.1.0"));
    v = {255, 255, 65535};
    QCOMPARE(DanteTextForms::versionText(v), QStringLiteral("255.255.65535"));

    QCOMPARE(DanteTextForms::vendorIdText(idOf("Brenmoor")), QStringLiteral("Brenmoor"));
    // The vendor text stops at the first zero byte, so "ab\0cd" prints as "ab".
    QCOMPARE(DanteTextForms::vendorIdText(idOf(QByteArray("ab\0cd", 5))), QStringLiteral("ab"));
}

QTEST_APPLESS_MAIN(TestDiscoveryForms)
#include "test_discovery_forms.moc"
