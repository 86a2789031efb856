// skysim: the simulated sky on the command line. Subcommands write truth
// (CSV or RINEX observations with their navigation file), navigation bits,
// raw captures, correlator strips and IF files from a scenario file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/lnav.h"
#include "sim/scenario.h"
#include "sim/signal.h"
#include "sim/strip.h"
#include "sim/truth.h"

namespace {

// The option names listed here must match the strings the subcommands hand to Num and Str, as
// nothing in the code ties the two together.
constexpr const char* kUsage =
    "usage: skysim <command> <scenario> [options]\n"
    "  truth   [--start s] [--duration s] [--step s] [--csv file | --rinex obs [--nav nav]]\n"
    "  navbits --prn n [--start s] [--duration s] [-o file]\n"
    "  raw     -o file [--start s] [--ms n] [--bits 1|2] [--offset Hz] [--seed n]\n"
    "  strip   -o file --channel prn:freqHz:windowChips[:periodMs[:migOffsetMs]] ...\n"
    "          [--gates 15] [--span 1|2|4] [--ms n] [--shift n] [--start s] [--seed n]\n"
    "  if      -o file [--rate Hz] [--start s] [--duration s] [--offset Hz] [--seed n]\n"
    "The scenario file format is described in sim/README.md.\n";

// Cleared by --quiet, and by Truth when the CSV goes to stdout. It is a global because Progress is
// passed on as a plain function pointer, which cannot carry state of its own.
bool gProgress = true;

// Called back by the writers with the fraction done, 0 to 1. The carriage return rewrites one line
// on stderr, which leaves stdout free for data.
void Progress(double f) {
  if (gProgress) std::fprintf(stderr, "\rskysim: %5.1f%%", 100.0 * f);
}
// Called after success only. The truth writers' own reports stop short of 1, so this puts up the
// final figure and ends the line.
void ProgressDone() {
  if (gProgress) std::fprintf(stderr, "\rskysim: 100.0%%\n");
}

// Returns the exit code 1, so a subcommand can write "return Fail(...)" and main hands it on.
int Fail(const std::string& message) {
  std::fprintf(stderr, "skysim: %s\n", message.c_str());
  return 1;
}

// opts is keyed by the option with its dashes, and a repeated option keeps the last value.
// --channel may be repeated, so its values go to a list whose order becomes the channel order in
// the strip.
struct Args {
  std::map<std::string, std::string> opts;
  std::vector<std::string> channels;
};

// Parsing starts at argv[first], after the command and the scenario. Apart from --quiet, an option
// takes the next argument as its value whatever that looks like, so "--offset -500" stores "-500"
// and negative numbers need no special form.
bool ParseArgs(int argc, char** argv, int first, Args& a, std::string& error) {
  for (int i = first; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--quiet") {
      gProgress = false;
      continue;
    }
    // rfind with position 0 is a prefix test. An option in last place has no value and is refused
    // here too, which keeps the ++i below inside argv.
    if (k.rfind("-", 0) != 0 || i + 1 >= argc) {
      error = "bad argument '" + k + "'";
      return false;
    }
    if (k == "--channel") {
      a.channels.push_back(argv[++i]);
    } else {
      a.opts[k] = argv[++i];
    }
  }
  return true;
}

// An absent option yields def. One that is present must be a number as a whole, and error is set
// only when it is not.
bool Num(const Args& a, const char* key, double def, double* out, std::string& error) {
  auto it = a.opts.find(key);
  if (it == a.opts.end()) {
    *out = def;
    return true;
  }
  char* end = nullptr;
  *out = std::strtod(it->second.c_str(), &end);
  // strtod leaves end at the first character it could not use: at the start for an empty value, at
  // the "x" for "12x". Both are refused.
  if (end == it->second.c_str() || *end != 0) {
    error = std::string(key) + ": not a number";
    return false;
  }
  return true;
}

// An empty string stands for "not given", and the callers test for that.
std::string Str(const Args& a, const char* key) {
  auto it = a.opts.find(key);
  return it == a.opts.end() ? std::string() : it->second;
}

// --rinex takes precedence over --csv. With neither, the CSV goes to stdout.
int Truth(const sim::SimWorld& w, const Args& a) {
  std::string error;
  double start, duration, step;
  if (!Num(a, "--start", 0, &start, error) ||
      !Num(a, "--duration", w.sc.duration, &duration, error) ||
      !Num(a, "--step", 1, &step, error))
    return Fail(error);
  // The writers divide duration by step to count epochs, so a zero step has to be stopped before
  // they run.
  if (step <= 0 || duration < 0) return Fail("--step must be positive");
  const std::string rinex = Str(a, "--rinex");
  if (!rinex.empty()) {
    std::string nav = Str(a, "--nav");
    if (nav.empty()) {
      // "sky.obs" gives "sky.nav"; a path with no dot just gets ".nav" added.
      const size_t dot = rinex.rfind('.');
      nav = (dot == std::string::npos ? rinex : rinex.substr(0, dot)) + ".nav";
    }
    if (!sim::SimTruthWriteRinex(rinex, nav, w, start, duration, step, error, Progress))
      return Fail(error);
    ProgressDone();
    return 0;
  }
  const std::string csv = Str(a, "--csv");
  FILE* f = csv.empty() ? stdout : std::fopen(csv.c_str(), "w");
  if (!f) return Fail("cannot write " + csv);
  // On a terminal the progress line would otherwise land in the middle of the rows.
  if (csv.empty()) gProgress = false;
  const bool ok = sim::SimTruthWriteCsv(f, w, start, duration, step, Progress);
  // The file is closed before ok is looked at, so it is closed on both outcomes. fclose also
  // flushes, so a full disk may show up only here.
  if (f != stdout && std::fclose(f) != 0) return Fail("cannot write " + csv);
  if (!ok) return Fail("write failed");
  ProgressDone();
  return 0;
}

