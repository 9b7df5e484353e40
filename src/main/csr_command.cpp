#include "main/commands.hpp"
#include "util/console.hpp"

namespace qvx::cli {

// Not built yet: the identity layer provides it.
int csr_command(const std::filesystem::path&) {
  util::print_err("csr: not built yet\n");
  return 1;
}

}  // namespace qvx::cli
