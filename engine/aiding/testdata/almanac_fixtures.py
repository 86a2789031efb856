#!/usr/bin/env python3
"""Writes the almanac test fixtures beside this script.

Written independently of the engine's codecs: the byte layouts are spelled
out here field by field, so the tests compare the engine against them.
Run it again only when a fixture is meant to change.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# The built-in almanac: slot, PRN, health, week, toa, e, delta-i, M0, sqrtA,
# OMEGA0, OMEGADOT, omega, af0, af1.
BUILTIN = [
    (0, 1, 0, 1817, 144, 7651, 3081, -4249741, 10554590, 4548426, -703, 1193037, -13, 0),
    (1, 1, 0, 1817, 144, 7651, 3081, -4249741, 10554590, 4548426, -703, 1193037, -13, 0),
    (2, 2, 0, 1817, 144, 29137, -492, -2312887, 10554653, 4459686, -721, -6333348, 555, 1),
    (3, 3, 255, 1818, 15, 460, 2898, 8193620, 10610226, 7325224, -659, -1019297, 0, 0),
    (4, 4, 0, 1817, 144, 23608, -657, -5092398, 10551143, 4501277, -726, 2920104, -3, 0),
    (5, 5, 0, 1817, 144, 8303, 766, 3914342, 10554692, 7315278, -697, 1031367, -336, 1),
    (6, 6, 0, 1817, 144, 1237, 3068, 3881556, 10554512, 4525579, -702, 5805621, 8, 1),
    (7, 7, 0, 1817, 144, 16803, 4899, -5618068, 10554482, -3789986, -718, -7361643, 431, 1),
    (8, 8, 25, 1818, 15, 30460, 8998, 4197336, 10551581, -171137, -665, -7271129, 16, 0),
    (9, 9, 0, 1817, 144, 560, 2831, -2153590, 10554721, -6661048, -681, -7964063, -3, -2),
    (10, 10, 0, 1817, 144, 29902, -100, 4653069, 10554522, 7358761, -698, 2398125, -156, 0),
    (11, 11, 0, 1817, 144, 32800, -8550, -5356433, 10554649, 3650449, -759, 3623440, -561, -1),
    (12, 12, 0, 1817, 144, 10445, 7754, -6685337, 10554873, -944583, -674, 1339704, 257, 1),
    (13, 13, 0, 1817, 144, 12342, 5629, -1399693, 10559218, -6362332, -670, 5939081, -62, -1),
    (14, 14, 0, 1817, 144, 16471, 4384, 1407938, 10554788, -6450835, -676, -5257209, 123, -1),
    (15, 15, 0, 1817, 144, 14248, -1175, -327779, 10554881, -6764492, -697, 810404, -224, -1),
    (16, 16, 0, 1817, 144, 16196, 7851, 4311754, 10554679, -894887, -673, 619457, -191, 1),
    (17, 17, 0, 1817, 144, 20260, 4665, 1891913, 10554625, 1852495, -663, -5571492, -143, -1),
    (18, 18, 0, 1817, 144, 32484, -2812, 5852607, 10554735, 7291712, -712, -5354601, 374, 1),
    (19, 19, 0, 1817, 144, 22402, 4172, -403234, 10554614, 1986690, -667, 1366166, -511, 0),
    (20, 20, 0, 1817, 144, 12993, -2635, 7228883, 10554642, 7150531, -718, 3563058, 267, 1),
    (21, 21, 0, 1817, 144, 45586, -1662, -8363774, 10554564, 4502717, -726, -5287749, -413, -1),
    (22, 22, 0, 1817, 144, 15335, -3181, 4440215, 10554687, 7295890, -714, -5500534, 299, 1),
    (23, 23, 0, 1817, 144, 20326, 1341, -1580181, 10554710, -6633202, -688, -7264909, -69, -1),
    (24, 24, 0, 1817, 144, 5164, 2110, -3174860, 10554665, -3890062, -734, 550462, -40, 0),
    (25, 25, 0, 1817, 144, 7913, 5851, 8044636, 10554833, -1062872, -686, 1877118, 16, 0),
    (26, 26, 0, 1817, 144, 44659, 5190, -1590910, 10554666, -6387579, -673, 3464608, -122, -4),
    (27, 27, 0, 1817, 144, 3303, 3806, 1544058, 10554650, 1728205, -666, 784561, 30, 1),
    (28, 28, 0, 1817, 144, 41005, 7613, 3958850, 10554661, -879961, -671, -4545010, 416, 1),
    (29, 29, 0, 1817, 144, 2368, 4793, -7677353, 10554497, 1877046, -666, -2227471, 600, 1),
    (30, 30, 0, 1817, 144, 2163, 2506, -6202995, 10554546, -3650665, -732, -8185686, -83, -1),
    (31, 31, 0, 1817, 144, 17171, 5718, -5714653, 10554598, -3771617, -714, -1658217, 345, 0),
    (32, 32, 0, 1817, 144, 23943, 857, -4366987, 10554508, 7552429, -691, -108401, -313, 2),
]

# The collection of the main fixtures: the built-in almanac with slot 5
# replaced and slot 9 marked (health 25 on file).
SLOT5 = (5, 5, 0, 2300, 100, 12345, -2222, 3333333, 10554000, -4444444, -700, 5555555, -777, -3)
SLOT9 = (9, 9, 25, 2300, 100, 560, 2831, -2153590, 10554721, -6661048, -681, -7964063, -3, -2)
COUNT = 30


def collection():
    rows = [list(r) for r in BUILTIN]
    rows[5] = list(SLOT5)
    rows[9] = list(SLOT9)
    return rows


def header(order, tag=b"ALMN", magic=b"VL"):
    return magic + order + tag + b"001" + b"\0\0\0\0" + b"\x1a"


def record37(r, e):
    _, prn, health, week, toa, ecc, di, m0, sqa, o0, od, om, af0, af1 = r
    return struct.pack(e + "BBHBHiiIiiiih", prn, health, week, toa, ecc, di, m0, sqa, o0, od, om, af0, af1)


def record35(r):
    _, prn, health, _week, toa, ecc, di, m0, sqa, o0, od, om, af0, af1 = r
    return struct.pack(">BBBHiiIiiiih", prn, health, toa, ecc, di, m0, sqa, o0, od, om, af0, af1)


def own_binary(rows, order, count=COUNT):
    e = "<" if order == b"LE" else ">"
    body = bytes([count]) + b"".join(record37(r, e) for r in rows)
    return header(order) + body


def raw_binary(rows, week, count=COUNT):
    head = struct.pack(">HBH", week, count, week) + bytes(8)
    return head + b"".join(record35(r) for r in rows)


# Text values are put half a unit away from the raw value (away from zero),
# so truncation toward zero gives the raw value back whatever the rounding
# of the reader's arithmetic.
GPS_PI = 3.1415926535898


def half(raw):
    return raw + (0.5 if raw >= 0 else -0.5) if raw != 0 else 0.25


SCALES = {"e": 2.0**-21, "di": 2.0**-19, "od": 2.0**-38, "sqa": 2.0**-11, "ang": 2.0**-23,
          "af0": 2.0**-20, "af1": 2.0**-38}

TEXT_ROWS = [
    # PRN, health, e, di, od, sqrtA, OMEGA0, omega, M0, af0, af1 (raw)
    (2, 0, 29137, -492, -721, 10554653, 4459686, -6333348, -2312887, 555, 1),
    (17, 0, 20260, 4665, -663, 10554625, 1852495, -5571492, 1891913, -143, -1),
    (30, 63, 2163, 2506, -732, 10554546, -3650665, -8185686, -6202995, -83, -1),
]
TEXT_WEEK = 252  # broadcast modulo 1024: week 2300
TEXT_TOA = 147   # 602112 s


def sem():
    out = ["%d CURRENT.ALM" % len(TEXT_ROWS), "%d %d" % (TEXT_WEEK, TEXT_TOA * 4096), ""]
    for prn, health, ecc, di, od, sqa, o0, om, m0, af0, af1 in TEXT_ROWS:
        out += ["%d" % prn, "%d" % (prn + 40), "0",
                "%.14E %.14E %.14E" % (half(ecc) * SCALES["e"], half(di) * SCALES["di"], half(od) * SCALES["od"]),
                "%.14E %.14E %.14E" % (half(sqa) * SCALES["sqa"], half(o0) * SCALES["ang"], half(om) * SCALES["ang"]),
                "%.14E %.14E %.14E" % (half(m0) * SCALES["ang"], half(af0) * SCALES["af0"], half(af1) * SCALES["af1"]),
                "%d" % health, "11", ""]
    return "\r\n".join(out)


def yuma():
    out = []
    for prn, health, ecc, di, od, sqa, o0, om, m0, af0, af1 in TEXT_ROWS:
        inc = (half(di) * SCALES["di"] + 0.3) * GPS_PI
        out += ["******** Week %d almanac for PRN-%02d ********" % (TEXT_WEEK, prn),
                "ID:                         %02d" % prn,
                "Health:                     %03d" % health,
                "Eccentricity:               %.10E" % (half(ecc) * SCALES["e"]),
                "Time of Applicability(s):  %d.0000" % (TEXT_TOA * 4096),
                "Orbital Inclination(rad):   %.10f" % inc,
                "Rate of Right Ascen(r/s):  %.10E" % (half(od) * SCALES["od"] * GPS_PI),
                "SQRT(A)  (m 1/2):           %.6f" % (half(sqa) * SCALES["sqa"]),
                "Right Ascen at Week(rad):  %.10E" % (half(o0) * SCALES["ang"] * GPS_PI),
                "Argument of Perigee(rad):   %.10E" % (half(om) * SCALES["ang"] * GPS_PI),
                "Mean Anom(rad):            %.10E" % (half(m0) * SCALES["ang"] * GPS_PI),
                "Af0(s):                     %.10E" % (half(af0) * SCALES["af0"]),
                "Af1(s/s):                   %.10E" % (half(af1) * SCALES["af1"]),
                "week:                        %d" % TEXT_WEEK,
                ""]
    return "\r\n".join(out)


def write(name, data):
    mode = "w" if isinstance(data, str) else "wb"
    kw = {"newline": ""} if mode == "w" else {}
    with open(os.path.join(HERE, name), mode, **kw) as f:
        f.write(data)


def main():
    rows = collection()
    le = own_binary(rows, b"LE")
    write("almanac_le.vl", le)
    write("almanac_be.vl", own_binary(rows, b"BE"))
    write("almanac_raw.bin", raw_binary(rows, 2300))
    # Only PRN 5 filled: every other slot (slot 0 too) is empty on file.
    empty = [(i, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) for i in range(33)]
    empty[5] = SLOT5
    write("almanac_sparse.vl", own_binary(empty, b"LE", count=1))
    write("almanac_truncated.vl", le[:1000])
    bad = [list(r) for r in rows]
    bad[7][1] = 40
    write("almanac_bad_prn.vl", own_binary(bad, b"LE"))
    write("almanac_bad_count.bin", raw_binary(rows, 2300, count=34))
    write("almanac_bad_header.vl", b"VX" + le[2:])
    write("almanac_sem.txt", sem())
    write("almanac_yuma.txt", yuma())


if __name__ == "__main__":
    main()
