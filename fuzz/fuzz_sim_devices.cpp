// The simulator's device lists (the device file and the "add" command): any text is refused
// with a reason or read into devices whose advertisements can be written. A repeated key must be
// refused before Qt's JSON parser sees it (which leaks on one): the leak checker watches that.
#include "DeviceDescription.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApp();
    const QByteArray json(reinterpret_cast<const char*>(data), int(size));
    QList<sim::DeviceDescription> devices;
    QString error;
    if (!sim::parseDeviceFile(json, &devices, &error)) {
        if (error.isEmpty())
            fuzz::failProperty("a device list refused without a reason", QString::fromUtf8(json));
        return 0;
    }
    // A second list beside the first: the clash checks against devices already present.
    QList<sim::DeviceDescription> more;
    sim::parseDeviceJson(json, devices, &more, &error);
    for (const sim::DeviceDescription& d : devices) {
        d.toJson();
        d.deviceIdText();
        for (const sim::ServiceDescription& s : d.services) {
            for (const QByteArray& t : s.txt)
                if (t.size() > 255)
                    fuzz::failProperty("a TXT string the record cannot carry", d.name);
            sim::encodeTxt(s.txt);
            s.instanceName(d.name);
        }
    }
    return 0;
}
