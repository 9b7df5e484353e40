#pragma once
// The ngtcp2 callback table: free functions that forward to ConnCore and map failure to
// NGTCP2_ERR_CALLBACK_FAILURE.
#include <ngtcp2/ngtcp2.h>

namespace qvx::quic::detail {

ngtcp2_callbacks client_callbacks();
ngtcp2_callbacks server_callbacks();

}  // namespace qvx::quic::detail