int NavBits(const sim::SimWorld& w, const Args& a) {
  std::string error;
  double prn, start, duration;
  if (!Num(a, "--prn", 0, &prn, error) || !Num(a, "--start", 0, &start, error) ||
      !Num(a, "--duration", 30, &duration, error))
    return Fail(error);
  const sim::SimEphemeris* eph = nullptr;
  for (const auto& e : w.satellites) {
    if (e.prn == static_cast<int>(prn)) eph = &e;
  }
  if (!eph) return Fail("PRN not in the scenario's set");
  const std::string out = Str(a, "-o");
  FILE* f = out.empty() ? stdout : std::fopen(out.c_str(), "w");
  if (!f) return Fail("cannot write " + out);
  // one line per bit: absolute bit index, GPS week, time of week of its
  // transmit edge, receive time of that edge on the receiver clock, bit
  sim::SimSatTruth s{};
  sim::SimSatelliteAt(w, *eph, start, s);
  // Pseudorange as time, so it includes the clock offsets as well as the flight time.
  const double travel = s.pseudorange / sim::kSpeedOfLight;
  // Takes the transmit time of what is received at start, in ms since the GPS epoch, and steps to
  // the next bit edge. With startWhole 100, start 0 and travel 0.075 s: 100000 - 75 = 99925, / 20
  // = 4996, + 1 = 4997. That edge leaves at 99940 ms and arrives 15 ms after start.
  const int64_t first = (w.sc.startWhole * 1000 + static_cast<int64_t>((start - travel) * 1000)) / 20 + 1;
  // A bit lasts 20 ms, hence 50 per second.
  const int count = static_cast<int>(duration * 50);
  std::vector<uint8_t> bits(static_cast<size_t>(count));
  sim::SimLnavBits(w.lnav, eph->prn, first, count, bits.data());
  std::fprintf(f, "bit_index,gps_week,tow_s,rx_time_s,bit\n");
  for (int i = 0; i < count; ++i) {
    const int64_t idx = first + i;
    // Bit indices count 20-ms steps from the GPS epoch, so this is absolute GPS time in ms; week
    // and time of week both come from it.
    const int64_t ms = idx * 20;
    const double txSinceStart = static_cast<double>(ms - w.sc.startWhole * 1000) / 1000.0;
    // travel belongs to the start of the run and only gives a first estimate of the arrival. The
    // pseudorange is evaluated again there, and the printed receive time uses the new value, so it
    // follows the satellite's motion.
    sim::SimSatelliteAt(w, *eph, txSinceStart + travel, s);
    std::fprintf(f, "%lld,%lld,%.2f,%.9f,%d\n", static_cast<long long>(idx),
                 static_cast<long long>(ms / 1000 / sim::kSecondsPerWeek),
                 static_cast<double>(ms % (int64_t{sim::kSecondsPerWeek} * 1000)) / 1000.0,
                 txSinceStart + s.pseudorange / sim::kSpeedOfLight, bits[static_cast<size_t>(i)]);
  }
  if (f != stdout && std::fclose(f) != 0) return Fail("cannot write " + out);
  return 0;
}

int Raw(const sim::SimWorld& w, const Args& a) {
  std::string error;
  double start, ms, bits, offset, seed;
  if (!Num(a, "--start", 0, &start, error) || !Num(a, "--ms", 1024, &ms, error) ||
      !Num(a, "--bits", 2, &bits, error) || !Num(a, "--offset", 0, &offset, error) ||
      !Num(a, "--seed", 1, &seed, error))
    return Fail(error);
  const std::string out = Str(a, "-o");
  if (out.empty()) return Fail("raw needs -o file");
  sim::SimCaptureParams p;
  p.startRx = start;
  p.milliseconds = static_cast<int>(ms);
  p.carrierOffsetHz = offset;
  p.seed = static_cast<uint64_t>(seed);
  std::vector<uint8_t> data;
  // SimRawCapture returns no error text, so the message names the likely causes itself.
  if (!sim::SimRawCapture(w, p, static_cast<int>(bits), data, Progress))
    return Fail("bad capture parameters (bits 1 or 2, ms > 0)");
  // Opened only once the capture exists, so refused parameters leave an earlier file untouched. A
  // failed open leaves the stream bad, and the test after write catches it.
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) return Fail("cannot write " + out);
  ProgressDone();
  return 0;
}

