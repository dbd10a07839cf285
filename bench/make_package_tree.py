#!/usr/bin/env python3
# The tree of the benchmarks' ~300 MB package: 2,000 files of 20-280 KB below
# Vehicles/CARnn/Vnn.00, half random bytes, half compressible text.
#   make_package_tree.py FOLDER [VEHICLE]
# With VEHICLE the files go below Vehicles/VEHICLE/V01.00 (one vehicle's
# version, as the server hands packages out).
import os, random, sys

root = sys.argv[1]
vehicle = sys.argv[2] if len(sys.argv) > 2 else None
rnd = random.Random(7)
words = ["engine", "sensor", "value=", "12.5", "[SECTION]", "brake", "ABS", "fault",
         "P0301", "code", "voltage", "ECU", "title=", "\r\n", "0x7E0", "DTC"]
text = " ".join(rnd.choice(words) for _ in range(400000)).encode()
total = 0
for i in range(2000):
    if vehicle:
        folder = os.path.join(root, "Vehicles", vehicle, "V01.00")
    else:
        folder = os.path.join(root, "Vehicles", "CAR%02d" % (i % 40), "V%02d.00" % (i % 3))
    os.makedirs(folder, exist_ok=True)
    size = rnd.randint(20000, 280000)
    if i % 2:
        data = os.urandom(size)
    else:
        at = rnd.randint(0, len(text) - size - 1)
        data = text[at:at + size]
    diag = i == 0 if vehicle else i < 120
    name = "diag.bin" if diag else "file%04d.%s" % (i, "bin" if i % 2 else "txt")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    total += size
print("%d files, %.1f MB" % (2000, total / 1e6))
