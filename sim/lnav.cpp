// Divisions: field packing, subframes 1-3, almanac pages, the other pages,
// parity, bit streams.
#include "sim/lnav.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

// Puts the low n bits of value at data bits first..first+n-1 (1-based, 1 = MSB).
void Put(std::array<uint32_t, 10>& w, int word, int first, int n, int64_t value) {
  const uint32_t mask = n >= 32 ? 0xffffffffu : ((1u << n) - 1u);
  const uint32_t v = static_cast<uint32_t>(value) & mask;
  const int shift = 24 - (first - 1) - n;
  w[word - 1] |= v << shift;
}

int64_t Scale(double value, int power2) {
  return static_cast<int64_t>(std::llround(value / std::ldexp(1.0, power2)));
}
int64_t ScaleSc(double radians, int power2) { return Scale(radians / kGpsPi, power2); }

// Puts a 32-bit field split as 8 MSBs at the end of one word and 24 LSBs in the next.
void Put32(std::array<uint32_t, 10>& w, int word, int64_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  Put(w, word, 17, 8, v >> 24);
  Put(w, word + 1, 1, 24, v & 0xffffff);
}

constexpr uint32_t kPreamble = 0x8b;

constexpr int64_t kSubframesPerWeek = kSecondsPerWeek / 6;

void TlmHow(std::array<uint32_t, 10>& w, int64_t subframe) {
  Put(w, 1, 1, 8, kPreamble);
  const int64_t next = (subframe + 1) % kSubframesPerWeek;
  Put(w, 2, 1, 17, next);
  Put(w, 2, 19, 1, 1);  // A-S on, as page 25 announces for every satellite
  Put(w, 2, 20, 3, subframe % 5 + 1);
}

void Subframe1(std::array<uint32_t, 10>& w, const SimEphemeris& e) {
  Put(w, 3, 1, 10, e.week % 1024);
  Put(w, 3, 11, 2, e.codesOnL2);
  Put(w, 3, 13, 4, e.uraIndex);
  Put(w, 3, 17, 6, e.health);
  Put(w, 3, 23, 2, e.iodc >> 8);
  Put(w, 4, 1, 1, e.l2pFlag);
  Put(w, 7, 17, 8, Scale(e.tgd, -31));
  Put(w, 8, 1, 8, e.iodc & 0xff);
  const double toc = std::fmod(e.toc + kSecondsPerWeek, kSecondsPerWeek);
  Put(w, 8, 9, 16, Scale(toc, 4));
  Put(w, 9, 1, 8, Scale(e.af2, -55));
  Put(w, 9, 9, 16, Scale(e.af1, -43));
  Put(w, 10, 1, 22, Scale(e.af0, -31));
}

void Subframe2(std::array<uint32_t, 10>& w, const SimEphemeris& e) {
  Put(w, 3, 1, 8, e.iode);
  Put(w, 3, 9, 16, Scale(e.crs, -5));
  Put(w, 4, 1, 16, ScaleSc(e.deltaN, -43));
  Put32(w, 4, ScaleSc(e.m0, -31));
  Put(w, 6, 1, 16, Scale(e.cuc, -29));
  Put32(w, 6, Scale(e.e, -33));
  Put(w, 8, 1, 16, Scale(e.cus, -29));
  Put32(w, 8, Scale(e.sqrtA, -19));
  Put(w, 10, 1, 16, Scale(e.toe, 4));
  Put(w, 10, 17, 1, e.fitFlag);
}

void Subframe3(std::array<uint32_t, 10>& w, const SimEphemeris& e) {
  Put(w, 3, 1, 16, Scale(e.cic, -29));
  Put32(w, 3, ScaleSc(e.omega0, -31));
  Put(w, 5, 1, 16, Scale(e.cis, -29));
  Put32(w, 5, ScaleSc(e.i0, -31));
  Put(w, 7, 1, 16, Scale(e.crc, -5));
  Put32(w, 7, ScaleSc(e.omega, -31));
  Put(w, 9, 1, 24, ScaleSc(e.omegaDot, -43));
  Put(w, 10, 1, 8, e.iode);
  Put(w, 10, 9, 14, ScaleSc(e.idot, -43));
}

