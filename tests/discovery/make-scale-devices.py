#!/usr/bin/env python3
"""Writes the device file of the discovery scale test: N devices with every advertised value
spelled out, so the test can tell the whole device tree from the file alone."""
import json
import sys

count = int(sys.argv[1]) if len(sys.argv) > 1 else 200
prefixes = ["Stage-Box", "amp", "Wall-Panel", "foh", "CEILING"]
devices = []
for i in range(count):
    name = "%s-%03d" % (prefixes[i % len(prefixes)], i)
    d = {
        "name": name,
        "host": name.lower(),
        "address": "127.1.%d.%d" % (i // 250, i % 250 + 2),
        "device_id": "001DC1FFFE%06X" % (0x100000 + i),
        "process": i % 3,
        "manufacturer": "Brenmoor" if i % 2 == 0 else "_0a1b%02x" % (i % 255 + 1),
        "model": "_00000000000000%02x" % (1 + i % 3),
        "vendor": "Vnd%05d" % i,
        "arcp_vers": "4.%d.%d" % (i % 5, i),
        "arcp_min": "4.0.0",
        "router_vers": "4.1.%d" % i,
        "router_info": "Simulated %d" % i,
    }
    if i % 4 == 0:
        d["vba"] = "239.253.%d.%d" % (i // 256, i % 256)
    if i % 10 == 3:
        d["services"] = ["cmc"]
    elif i % 10 == 7:
        d["services"] = ["arc"]
    else:
        d["services"] = ["arc", "cmc"]
    devices.append(d)
json.dump({"comment": "Discovery scale test: %d devices (tests/discovery/make-scale-devices.py)" % count,
           "devices": devices}, sys.stdout, indent=1)
sys.stdout.write("\n")
