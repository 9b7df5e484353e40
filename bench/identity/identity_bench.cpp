// Wall time of the identity work that runs in the foreground of `csr` and `enroll`: the Argon2id
// host keys with their four lanes on four threads or on one, and a whole second `csr` run
// (stored key and CSR, so the time is the root-of-trust evaluation) on a fixture host without
// and with a simulated TPM.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "cert_manager/mesh_node.hpp"
#include "hardware/host_tree.hpp"
#include "hardware/kdf.hpp"
#include "hardware/root_of_trust.hpp"
#include "main/commands.hpp"
#include "swtpm_fixture.hpp"

namespace {

using qvx::testing::HostTree;
using qvx::testing::TempDir;

// The report box goes to standard error on every run; keep it out of the figures' output.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_SoftwareKey(benchmark::State& state) {
  qvx::hardware::kdf::set_lane_threads(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto k = qvx::hardware::derive_software_key("4c4c4544-0042-3510-8051-b7c04f4b4d32", "3c:ec:ef:12:34:56");
    benchmark::DoNotOptimize(k);
  }
  qvx::hardware::kdf::set_lane_threads(4);
}
BENCHMARK(BM_SoftwareKey)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HardwareKey(benchmark::State& state) {
  qvx::hardware::kdf::set_lane_threads(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto k = qvx::hardware::derive_hardware_key("4c4c4544-0042-3510-8051-b7c04f4b4d32", std::string(64, 'a'));
    benchmark::DoNotOptimize(k);
  }
  qvx::hardware::kdf::set_lane_threads(4);
}
BENCHMARK(BM_HardwareKey)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// A second `csr`-equivalent run on `host`, the first run done outside the timing.
void second_csr_run(benchmark::State& state, const HostTree& host) {
  TempDir dir;
  QuietStderr quiet;
  if (!qvx::cert::prepare_identity(dir.path(), host.path())) {
    state.SkipWithError("first run failed");
    return;
  }
  qvx::hardware::kdf::set_lane_threads(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto b = qvx::cert::prepare_identity(dir.path(), host.path());
    benchmark::DoNotOptimize(b);
  }
  qvx::hardware::kdf::set_lane_threads(4);
}

void BM_CsrSecondRunNoTpm(benchmark::State& state) {
  ::unsetenv("TPM2TOOLS_TCTI");
  ::unsetenv("TCTI");
  ::unsetenv("TEST_TCTI");
  HostTree host;
  host.desktop();
  second_csr_run(state, host);
}
BENCHMARK(BM_CsrSecondRunNoTpm)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CsrSecondRunSwtpm(benchmark::State& state) {
  if (!qvx::testing::missing_tpm_tools().empty()) {
    state.SkipWithError("swtpm or tpm2-tools missing");
    return;
  }
  auto tpm = qvx::testing::Swtpm::start();
  if (!tpm || !tpm->tool({"tpm2_createek", "-c", "0x81010001", "-G", "rsa"})) {
    state.SkipWithError("simulator could not be prepared");
    return;
  }
  ::setenv("TPM2TOOLS_TCTI", tpm->tcti().c_str(), 1);
  HostTree host;
  host.desktop();
  second_csr_run(state, host);
  ::unsetenv("TPM2TOOLS_TCTI");
}
BENCHMARK(BM_CsrSecondRunSwtpm)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