// Reference time of the almanac (s since the GPS epoch): the 4096-s multiple
// within the week nearest the set's first toe. The page carries it as
// (toa within the week) / 4096, so it must be a multiple within the week,
// not of absolute time; the last one of a week is 147 x 4096 s.
int64_t AlmanacTime(const SimLnavSource& src) {
  constexpr int64_t kToaLsb = 4096;
  constexpr int64_t kLastToa = (kSecondsPerWeek - 1) / kToaLsb * kToaLsb;
  for (const SimEphemeris& e : src.ephemeris) {
    if (e.prn != 0) {
      const int64_t toe = static_cast<int64_t>(e.toe);
      const int64_t toa = std::min((toe + kToaLsb / 2) / kToaLsb * kToaLsb, kLastToa);
      return static_cast<int64_t>(e.week) * kSecondsPerWeek + toa;
    }
  }
  return 0;
}

void AlmanacPage(std::array<uint32_t, 10>& w, const SimLnavSource& src, int prn) {
  const SimEphemeris& e = src.ephemeris[prn - 1];
  if (e.prn == 0) {
    // dummy satellite: SV ID 0 and alternating ones and zeros
    Put(w, 3, 1, 2, 1);
    Put(w, 3, 9, 16, 0xaaaa);
    for (int i = 4; i <= 9; ++i) Put(w, i, 1, 24, 0xaaaaaa);
    Put(w, 10, 1, 22, 0x2aaaaa);
    return;
  }
  // The ephemeris propagated to toa, so that the almanac's Kepler orbit
  // (no harmonics, no delta-n) starts where the ephemeris is at toa.
  const int64_t toa = AlmanacTime(src);
  const int64_t toaWeek = toa / kSecondsPerWeek;
  const int64_t toeAbs = static_cast<int64_t>(e.week) * kSecondsPerWeek +
                         static_cast<int64_t>(e.toe);
  const double dt = static_cast<double>(toa - toeAbs);
  const double a = e.sqrtA * e.sqrtA;
  const double n = std::sqrt(kMu / (a * a * a)) + e.deltaN;
  const double m0 = std::remainder(e.m0 + n * dt, 2 * kGpsPi);
  // Omega0 is referred to its week's start: an ephemeris of another week
  // than toa's is moved by the Earth's turn over the weeks between.
  const double weeks = static_cast<double>(toaWeek - e.week) * kSecondsPerWeek;
  const double omega0 =
      std::remainder(e.omega0 + e.omegaDot * dt - kOmegaEarth * weeks, 2 * kGpsPi);
  const double i0 = e.i0 + e.idot * dt;
  const double sinceToc = dt + e.toe - e.toc;
  const double af0 = e.af0 + e.af1 * sinceToc + e.af2 * sinceToc * sinceToc;
  Put(w, 3, 1, 2, 1);
  Put(w, 3, 3, 6, prn);
  Put(w, 3, 9, 16, Scale(e.e, -21));
  Put(w, 4, 1, 8, (toa % kSecondsPerWeek) / 4096);
  Put(w, 4, 9, 16, ScaleSc(i0 - 0.3 * kGpsPi, -19));
  Put(w, 5, 1, 16, ScaleSc(e.omegaDot, -38));
  Put(w, 5, 17, 8, e.health ? 0x3f : 0);
  Put(w, 6, 1, 24, Scale(e.sqrtA, -11));
  Put(w, 7, 1, 24, ScaleSc(omega0, -23));
  Put(w, 8, 1, 24, ScaleSc(e.omega, -23));
  Put(w, 9, 1, 24, ScaleSc(m0, -23));
  const int64_t f0 = Scale(af0, -20);
  Put(w, 10, 1, 8, f0 >> 3);
  Put(w, 10, 9, 11, Scale(e.af1, -38));
  Put(w, 10, 20, 3, f0 & 7);
}

int Health6(const SimLnavSource& src, int prn) {
  const SimEphemeris& e = src.ephemeris[prn - 1];
  if (e.prn == 0) return 0x3f;  // not in the constellation
  return e.health ? 0x3f : 0;
}

