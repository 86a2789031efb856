/*
 * Checks the truth writers through the files they produce. One test counts CSV rows against
 * SimTruthAt; the other hands the RINEX pair to RTKLIB's rnx2rtkp and compares its positions with
 * the scenario's. Each test works in its own temporary directory, and the second also needs the
 * shared navigation file and the installed solver.
 */
#include "sim/truth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// SKYTRACE_SHARED overrides the directory; unset or empty, the "shared" directory next to the
// repository is used.
std::string SharedFile(const std::string& name) {
  const char* env = std::getenv("SKYTRACE_SHARED");
  const std::string dir = env && *env ? env : std::string(SIM_REPO_DIR) + "/../shared";
  return dir + "/" + name;
}

class TruthFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/simtruthXXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(TruthFiles, CsvHasOneRowPerVisibleSatelliteAndEpoch) {
  sim::SimScenario sc;
  sc.startIsNow = false;
  // Two hours into GPS week 2400. With startIsNow off, the run does not depend on the clock of the
  // machine.
  sc.startWhole = int64_t{2400} * 604800 + 7200;
  sim::SimGeodeticToEcef(10, 20, 0, sc.rxEcef);
  sim::SimWorld w;
  std::string error;
  ASSERT_TRUE(sim::SimWorldMake(sc, w, error)) << error;
  const std::string path = dir_ + "/t.csv";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(sim::SimTruthWriteCsv(f, w, 0, 2, 1, nullptr));
  std::fclose(f);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("t_rx_s,gps_week,gps_tow_s,prn,", 0), 0u);
  size_t expected = 0;
  // Duration 2 at step 1 means three epochs, since the writer includes both ends.
  for (double t : {0.0, 1.0, 2.0}) expected += sim::SimTruthAt(w, t, nullptr).size();
  size_t rows = 0;
  while (std::getline(in, line)) ++rows;
  EXPECT_EQ(rows, expected);
}

// RTKLIB's single-point solution on our observations and navigation file
// must land on the scenario's position: any error in orbits, clocks, light
// time, Earth rotation or the file formats shows as metres.
TEST_F(TruthFiles, PeerSinglePointSolutionLandsOnTheScenario) {
  // The shared data and the peer (scripts/setup installs rtklib) are always
  // there for the project: either missing fails.
  const std::string nav = SharedFile("data/brdc0010.22n");
  ASSERT_TRUE(std::ifstream(nav).good()) << nav << " missing";
  ASSERT_EQ(std::system("command -v rnx2rtkp >/dev/null 2>&1"), 0) << "no rnx2rtkp (scripts/setup installs rtklib)";
  sim::SimScenario sc;
  std::string error;
  // Ionosphere, troposphere and noise are off, so what remains is geometry and clocks. The 3e-4 s
  // clock offset shifts every pseudorange by about 90 km, which the solver must absorb in its own
  // clock estimate.
  ASSERT_TRUE(sim::SimScenarioParse(
      "start = 2400 522000\nephemeris = " + nav +
          "\nposition = 48.137 11.575 519.5\nclock_offset = 3e-4\nclock_drift = 0.7\n"
          "ionosphere = off\ntroposphere = off\nnoise = off\nelevation_mask = 5\n",
      "", sc, error))
      << error;
  sim::SimWorld w;
  ASSERT_TRUE(sim::SimWorldMake(sc, w, error)) << error;
  const std::string obs = dir_ + "/sky.obs", navOut = dir_ + "/sky.nav";
  ASSERT_TRUE(sim::SimTruthWriteRinex(obs, navOut, w, 0, 60, 1, error, nullptr)) << error;
  {
    // The solver's settings mirror the scenario: same 5 degree mask, no atmosphere corrections,
    // broadcast orbits, GPS only. Output as xyz can be compared with rxEcef without conversion.
    std::ofstream conf(dir_ + "/spp.conf");
    conf << "pos1-posmode=single\npos1-frequency=l1\npos1-elmask=5\npos1-ionoopt=off\n"
            "pos1-tropopt=off\npos1-sateph=brdc\npos1-navsys=1\nout-solformat=xyz\n";
  }
  const std::string cmd = "rnx2rtkp -k '" + dir_ + "/spp.conf' -o '" + dir_ + "/out.pos' '" +
                          obs + "' '" + navOut + "' >'" + dir_ + "/log' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ + "/out.pos");
  std::string line;
  int fixes = 0;
  double worst = 0;
  while (std::getline(in, line)) {
    // Lines starting with % are the solver's header.
    if (line.empty() || line[0] == '%') continue;
    std::istringstream s(line);
    std::string date, time;
    double x, y, z;
    ASSERT_TRUE(static_cast<bool>(s >> date >> time >> x >> y >> z)) << line;
    const double d = std::sqrt((x - sc.rxEcef[0]) * (x - sc.rxEcef[0]) +
                               (y - sc.rxEcef[1]) * (y - sc.rxEcef[1]) +
                               (z - sc.rxEcef[2]) * (z - sc.rxEcef[2]));
    worst = std::max(worst, d);
    ++fixes;
  }
  // 0 to 60 s at 1 s is 61 epochs. Without this check, epochs with no solution would go unnoticed
  // and the worst error would cover only the rest.
  EXPECT_EQ(fixes, 61);
  // Pseudoranges are written to the millimetre, so rounding in the file takes up little of this
  // 0.1 m limit.
  EXPECT_LT(worst, 0.1);
  RecordProperty("worst_m", std::to_string(worst));
  std::printf("worst %.4f m over %d fixes\n", worst, fixes);
}

}  // namespace
