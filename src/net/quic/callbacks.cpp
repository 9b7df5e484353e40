/*
 * Builds the ngtcp2 callback tables for client and server connections. Connection events go
 * through `user_data` to the ConnCore that created the connection, and its integer result is
 * returned to ngtcp2 unchanged. Key derivation, encryption, key update and path challenge use the
 * stock ngtcp2_crypto handlers. Both roles share one base table and add only their own
 * initial-packet handlers. Randomness for connection IDs and tokens comes from GnuTLS.
 */
#include "net/quic/callbacks.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdlib>

#include "net/quic/cid.hpp"
#include "net/quic/conn_core.hpp"

namespace qvx::quic::detail {
namespace {

// `user_data` is the ConnCore pointer passed to ngtcp2 when the connection was created.
ConnCore& self(void* user_data) { return *static_cast<ConnCore*>(user_data); }

int handshake_completed(ngtcp2_conn*, void* ud) { return self(ud).on_handshake_completed(); }
int handshake_confirmed(ngtcp2_conn*, void* ud) { return self(ud).on_handshake_confirmed(); }

// ngtcp2 delivers stream data in order, so the offset is not passed on. `sud` is the per-stream
// user data.
int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
  return self(ud).on_stream_data(flags, id, data, len, sud);
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                             std::uint64_t len, void* ud, void* sud) {
  return self(ud).on_acked(id, offset, len, sud);
}

int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud).on_stream_open(id); }

// The close flags and application error code are dropped; the handler gets only the stream ID and
// its user data.
int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void* sud) {
  return self(ud).on_stream_close(id, sud);
}

// Of a reset, only the application error code is passed on.
int stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* ud, void* sud) {
  return self(ud).on_stream_reset(code, sud);
}

int stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void* sud) {
  return self(ud).on_stop_sending(sud);
}

int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  return self(ud).on_extend_max_streams();
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void* sud) {
  return self(ud).on_extend_max_stream_data(sud);
}

// The random context is ignored; every random byte comes from random_bytes, which aborts if the
// source fails.
void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// ngtcp2 asks for a fresh connection ID of `cidlen` bytes together with its stateless reset token;
// both are filled by ConnCore.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                          void* ud) {
  return self(ud).on_new_cid(cid, token, cidlen);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return self(ud).on_remove_cid(cid);
}

ngtcp2_callbacks common() {
  // Value-initialising leaves null every callback not assigned below.
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  cb.rand = rand;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.handshake_confirmed = handshake_confirmed;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = stream_stop_sending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

}  // namespace

ngtcp2_callbacks client_callbacks() {
  ngtcp2_callbacks cb = common();
  // The client additionally sends the first Initial packet and handles a server Retry.
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  return cb;
}

ngtcp2_callbacks server_callbacks() {
  ngtcp2_callbacks cb = common();
  // The server instead derives its initial keys from the client's first Initial packet.
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  return cb;
}

// GNUTLS_RND_RANDOM is the GnuTLS level meant for keys and nonces.
void random_bytes(std::uint8_t* p, std::size_t n) {
  // A failing random source leaves no safe way on.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) std::abort();
}

void random_cid(ngtcp2_cid& cid) {
  // Every ID issued is kCidLen bytes long, so an endpoint can cut a short-header DCID out of a
  // packet without knowing the connection.
  cid.datalen = kCidLen;
  random_bytes(cid.data, kCidLen);
}

}  // namespace qvx::quic::detail