void IonoUtcPage(std::array<uint32_t, 10>& w, const SimLnavSource& src, int64_t subframe) {
  const SimIonoUtc& u = src.ionoUtc;
  Put(w, 3, 1, 2, 1);
  Put(w, 3, 3, 6, 56);
  Put(w, 3, 9, 8, Scale(u.alpha[0], -30));
  Put(w, 3, 17, 8, Scale(u.alpha[1], -27));
  Put(w, 4, 1, 8, Scale(u.alpha[2], -24));
  Put(w, 4, 9, 8, Scale(u.alpha[3], -24));
  Put(w, 4, 17, 8, Scale(u.beta[0], 11));
  Put(w, 5, 1, 8, Scale(u.beta[1], 14));
  Put(w, 5, 9, 8, Scale(u.beta[2], 16));
  Put(w, 5, 17, 8, Scale(u.beta[3], 16));
  Put(w, 6, 1, 24, Scale(u.a1, -50));
  // A0: 24 MSBs in word 7, 8 LSBs at the head of word 8
  const uint32_t a0 = static_cast<uint32_t>(Scale(u.a0, -30));
  Put(w, 7, 1, 24, a0 >> 8);
  Put(w, 8, 1, 8, a0 & 0xff);
  int wnt = u.wnt;
  int tot = u.tot;
  if (wnt == 0) {
    wnt = static_cast<int>(subframe * 6 / kSecondsPerWeek);
    tot = 0;
  }
  Put(w, 8, 9, 8, tot / 4096);
  Put(w, 8, 17, 8, wnt % 256);
  Put(w, 9, 1, 8, u.leapSeconds);
  Put(w, 9, 9, 8, (u.wnLsf ? u.wnLsf : wnt) % 256);
  Put(w, 9, 17, 8, u.dn);
  Put(w, 10, 1, 8, u.leapSecondsFuture);
}

void Subframe4(std::array<uint32_t, 10>& w, const SimLnavSource& src, int page,
               int64_t subframe) {
  static constexpr int kAlmanacPrn[26] = {0, 0, 25, 26, 27, 28, 0, 29, 30, 31, 32};
  static constexpr int kSvId[26] = {0,  57, 0,  0,  0,  0,  57, 0,  0,  0,  0,  57, 62,
                                    52, 53, 54, 57, 55, 56, 58, 59, 57, 60, 61, 62, 63};
  if (page <= 10 && kAlmanacPrn[page] != 0) {
    AlmanacPage(w, src, kAlmanacPrn[page]);
    return;
  }
  if (page == 18) {
    IonoUtcPage(w, src, subframe);
    return;
  }
  Put(w, 3, 1, 2, 1);
  Put(w, 3, 3, 6, kSvId[page]);
  if (page == 25) {
    for (int sv = 1; sv <= 32; ++sv) {
      // A-S on, block II/IIA/IIR signal capability: 1001
      const int bit = 9 + (sv - 1) * 4;  // 1-based data bit from word 3 bit 9
      Put(w, 3 + (bit - 1) / 24, (bit - 1) % 24 + 1, 4, 0x9);
    }
    Put(w, 8, 19, 6, Health6(src, 25));
    Put(w, 9, 1, 6, Health6(src, 26));
    Put(w, 9, 7, 6, Health6(src, 27));
    Put(w, 9, 13, 6, Health6(src, 28));
    Put(w, 9, 19, 6, Health6(src, 29));
    Put(w, 10, 1, 6, Health6(src, 30));
    Put(w, 10, 7, 6, Health6(src, 31));
    Put(w, 10, 13, 6, Health6(src, 32));
    return;
  }
  // reserved pages: alternating ones and zeros
  Put(w, 3, 9, 16, 0xaaaa);
  for (int i = 4; i <= 9; ++i) Put(w, i, 1, 24, 0xaaaaaa);
  Put(w, 10, 1, 22, 0x2aaaaa);
}

void Subframe5(std::array<uint32_t, 10>& w, const SimLnavSource& src, int page) {
  if (page <= 24) {
    AlmanacPage(w, src, page);
    return;
  }
  const int64_t toa = AlmanacTime(src);
  Put(w, 3, 1, 2, 1);
  Put(w, 3, 3, 6, 51);
  Put(w, 3, 9, 8, (toa % kSecondsPerWeek) / 4096);
  Put(w, 3, 17, 8, (toa / kSecondsPerWeek) % 256);
  for (int sv = 1; sv <= 24; ++sv) {
    const int word = 4 + (sv - 1) / 4;
    Put(w, word, 1 + ((sv - 1) % 4) * 6, 6, Health6(src, sv));
  }
}

