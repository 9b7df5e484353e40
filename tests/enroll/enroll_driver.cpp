// The enroll command with the test identity: what `quorvex-client enroll` does once bound to the
// node credential layer, runnable as its own process so the suite sees real streams and statuses.
#include <CLI/CLI.hpp>

#include "client/enroll/enroll.hpp"
#include "enroll/test_identity.hpp"

int main(int argc, char** argv) {
  qvx::client::enroll::EnrollOptions o;
  std::string dir;
  CLI::App app{"enroll with the test identity"};
  app.add_option("token", o.token_argument)->required();
  app.add_option("--hub-api", o.hub_api);
  app.add_flag("--insecure-tls", o.insecure_tls);
  app.add_flag("--force", o.force);
  app.add_option("--dir", dir)->required();
  CLI11_PARSE(app, argc, argv);
  o.state_dir = dir;
  return qvx::client::enroll::enroll_and_report(o, qvx::testing::test_identity_ops());
}
