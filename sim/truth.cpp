/*
 * Writes the simulated truth as text, either as CSV rows or as a RINEX 2.11 observation file with
 * its navigation file. Both writers walk the same grid of receiver times, t0 + k * step with both
 * ends included, and ask SimTruthAt for the satellites at each one, so the set may change between
 * epochs. Absolute time stays split into the integer startWhole and a small double offset, which
 * keeps the fraction of a second precise. The CSV writer uses a stream its caller opens and
 * closes, while the RINEX writer handles its own files.
 */
#include "sim/truth.h"

#include <algorithm>
#include <cmath>

#include "sim/gps_time.h"

namespace sim {

// Whole days give the date and the remainder the time of day: 90061 s is one day after the epoch
// at 01:01:01. No leap seconds are applied, so the result is GPS time and not UTC.
void SimGpsCalendar(int64_t whole, int* y, int* mo, int* d, int* h, int* mi, int* s) {
  const int64_t days = SimFloorDiv(whole, 86400);
  const int64_t sod = whole - days * 86400;
  int64_t year = 0;
  SimCivilFromDays(days + kGpsEpochDays, &year, mo, d);
  *y = static_cast<int>(year);
  *h = static_cast<int>(sod / 3600);
  *mi = static_cast<int>(sod / 60 % 60);
  *s = static_cast<int>(sod % 60);
}

bool SimTruthWriteCsv(FILE* out, const SimWorld& w, double t0, double duration, double step,
                      void (*progress)(double)) {
  // These 30 names must stay in the order of the values printed for each satellite below.
  std::fprintf(out,
               "t_rx_s,gps_week,gps_tow_s,prn,sat_x_m,sat_y_m,sat_z_m,sat_vx_mps,sat_vy_mps,"
               "sat_vz_mps,sat_clock_s,sat_clock_rate,range_m,pseudorange_m,range_rate_mps,"
               "doppler_hz,code_phase_chips,cn0_dbhz,elevation_deg,azimuth_deg,iono_m,tropo_m,"
               "rx_x_m,rx_y_m,rx_z_m,rx_vx_mps,rx_vy_mps,rx_vz_mps,rx_clock_s,rx_drift\n");
  // The 1e-9 makes up for rounding in the division. 0.3 / 0.1 comes out just under 3 and would
  // lose the last epoch; with it n is 3, giving four epochs.
  const int64_t n = static_cast<int64_t>(std::floor(duration / step + 1e-9));
  for (int64_t k = 0; k <= n; ++k) {
    // Multiplied out from k, since adding step repeatedly would let rounding errors build up.
    const double t = t0 + static_cast<double>(k) * step;
    SimRxTruth rx{};
    const std::vector<SimSatTruth> sats = SimTruthAt(w, t, &rx);
    // Seconds from the beginning of the start's week, which may run past that week. With 604790 s
    // into the week and t = 20, abs is 604810: the week goes up by one and tow is 10.
    const double abs = static_cast<double>(w.sc.startWhole % kSecondsPerWeek) + t;
    const int64_t week = w.sc.startWhole / kSecondsPerWeek +
                         static_cast<int64_t>(std::floor(abs / kSecondsPerWeek));
    const double tow = abs - std::floor(abs / kSecondsPerWeek) * kSecondsPerWeek;
    for (const SimSatTruth& s : sats) {
      std::fprintf(out,
                   "%.6f,%lld,%.6f,%d,%.4f,%.4f,%.4f,%.5f,%.5f,%.5f,%.12e,%.6e,%.4f,%.4f,%.5f,"
                   "%.4f,%.6f,%.2f,%.3f,%.3f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.12e,%.6e\n",
                   t, static_cast<long long>(week), tow, s.prn, s.pos[0], s.pos[1], s.pos[2],
                   s.vel[0], s.vel[1], s.vel[2], s.clock, s.clockRate, s.range, s.pseudorange,
                   s.rangeRate, s.doppler, s.codePhase, s.cn0, s.elevation, s.azimuth, s.iono,
                   s.tropo, rx.pos[0], rx.pos[1], rx.pos[2], rx.vel[0], rx.vel[1], rx.vel[2],
                   rx.clockOffset, rx.clockDrift);
    }
    // Dividing by n + 1 keeps the fraction below 1, leaving the final 100% to the caller.
    if (progress && k % 10 == 0) progress(static_cast<double>(k) / static_cast<double>(n + 1));
  }
  // The stream's error flag stays set, so one test covers the prints above. Data still in the
  // buffer is settled only by the caller's fclose.
  return std::ferror(out) == 0;
}

bool SimTruthWriteRinex(const std::string& obsPath, const std::string& navPath,
                        const SimWorld& w, double t0, double duration, double step,
                        std::string& error, void (*progress)(double)) {
  // Written first: if this fails, no observation file is created.
  if (!SimRinexNavWrite(navPath, w.nav, error)) return false;
  FILE* f = std::fopen(obsPath.c_str(), "w");
  if (!f) {
    error = "cannot write " + obsPath;
    return false;
  }
  int y, mo, d, h, mi, s;
  // floor keeps the fraction in 0 to 1 for negative times too: -0.25 splits into -1 and 0.75.
  const double first = std::floor(t0);
  SimGpsCalendar(w.sc.startWhole + static_cast<int64_t>(first), &y, &mo, &d, &h, &mi, &s);
  const double firstFrac = t0 - first;
  // RINEX is read by column: header content fills columns 1 to 60 and the label starts at 61. The
  // widths in each header line must therefore add up to 60 before the label, here 9 + 11 + 20 +
  // 20.
  std::fprintf(f, "%9s%11s%-20s%-20s%-20s\n", "2.11", "", "OBSERVATION DATA", "G (GPS)",
               "RINEX VERSION / TYPE");
  std::fprintf(f, "%-20s%-20s%-20s%-20s\n", "skysim", "", "", "PGM / RUN BY / DATE");
  std::fprintf(f, "%-60s%-20s\n", "SKYSIM", "MARKER NAME");
  std::fprintf(f, "%-20s%-40s%-20s\n", "", "", "OBSERVER / AGENCY");
  std::fprintf(f, "%-20s%-20s%-20s%-20s\n", "0", "SKYSIM", "", "REC # / TYPE / VERS");
  std::fprintf(f, "%-20s%-20s%-20s%-20s\n", "0", "SKYSIM", "", "ANT # / TYPE");
  std::fprintf(f, "%14.4f%14.4f%14.4f%18s%-20s\n", w.sc.rxEcef[0], w.sc.rxEcef[1],
               w.sc.rxEcef[2], "", "APPROX POSITION XYZ");
  std::fprintf(f, "%14.4f%14.4f%14.4f%18s%-20s\n", 0.0, 0.0, 0.0, "", "ANTENNA: DELTA H/E/N");
  std::fprintf(f, "%6d%6d%48s%-20s\n", 1, 0, "", "WAVELENGTH FACT L1/2");
  // The number and order of these types must match the values printed per satellite below.
  std::fprintf(f, "%6d%6s%6s%6s%36s%-20s\n", 3, "C1", "D1", "S1", "", "# / TYPES OF OBSERV");
  std::fprintf(f, "%10.3f%50s%-20s\n", step, "", "INTERVAL");
  std::fprintf(f, "%6d%6d%6d%6d%6d%13.7f%5s%3s%9s%-20s\n", y, mo, d, h, mi, s + firstFrac, "",
               "GPS", "", "TIME OF FIRST OBS");
  std::fprintf(f, "%60s%-20s\n", "", "END OF HEADER");
  const int64_t n = static_cast<int64_t>(std::floor(duration / step + 1e-9));
  for (int64_t k = 0; k <= n; ++k) {
    const double t = t0 + static_cast<double>(k) * step;
    const std::vector<SimSatTruth> sats = SimTruthAt(w, t, nullptr);
    const double whole = std::floor(t);
    SimGpsCalendar(w.sc.startWhole + static_cast<int64_t>(whole), &y, &mo, &d, &h, &mi, &s);
    // Epoch line: two-digit year, date and time, epoch flag 0 (normal), then the satellite count.
    std::fprintf(f, " %02d %2d %2d %2d %2d%11.7f  0%3d", y % 100, mo, d, h, mi,
                 s + (t - whole), static_cast<int>(sats.size()));
    for (size_t i = 0; i < sats.size(); ++i) {
      // An epoch line holds 12 satellites. Further ones continue on a new line after 32 blanks,
      // under the first, so 14 satellites take two lines.
      if (i > 0 && i % 12 == 0) std::fprintf(f, "\n%32s", "");
      std::fprintf(f, "G%02d", sats[i].prn);
    }
    std::fprintf(f, "\n");
    for (const SimSatTruth& sat : sats) {
      // RINEX signal strength is one digit from 1 to 9, in steps of 6 dB-Hz: 45 gives 7, and the
      // clamp keeps very weak or strong signals in range.
      const int ssi = std::min(9, std::max(1, static_cast<int>(sat.cn0 / 6)));
      // Each value takes 14 columns, then a blank loss-of-lock flag and the strength digit.
      std::fprintf(f, "%14.3f %d%14.3f %d%14.3f %d\n", sat.pseudorange, ssi, sat.doppler, ssi,
                   sat.cn0, ssi);
    }
    if (progress && k % 10 == 0) progress(static_cast<double>(k) / static_cast<double>(n + 1));
  }
  const bool ok = std::fclose(f) == 0;
  if (!ok) error = "cannot write " + obsPath;
  return ok;
}

}  // namespace sim
