# Every dependency is a Debian package installed by scripts/deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(TSS2 REQUIRED IMPORTED_TARGET tss2-esys tss2-tctildr tss2-mu tss2-rc)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# Standalone Asio is header-only; no Boost.
add_library(qvx_asio INTERFACE)
# Every unit must agree on how Asio allocates: its aligned-allocation detection depends on
# which standard headers came first, and a mismatch frees with the wrong function.
target_compile_definitions(qvx_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(qvx_asio INTERFACE Threads::Threads)

if(QVX_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QVX_BENCH)
  find_package(benchmark REQUIRED)
endif()
