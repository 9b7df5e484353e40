#include "main/commands.hpp"
#include "util/console.hpp"

namespace qvx::cli {

// Not built yet: the identity layer provides it.
int fingerprint_command(const std::filesystem::path&) {
  util::print_err("fingerprint: not built yet\n");
  return 1;
}

}  // namespace qvx::cli
