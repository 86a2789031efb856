#!/usr/bin/env python3
"""Writes the headerless and text ionosphere fixtures of this folder from the
raw binary layout (week high byte first, time of applicability, eight signed
coefficient bytes) and from broadcast values printed as a RINEX navigation
header prints them (four significant digits, D exponents), independently of
the engine's codecs. Run it from this folder."""
import struct

WEEK, TOA = 2190, 144
COEFFS = [12, -3, -60, 127, 90, -1, -128, 5]
SCALES = [2**-30, 2**-27, 2**-24, 2**-24, 2**11, 2**14, 2**16, 2**16]

def write(name, data):
    with open(name, "wb") as f:
        f.write(data)

def rinex(v):
    # 0.dddd D+ee, as the ION ALPHA / ION BETA lines carry them
    if v == 0:
        return "0.0000D+00"
    m, e = f"{v:.3E}".split("E")
    sign = "-" if v < 0 else ""
    digits = m.lstrip("-").replace(".", "")
    return f"{sign}0.{digits}D{int(e) + 1:+03d}"

raw = struct.pack(">HB8b", WEEK, TOA, *COEFFS)
write("ionosphere_raw.bin", raw)
write("ionosphere_raw_truncated.bin", raw[:10])
write("ionosphere_raw_long.bin", raw + b"\0")

values = [c * s for c, s in zip(COEFFS, SCALES)]
text = f"{WEEK} {TOA * 4096}\r\n" + "  ".join(rinex(v) for v in values[:4]) + "\n" + \
       "\t".join(rinex(v) for v in values[4:]) + "\n"
write("ionosphere.txt", text.encode())
write("ionosphere_missing_value.txt", text.rsplit("\t", 1)[0].encode() + b"\n")
write("ionosphere_bad_number.txt", text.replace("0.1118D-07", "0.1118Q-07").encode())
write("ionosphere_overflow.txt", text.replace(rinex(values[3]), "0.7630D-05").encode())
