// The device file of the discovery scale test and the device tree it describes (the file spells
// out every value the tree shows; tests/discovery/make-scale-devices.py writes it).
#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <algorithm>

namespace scale
{

inline QJsonArray readDevices(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonArray();
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QStringLiteral("devices"))
        .toArray();
}

// The type text of the kinds the device files use, spelled out here rather than taken from the
// code under test.
inline QString typeText(bool media, bool conmon)
{
    return media && conmon ? QStringLiteral("MEDIA|CONMON")
           : media         ? QStringLiteral("MEDIA")
                           : QStringLiteral("CONMON");
}

// The tree the device file describes (the file spells out every value the tree shows).
inline QMap<QString, QString> expectedTree(const QJsonArray& devices)
{
    QList<QJsonObject> list;
    for (const QJsonValue& v : devices)
        list << v.toObject();
    std::sort(list.begin(), list.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value("name").toString().toLower() < b.value("name").toString().toLower();
    });
    QMap<QString, QString> t;
    t.insert(QStringLiteral("Device/#Num"), QString::number(list.size()));
    for (int i = 0; i < list.size(); ++i) {
        const QJsonObject& d = list[i];
        const QString p = QStringLiteral("Device/%1/").arg(i);
        QStringList services;
        for (const QJsonValue& s : d.value("services").toArray())
            services << s.toString();
        const bool media = services.contains("arc"), conmon = services.contains("cmc");
        const uint types = (media ? 1u : 0u) | (conmon ? 4u : 0u);
        t.insert(p + "Name", d.value("name").toString());
        t.insert(p + "DefaultName", d.value("host").toString().left(31));
        t.insert(p + "RawType", QString::number(types));
        t.insert(p + "Type", typeText(media, conmon));
        t.insert(p + "Interface/#Num", "1");
        t.insert(p + "Interface/0", typeText(media, conmon));
        if (media) {
            t.insert(p + "Media/RouterVersion", d.value("router_vers").toString());
            t.insert(p + "Media/ArcpVersion", d.value("arcp_vers").toString());
            t.insert(p + "Media/ArcpMinVersion", d.value("arcp_min").toString());
            t.insert(p + "Media/RouterInfo", d.value("router_info").toString());
        }
        if (conmon) {
            const QString id = "0x" + d.value("device_id").toString().toUpper();
            t.insert(p + "ConMon/InstanceID",
                     id + "/" + QString::number(d.value("process").toInt()));
            t.insert(p + "ConMon/DeviceID", id);
            t.insert(p + "ConMon/VendorID", d.value("vendor").toString());
            if (d.contains("vba"))
                t.insert(p + "ConMon/VendorBroadcastAddress", d.value("vba").toString());
        }
        t.insert(p + "ManufacturerID", d.value("manufacturer").toString());
        t.insert(p + "ModelID", d.value("model").toString());
    }
    return t;
}

} // namespace scale
