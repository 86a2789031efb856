#!/usr/bin/env python3
"""Writes the ephemeris, ionosphere, TLM, bits and position fixtures of this
folder from the layouts of the aiding file formats, independently of the
engine's codecs. Run it from this folder; the tests compare the engine's
output byte for byte with them."""
import struct

SLOTS = 33

def header(tag, le=True):
    return b"VL" + (b"LE" if le else b"BE") + tag.encode().ljust(4, b"\0") + b"001" + b"\0" * 4 + b"\x1a"

# Ephemeris fields in medium order: (name, struct code).
EPH_FIELDS = [("prn", "B"), ("health", "B"), ("iode", "B"), ("toe", "H"), ("week", "H"),
              ("crc", "h"), ("crs", "h"), ("cic", "h"), ("cis", "h"), ("cuc", "h"), ("cus", "h"),
              ("e", "I"), ("m0", "i"), ("sqrtA", "I"), ("deltaN", "h"), ("omega0", "i"),
              ("omegaDot", "i"), ("i0", "I"), ("idot", "h"), ("omega", "i"), ("tgd", "b"),
              ("toc", "H"), ("af0", "i"), ("af1", "h"), ("af2", "b")]

EPH5 = dict(prn=5, health=0, iode=77, toe=7200, week=2190, crc=-1234, crs=2345, cic=-12, cis=34,
            cuc=-4567, cus=5678, e=0x0123ABCD, m0=-0x12345678, sqrtA=0xA10D1234, deltaN=0x1234,
            omega0=-0x23456789, omegaDot=-0x5A5A5, i0=0x28F5C28F, idot=-0x321, omega=0x3456789A,
            tgd=-11, toc=7200, af0=-0x12345, af1=-0x22, af2=3)
EPH17 = dict(prn=17, health=1, iode=200, toe=7425, week=2189, crc=1, crs=-2, cic=3, cis=-4, cuc=5,
             cus=-6, e=0x00FEDCBA, m0=0x7FFFFFFF, sqrtA=0xA10D0000, deltaN=-0x8000, omega0=0x11111111,
             omegaDot=-1, i0=0x9ABCDEF0, idot=0x1FFF, omega=-0x7FFFFFFF, tgd=127, toc=7425,
             af0=0x1FFFFF, af1=0x7FFF, af2=-128)

def eph_record(r, order, with_week=True):
    out = b""
    for name, code in EPH_FIELDS:
        if name == "week" and not with_week:
            continue
        out += struct.pack(order + code, r.get(name, 0) if r else 0)
    return out

def eph_slots():
    slots = [None] * SLOTS
    slots[5] = EPH5
    slots[17] = EPH17
    return slots

def eph_vl(le):
    order = "<" if le else ">"
    body = bytes([1]) + b"".join(eph_record(r, order) for r in eph_slots())
    return header("EPHE", le) + body

def eph_raw(slots=None, count=1):
    slots = slots or eph_slots()
    week = max(r["week"] for r in slots if r)
    return struct.pack(">HB", week, count) + b"".join(eph_record(r, ">", False) for r in slots)

IONO = dict(week=2190, toa=144, coeffs=[12, -3, -60, 127, 90, -1, -128, 5])

def iono_vl(le):
    order = "<" if le else ">"
    return header("IONO", le) + struct.pack(order + "HB8b", IONO["week"], IONO["toa"], *IONO["coeffs"])

TLM = {0: (1, 1, 0x22C000A5, 2190, 345600, 125000000),
       6: (7, 1, 0x22C00F0F, 2190, 345606, 0),
       32: (33, 0, 0x12345678, 2189, 604799, 999999999)}

def tlm_body(order, time_order):
    out = bytes([2])
    for k in range(SLOTS):
        prn, state, word, week, sec, ns = TLM.get(k, (0, 0, 0, 0, 0, 0))
        out += struct.pack("BB", prn, state) + struct.pack(order + "I", word)
        out += struct.pack(time_order + "HII", week, sec, ns)
    return out

def tlm_vl(le):
    order = "<" if le else ">"
    return header("TLM_", le) + tlm_body(order, order)

def bits_body():
    blocks = bytearray(SLOTS * 3 * 30)
    for prn in (3, 32):
        for sub in range(3):
            for i in range(30):
                blocks[(prn * 3 + sub) * 30 + i] = (prn * 7 + sub * 31 + i * 3) & 0xFF
    mask = (1 << 2) | (1 << 31)
    return struct.pack("<HIII", 2190, 432000, 500, mask) + bytes(blocks)

def pos_vl(le):
    order = "<" if le else ">"
    return header("GPOS", le) + struct.pack(order + "iii", 4027893, -307045, 4919474)

def write(name, data):
    with open(name, "wb") as f:
        f.write(data)

write("ephemeris_le.vl", eph_vl(True))
write("ephemeris_be.vl", eph_vl(False))
write("ephemeris_raw.bin", eph_raw())
write("ephemeris_truncated.vl", eph_vl(True)[:1000])
bad_count = bytearray(eph_vl(True)); bad_count[16] = 200
write("ephemeris_bad_count.vl", bytes(bad_count))
bad_slot = bytearray(eph_vl(True)); bad_slot[17 + 9 * 61] = 40
write("ephemeris_bad_prn.vl", bytes(bad_slot))
raw_slots = eph_slots(); raw_slots[3] = dict(EPH5, prn=40)
write("ephemeris_raw_prn40.bin", eph_raw(raw_slots))
write("ephemeris_raw_truncated.bin", eph_raw()[:1900])
write("ionosphere_le.vl", iono_vl(True))
write("ionosphere_be.vl", iono_vl(False))
write("ionosphere_truncated.vl", iono_vl(True)[:22])
write("ionosphere_bad_magic.vl", b"XL" + iono_vl(True)[2:])
write("tlm_le.vl", tlm_vl(True))
write("tlm_be.vl", tlm_vl(False))
write("tlm_image_be.vl", header("TLM_", False) + tlm_body(">", "<"))
write("tlm_truncated.vl", tlm_vl(True)[:300])
bad_tlm = bytearray(tlm_vl(True)); bad_tlm[17 + 4 * 16] = 9
write("tlm_bad_prn.vl", bytes(bad_tlm))
write("bits.bin", bits_body())
write("bits_le.vl", header("BITS", True) + bits_body())
write("bits_truncated.bin", bits_body()[:100])
write("position_le.vl", pos_vl(True))
write("position_be.vl", pos_vl(False))
write("position_truncated.vl", pos_vl(True)[:24])