int Strip(const sim::SimWorld& w, const Args& a) {
  std::string error;
  double start, ms, gates, span, shift, seed;
  if (!Num(a, "--start", 0, &start, error) || !Num(a, "--ms", 512, &ms, error) ||
      !Num(a, "--gates", 15, &gates, error) || !Num(a, "--span", 2, &span, error) ||
      !Num(a, "--shift", 2, &shift, error) || !Num(a, "--seed", 1, &seed, error))
    return Fail(error);
  const std::string out = Str(a, "-o");
  if (out.empty()) return Fail("strip needs -o file");
  if (a.channels.empty()) return Fail("strip needs at least one --channel");
  sim::SimStripParams p;
  p.startRx = start;
  // The strip is counted in time samples of span ms: the default 512 ms at 2 ms gives 256. A
  // remainder shorter than one sample is dropped.
  p.timeSamples = static_cast<int>(ms / span);
  p.spanMs = static_cast<int>(span);
  p.gates = static_cast<int>(gates);
  p.seed = static_cast<uint64_t>(seed);
  for (const std::string& c : a.channels) {
    sim::SimStripChannel ch;
    // Defaults for the optional fields: 32767 equals kStripNoMigration, so the window stays put,
    // and the migration offset is 0.
    double v[5] = {0, 0, 0, 32767, 0};
    int n = 0;
    std::stringstream s(c);
    std::string item;
    while (n < 5 && std::getline(s, item, ':')) v[n++] = std::atof(item.c_str());
    // n counts the fields read. "7:1200:350" fills three and keeps both migration defaults; with
    // fewer than three the channel is not defined.
    if (n < 3) return Fail("--channel prn:freqHz:windowChips[:periodMs[:migOffsetMs]]");
    ch.prn = static_cast<int>(v[0]);
    ch.carrierHz = v[1];
    ch.windowChips = v[2];
    ch.migrationPeriodMs = static_cast<int>(v[3]);
    ch.migrationOffsetMs = static_cast<int>(v[4]);
    // The command line has one --shift for the whole strip, though each channel carries its own.
    ch.shift = static_cast<int>(shift);
    p.channels.push_back(ch);
  }
  std::vector<uint8_t> data;
  // Limits on span, gates and migration period are left to SimStrip, which explains a refusal in
  // error.
  if (!sim::SimStrip(w, p, data, error)) return Fail(error);
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) return Fail("cannot write " + out);
  return 0;
}

int If(const sim::SimWorld& w, const Args& a) {
  std::string error;
  double start, duration, rate, offset, seed;
  if (!Num(a, "--start", 0, &start, error) ||
      !Num(a, "--duration", w.sc.duration, &duration, error) ||
      !Num(a, "--rate", 2.048e6, &rate, error) || !Num(a, "--offset", 0, &offset, error) ||
      !Num(a, "--seed", 1, &seed, error))
    return Fail(error);
  const std::string out = Str(a, "-o");
  if (out.empty()) return Fail("if needs -o file");
  // samplesPerMs is an integer, so the rate must be whole kHz: 2.048 MHz becomes 2048 samples per
  // ms.
  if (rate < 2.048e6 || std::fmod(rate, 1000.0) != 0)
    return Fail("--rate must be a multiple of 1 kHz, 2.048 MHz or more");
  sim::SimCaptureParams p;
  p.startRx = start;
  // Here --duration is in seconds, while raw and strip take --ms.
  p.milliseconds = static_cast<int>(duration * 1000);
  p.samplesPerMs = static_cast<int>(rate / 1000);
  p.carrierOffsetHz = offset;
  p.seed = static_cast<uint64_t>(seed);
  if (!sim::SimIfWrite(out, w, p, error, Progress)) return Fail(error);
  ProgressDone();
  return 0;
}

}  // namespace

// Options are parsed before the scenario is loaded, so a bad argument is reported without building
// the world. The subcommands then share that world read-only. Exit codes are 0 for success, 1 for
// a failure and 2 for too few arguments.
int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 3 ? stderr : stdout);
    return argc < 3 ? 2 : 0;
  }
  const std::string cmd = argv[1];
  Args a;
  std::string error;
  if (!ParseArgs(argc, argv, 3, a, error)) return Fail(error + "\n" + kUsage);
  sim::SimScenario sc;
  if (!sim::SimScenarioLoad(argv[2], sc, error)) return Fail(error);
  sim::SimWorld w;
  if (!sim::SimWorldMake(sc, w, error)) return Fail(error);
  // A warning does not stop the run, and stderr keeps it out of data written to stdout.
  if (!w.warning.empty()) std::fprintf(stderr, "skysim: warning: %s\n", w.warning.c_str());
  if (cmd == "truth") return Truth(w, a);
  if (cmd == "navbits") return NavBits(w, a);
  if (cmd == "raw") return Raw(w, a);
  if (cmd == "strip") return Strip(w, a);
  if (cmd == "if") return If(w, a);
  return Fail("unknown command '" + cmd + "'\n" + kUsage);
}