uint32_t Bit(uint32_t v, int i) { return (v >> (24 - i)) & 1u; }  // d_i, 1-based

}  // namespace

SimLnavSource SimLnavMakeSource(const std::vector<SimEphemeris>& set,
                                const SimIonoUtc& ionoUtc) {
  SimLnavSource src;
  for (const SimEphemeris& e : set) {
    if (e.prn >= 1 && e.prn <= 32) src.ephemeris[e.prn - 1] = e;
  }
  src.ionoUtc = ionoUtc;
  return src;
}

std::array<uint32_t, 10> SimLnavSubframeData(const SimLnavSource& src, int prn,
                                             int64_t subframe) {
  std::array<uint32_t, 10> w{};
  TlmHow(w, subframe);
  const int id = static_cast<int>(subframe % 5) + 1;
  // the 25 pages restart with page 1 at every week's start
  const int page = static_cast<int>((subframe % kSubframesPerWeek / 5) % 25) + 1;
  static const SimEphemeris kAbsent{};  // PRNs outside 1..32 send empty ephemeris words
  const SimEphemeris& e = prn >= 1 && prn <= 32 ? src.ephemeris[prn - 1] : kAbsent;
  switch (id) {
    case 1: Subframe1(w, e); break;
    case 2: Subframe2(w, e); break;
    case 3: Subframe3(w, e); break;
    case 4: Subframe4(w, src, page, subframe); break;
    default: Subframe5(w, src, page); break;
  }
  return w;
}

uint32_t SimLnavEncodeWord(uint32_t d, uint32_t prev, bool solveLastBits) {
  for (uint32_t t = 0; t < 4; ++t) {
    const uint32_t data = solveLastBits ? ((d & ~3u) | t) : d;
    const uint32_t p29 = (prev >> 1) & 1, p30 = prev & 1;
    auto x = [&](std::initializer_list<int> idx) {
      uint32_t r = 0;
      for (int i : idx) r ^= Bit(data, i);
      return r;
    };
    const uint32_t D25 = p29 ^ x({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23});
    const uint32_t D26 = p30 ^ x({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24});
    const uint32_t D27 = p29 ^ x({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22});
    const uint32_t D28 = p30 ^ x({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23});
    const uint32_t D29 = p30 ^ x({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24});
    const uint32_t D30 = p29 ^ x({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24});
    if (solveLastBits && (D29 | D30)) continue;
    const uint32_t body = p30 ? (~data & 0xffffff) : data;
    return (body << 6) | (D25 << 5) | (D26 << 4) | (D27 << 3) | (D28 << 2) | (D29 << 1) | D30;
  }
  return 0;  // not reached: one of the four choices always solves
}

void SimLnavSubframeBits(const SimLnavSource& src, int prn, int64_t subframe,
                         std::array<uint8_t, kLnavBitsPerSubframe>& bits) {
  const std::array<uint32_t, 10> data = SimLnavSubframeData(src, prn, subframe);
  uint32_t prev = 0;  // the previous subframe's word 10 ends in 00
  for (int i = 0; i < 10; ++i) {
    const uint32_t word = SimLnavEncodeWord(data[i], prev, i == 1 || i == 9);
    for (int b = 0; b < 30; ++b) bits[i * 30 + b] = (word >> (29 - b)) & 1;
    prev = word & 3;
  }
}

void SimLnavBits(const SimLnavSource& src, int prn, int64_t first, int count,
                 uint8_t* out) {
  std::array<uint8_t, kLnavBitsPerSubframe> sub{};
  int64_t cached = -1;
  for (int i = 0; i < count; ++i) {
    const int64_t index = first + i;
    const int64_t s = index / kLnavBitsPerSubframe;
    if (s != cached) {
      SimLnavSubframeBits(src, prn, s, sub);
      cached = s;
    }
    out[i] = sub[index % kLnavBitsPerSubframe];
  }
}

}  // namespace sim
