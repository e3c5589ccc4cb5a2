/*
 * Runs one QUIC connection over a UDP socket with ngtcp2 and GnuTLS, and joins each bidirectional
 * QUIC stream to a local stream socket pair whose other end goes to the caller. All connection
 * state lives in Link::impl and is touched only on its strand. readLoop feeds datagrams to ngtcp2,
 * timerLoop drives its expiry, and flush writes packets, batching same-sized ones for segmentation
 * offload. The ngtcp2 callbacks record window credit, stream grants, resets and closed streams;
 * applyDeferred passes these back to ngtcp2 at the start of the next flush. A listener takes one
 * handshake at a time and goes back to waiting after a refused one. Link's public calls spawn onto
 * the strand.
 */
#include "p2p/quic.h"
#include "platform/net.h"
#include "platform/sockets.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace ovelis::p2p {

namespace {

using udp = asio::ip::udp;
using clock = std::chrono::steady_clock;
using genericSocket = asio::generic::stream_protocol::socket;
// Errors, cancellation included, come back in the result tuple instead of being thrown, so every
// wait re-checks its own condition.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Length of every connection id this side makes; the server also passes it to ngtcp2 as the id
// length of short-header packets.
constexpr std::size_t kCIDLen = 18;
// Bytes asked for in each read from the local side of a stream.
constexpr std::size_t kChunk = 64 * 1024;
// Packets written before the strand is given back to the other work queued on it.
constexpr int kPacketsPerTurn = 256;
// The largest datagram written, and how many of them go to the kernel in one call (segmentation
// offload): on a fast path the cost of a packet is mostly its system call.
constexpr std::size_t kMaxPacket = 1452;
// With kMaxPacket this sizes txbuf: 1452 * 32 = 46,464 bytes.
constexpr int kMaxSegments = 32;
// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// ngtcp2 timestamps are steady-clock nanoseconds since that clock's epoch; armTimer relies on this
// to turn an expiry back into a time_point.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
}

// Milliseconds to ngtcp2 nanoseconds: 2000 ms gives 2,000,000,000.
ngtcp2_duration ns(std::chrono::milliseconds d) { return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS; }

void randomBytes(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

void randCb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

// Copies the raw sockaddr bytes ngtcp2 holds and sets the endpoint's length to match.
udp::endpoint toEndpoint(const ngtcp2_addr& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

std::string endpointText(const udp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

// A wait another coroutine on the same strand ends early by cancelling the timer.
asio::awaitable<void> waitOn(asio::steady_timer& t, clock::time_point until = clock::time_point::max()) {
  // Setting the expiry here also replaces any earlier one; until defaults to never, so only a
  // cancel ends the wait.
  t.expires_at(until);
  co_await t.async_wait(kTuple);
}

// Ids match only when both the lengths and the bytes are equal.
bool cidEqual(const ngtcp2_cid& a, const std::uint8_t* data, std::size_t len) {
  return a.datalen == len && std::memcmp(a.data, data, len) == 0;
}

}  // namespace

// One QUIC stream and its local socket, shared by pumpIn, pumpOut and the connection's callbacks,
// all on the strand.
struct stream {
  explicit stream(asio::any_io_executor ex) : sock(ex), inWake(ex), outWake(ex) {}
  std::int64_t id = -1;
  genericSocket sock;
  // Peer to local side.
  std::vector<std::uint8_t> in;  // arrived, not yet written; bounded by the stream's window
  bool inFin = false;
  bool inReset = false;
  bool readStopped = false;  // the local side went away: peer data is dropped
  asio::steady_timer inWake;
  // Local side to peer. `out` holds bytes from offset `outBase` until acknowledged.
  std::deque<std::vector<std::uint8_t>> out;
  // Stream offset of the first byte in out[0].
  std::uint64_t outBase = 0;
  // Offset just past the last byte read from the local side.
  std::uint64_t outEnd = 0;
  // How far ngtcp2 has taken bytes into packets; it lies between acked and outEnd.
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool outEof = false;
  bool finSent = false;
  bool outStopped = false;  // peer asked us to stop, or the local side failed
  // A reset still to be written with ngtcp2_conn_shutdown_stream_write at the next flush.
  bool resetPending = false;
  asio::steady_timer outWake;
  // Set when ngtcp2 has closed the stream or the connection is ending; after that neither pump
  // touches QUIC for it.
  bool quicClosed = false;

  // True while some unsent data, or the FIN, is left and nothing has stopped the stream.
  bool wantsToSend() const { return !outStopped && !quicClosed && (sent < outEnd || (outEof && !finSent)); }
  // Points up to max vectors at the bytes from `sent` on, skipping whole chunks already sent.
  // Example: outBase 100, chunks of 50 and 80, sent 170. The first chunk ends at 150 and is
  // skipped; the second runs from 150 to 230, so its vector skips 20 bytes and has a length of 60.
  std::size_t pendingVecs(ngtcp2_vec* v, std::size_t max) const {
    std::size_t n = 0;
    std::uint64_t off = outBase;
    for (const auto& c : out) {
      if (n == max) break;
      std::uint64_t end = off + c.size();
      if (end > sent) {
        std::uint64_t skip = sent > off ? sent - off : 0;
        v[n].base = const_cast<std::uint8_t*>(c.data()) + skip;
        v[n].len = static_cast<std::size_t>(c.size() - skip);
        ++n;
      }
      off = end;
    }
    return n;
  }
  // Acknowledgements may come out of order, so acked only moves forward. Chunks lying wholly below
  // it are dropped: with outBase 0, chunks of 50 and 80 and an ack up to 60, only the first goes
  // and outBase becomes 50.
  void ackTo(std::uint64_t upTo) {
    acked = std::max(acked, upTo);
    while (!out.empty() && outBase + out.front().size() <= acked) {
      outBase += out.front().size();
      out.pop_front();
    }
  }
};

// Shared by the Link, the coroutines and the async handlers through shared_from_this; phase moves
// from waiting (server only) to handshaking, established and closed.
struct Link::impl : std::enable_shared_from_this<impl> {
  enum class phase { waiting, handshaking, established, closed };

  impl(asio::any_io_executor io, udp::socket s, bool isServer, QUICLimits l, logging::Logger lg)
      : strand(asio::make_strand(io)), sock(std::move(s)), server(isServer), lim(l), log(std::move(lg)),
        timer(strand), acceptWake(strand), txbuf(kMaxPacket * kMaxSegments), rxbuf(64 * 1024) {
    // Secret from which every stateless reset token of this connection is derived.
    randomBytes(resetSecret.data(), resetSecret.size());
    // ngtcp2's GnuTLS glue finds the connection through this ref, which is stored as the session
    // pointer.
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<impl*>(r->user_data)->conn; };
    ref.user_data = this;
  }
  // The session goes before the client credentials it was given.
  ~impl() { dropConn(); if (clientCreds) gnutls_certificate_free_credentials(clientCreds); }

  asio::strand<asio::any_io_executor> strand;
  udp::socket sock;
  const bool server;
  const QUICLimits lim;
  logging::Logger log;
  ServerTLS stls;
  ClientTLS ctls;
  gnutls_certificate_credentials_t clientCreds = nullptr;

  udp::endpoint local;
  udp::endpoint remote;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_cid odcid{};  // the client's first destination id, while a handshake runs
  phase ph = phase::waiting;
  // While true, a server with no connection may start a handshake for a new client.
  bool accepting = true;
  base::Error attemptErr;  // why the last handshake was refused
  base::Error closeCause;
  const char* refusal = nullptr;  // set by the TLS checks, sent as the close reason
  std::array<std::uint8_t, 32> resetSecret{};

  asio::steady_timer timer;
  bool timerArmed = false;  // a wait on `timer` is due at armedAt
  clock::time_point armedAt{};
  // Timers of coroutines in waitState; notifyState cancels them all to wake them.
  std::list<asio::steady_timer*> stateWaiters;
  std::map<std::int64_t, std::shared_ptr<stream>> streams;
  // Ids closed by ngtcp2, removed from streams at the next flush so that the callback does not
  // erase the stream it was handed.
  std::vector<std::int64_t> closedStreams;
  // Peer-opened streams that have closed, each returned to the peer as one more stream it may
  // open.
  std::uint64_t streamsToGrant = 0;
  std::deque<base::AcceptedStream> incoming;
  asio::steady_timer acceptWake;
  // Set while an async wait for a writable socket is outstanding; flush does nothing until it
  // ends.
  bool sendBlocked = false;
  // At most one posted flush is queued at any time.
  bool flushQueued = false;
  // Cleared for good the first time segmented sending is reported as unsupported.
  bool gso = true;
  std::vector<std::uint8_t> txbuf;
  std::vector<std::uint8_t> rxbuf;

  // ---- set-up ----

  ngtcp2_callbacks callbacks() const {
    // The server takes the client's Initial while the client creates it and handles Retry; the
    // rest is shared between the two roles.
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = randCb;
    cb.get_new_connection_id = onNewCID;
    cb.handshake_completed = onHandshakeCompleted;
    cb.recv_stream_data = onStreamData;
    cb.stream_open = onStreamOpen;
    cb.stream_close = onStreamClose;
    cb.stream_reset = onStreamReset;
    cb.stream_stop_sending = onStopSending;
    cb.acked_stream_data_offset = onAcked;
    cb.extend_max_local_streams_bidi = onMoreLocalStreams;
    return cb;
  }

  // Both windows may grow from the initial values in params up to these limits; every packet stays
  // within kMaxPacket.
  ngtcp2_settings settings() const {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = nowTs();
    s.max_window = lim.maxConnWindow;
    s.max_stream_window = lim.maxStreamWindow;
    s.handshake_timeout = ns(lim.handshakeTimeout);
    s.max_tx_udp_payload_size = kMaxPacket;
    return s;
  }

  // Only bidirectional streams are allowed, at most lim.maxStreams open at once from the peer.
  ngtcp2_transport_params params() const {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = lim.maxStreams;
    p.initial_max_streams_uni = 0;
    p.initial_max_stream_data_bidi_local = lim.streamWindow;
    p.initial_max_stream_data_bidi_remote = lim.streamWindow;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = lim.connWindow;
    p.max_idle_timeout = ns(lim.idleTimeout);
    return p;
  }

  // The returned path borrows the addresses of `local` and `peer`, so both must still exist while
  // it is used.
  ngtcp2_path pathTo(udp::endpoint& peer) {
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(peer.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(peer.size());
    return path;
  }

  // Builds the GnuTLS session for either role and hands it to the connection; ngtcp2 must already
  // have made conn.
  base::Error tlsSession(unsigned flags) {
    int rv = gnutls_init(&tls, flags);
    if (rv == 0) rv = gnutls_priority_set_direct(tls, kPriority, nullptr);
    if (rv < 0) return base::Error::New(std::string("p2p: tls session: ") + gnutls_strerror(rv));
    int cr = server ? ngtcp2_crypto_gnutls_configure_server_session(tls) : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (cr != 0) return base::Error::New("p2p: tls session: quic set-up failed");
    // Lets the static checks and ngtcp2's glue reach this impl through of().
    gnutls_session_set_ptr(tls, &ref);
    const std::string& alpn = server ? std::string(kALPN) : ctls.alpn;
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())};
    // The server fails the handshake when the client offers no ALPN protocol that matches its own.
    rv = gnutls_alpn_set_protocols(tls, &proto, 1, server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv == 0) {
      rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, server ? stls.cert->Credentials() : clientCreds);
    }
    // The server accepts only a client whose SNI equals stls.sni.
    if (rv == 0 && server) gnutls_handshake_set_post_client_hello_function(tls, checkServerName);
    if (rv == 0 && !server) rv = gnutls_server_name_set(tls, GNUTLS_NAME_DNS, ctls.sni.data(), ctls.sni.size());
    if (rv < 0) return base::Error::New(std::string("p2p: tls session: ") + gnutls_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return {};
  }

  // Creates the server side of a connection from a client's first Initial, with a fresh random
  // source id.
  base::Error newServerConn(const ngtcp2_pkt_hd& hd, udp::endpoint& from) {
    ngtcp2_cid scid;
    scid.datalen = kCIDLen;
    randomBytes(scid.data, kCIDLen);
    auto p = params();
    // The client's first destination id goes back in the transport parameters, which the client
    // checks.
    p.original_dcid = hd.dcid;
    p.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, resetSecret.data(), resetSecret.size(), &scid);
    auto s = settings();
    auto cb = callbacks();
    auto path = pathTo(from);
    int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
    if (rv != 0) {
      conn = nullptr;
      return base::Error::New(std::string("p2p: quic connection: ") + ngtcp2_strerror(rv));
    }
    // Kept so that ownsCID still accepts packets the client sends to that first id.
    odcid = hd.dcid;
    refusal = nullptr;
    if (auto err = tlsSession(GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)) {
      dropConn();
      return err;
    }
    keepAlive();
    ph = phase::handshaking;
    return {};
  }

  // Zero leaves keep-alive off.
  void keepAlive() {
    if (lim.keepAlive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn, ns(lim.keepAlive));
  }

  // Creates the client connection to `to` with random ids; the first flush sends its Initial.
  base::Error newClientConn(udp::endpoint& to) {
    int rv = gnutls_certificate_allocate_credentials(&clientCreds);
    if (rv < 0) return base::Error::New(std::string("p2p: tls credentials: ") + gnutls_strerror(rv));
    // Every server certificate is checked by checkFingerprint.
    gnutls_certificate_set_verify_function(clientCreds, checkFingerprint);
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCIDLen;
    scid.datalen = kCIDLen;
    randomBytes(dcid.data, kCIDLen);
    randomBytes(scid.data, kCIDLen);
    auto s = settings();
    auto p = params();
    auto cb = callbacks();
    auto path = pathTo(to);
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
    if (rv != 0) {
      conn = nullptr;
      return base::Error::New(std::string("p2p: quic connection: ") + ngtcp2_strerror(rv));
    }
    if (auto err = tlsSession(GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA)) {
      dropConn();
      return err;
    }
    keepAlive();
    remote = to;
    ph = phase::handshaking;
    return {};
  }

  // Safe to call more than once; it deletes the connection before the TLS session it points to.
  void dropConn() {
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
  }

  // ---- TLS checks ----

  static impl* of(gnutls_session_t s) {
    // The session pointer is the ref that tlsSession stored, and its user_data is this impl.
    auto* r = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    return static_cast<impl*>(r->user_data);
  }

  // Runs after the ClientHello is parsed; a name that is not DNS, does not fit the 256-byte buffer
  // or differs from stls.sni ends the handshake.
  static int checkServerName(gnutls_session_t s) {
    impl* self = of(s);
    std::array<char, 256> name{};
    std::size_t len = name.size();
    unsigned type = 0;
    int rv = gnutls_server_name_get(s, name.data(), &len, &type, 0);
    if (rv < 0 || type != GNUTLS_NAME_DNS || std::string(name.data(), len) != self->stls.sni) {
      self->refusal = "p2p: wrong nonce";
      return GNUTLS_E_UNRECOGNIZED_NAME;
    }
    return 0;
  }

  // Passes only when the SHA-256 of the first certificate the server sent equals ctls.fingerprint;
  // this replaces any check by a certificate authority.
  static int checkFingerprint(gnutls_session_t s) {
    impl* self = of(s);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (certs && n > 0 &&
        FingerprintOf(std::span<const std::uint8_t>(certs[0].data, certs[0].size)) == self->ctls.fingerprint) {
      return 0;
    }
    self->refusal = "p2p: server certificate does not match the fingerprint";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }

  bool alpnIsOurs() const {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls, &proto) != 0) return false;
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size) == kALPN;
  }

  // ---- ngtcp2 callbacks (never write from inside them) ----

  static int onNewCID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    // Fills a random id of the length asked for, with its reset token derived from resetSecret.
    auto* self = static_cast<impl*>(ud);
    cid->datalen = cidlen;
    randomBytes(cid->data, cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, self->resetSecret.data(), self->resetSecret.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // A negotiated ALPN other than kALPN fails the connection, and refusal becomes the reason given
  // to the peer.
  static int onHandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* self = static_cast<impl*>(ud);
    if (!self->alpnIsOurs()) {
      self->refusal = "p2p: wrong protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self->ph = phase::established;
    // Once established, no further handshakes are taken.
    self->accepting = false;
    // The remote is read from the connection's current path.
    self->remote = toEndpoint(ngtcp2_conn_get_path(self->conn)->remote);
    self->notifyState();
    return 0;
  }

  // Only peer-opened bidirectional streams are bridged; any other id is left alone.
  static int onStreamOpen(ngtcp2_conn* c, std::int64_t id, void* ud) {
    auto* self = static_cast<impl*>(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto made = self->newStream(id);
    if (!made.Ok()) {
      self->log.Warn("p2p: stream refused", {{"err", made.err.Text()}});
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Gives the later callbacks for this id the stream pointer as their stream user data.
    ngtcp2_conn_set_stream_user_data(c, id, self->streams[id].get());
    self->incoming.push_back(std::move(made.value));
    self->acceptWake.cancel();
    return 0;
  }

  static int onStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                          std::size_t len, void* ud, void* sud) {
    auto* self = static_cast<impl*>(ud);
    auto* s = static_cast<stream*>(sud);
    // A stream with no record or no reader still has its bytes counted as consumed.
    if (!s || s->readStopped) {
      // Nobody reads it: granted back at once so the connection's window does not shrink.
      self->consumedLater(id, len);
      return 0;
    }
    s->in.insert(s->in.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->inFin = true;
    s->inWake.cancel();
    return 0;
  }

  static int onStreamClose(ngtcp2_conn* c, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void* sud) {
    auto* self = static_cast<impl*>(ud);
    if (auto* s = static_cast<stream*>(sud)) {
      s->quicClosed = true;
      s->inWake.cancel();
      s->outWake.cancel();
    }
    // Closing a stream the peer opened gives the peer room for one more.
    if (!ngtcp2_conn_is_local_stream(c, id)) ++self->streamsToGrant;
    self->closedStreams.push_back(id);
    return 0;
  }

  // Data already buffered from the peer is dropped; pumpIn sees inReset and closes the local
  // socket.
  static int onStreamReset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*, void* sud) {
    if (auto* s = static_cast<stream*>(sud)) {
      s->inReset = true;
      s->in.clear();
      s->inWake.cancel();
    }
    return 0;
  }

  // The peer no longer wants our data: reading stops, and a reset of our side is written at the
  // next flush.
  static int onStopSending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void* sud) {
    if (auto* s = static_cast<stream*>(sud)) {
      s->outStopped = true;
      s->resetPending = true;
      s->outWake.cancel();
    }
    return 0;
  }

  // offset + len is the new acknowledged end.
  static int onAcked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*, void* sud) {
    if (auto* s = static_cast<stream*>(sud)) {
      s->ackTo(offset + len);
      s->outWake.cancel();
    }
    return 0;
  }

  // Wakes an openStream blocked on STREAM_ID_BLOCKED.
  static int onMoreLocalStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
    static_cast<impl*>(ud)->notifyState();
    return 0;
  }

  // ---- streams ----

  std::vector<std::pair<std::int64_t, std::size_t>> consumed;  // granted back after the callbacks
  // The credit cannot be given back inside a callback; applyDeferred adds it at the next flush.
  void consumedLater(std::int64_t id, std::size_t n) { consumed.emplace_back(id, n); }

  // Makes the local socket pair, keeps `ours` inside the stream and starts both pumps; `theirs` is
  // for the caller, labelled with the remote's address.
  base::Result<base::AcceptedStream> newStream(std::int64_t id) {
    platform::Socket ours, theirs;
    if (auto pec = platform::LocalStreamPair(ours, theirs)) return base::Error::FromCode(pec);
    auto s = std::make_shared<stream>(strand);
    s->id = id;
    if (auto ec = platform::AdoptStream(ours, s->sock)) return base::Error::FromCode(ec);
    streams[id] = s;
    auto self = shared_from_this();
    asio::co_spawn(strand, pumpIn(self, s), asio::detached);
    asio::co_spawn(strand, pumpOut(self, s), asio::detached);
    return base::AcceptedStream{std::move(theirs), endpointText(remote)};
  }

  // Peer data to the local side; the window grows by what was written.
  static asio::awaitable<void> pumpIn(std::shared_ptr<impl> self, std::shared_ptr<stream> s) {
    // The window is extended only by what has been written locally, so a slow local reader holds
    // back the peer.
    for (;;) {
      while (s->in.empty() && !s->inFin && !s->inReset && !s->quicClosed && self->ph != phase::closed) {
        co_await waitOn(s->inWake);
      }
      // Reached only when nothing is buffered and the stream is finished, reset, closed or the
      // link has ended. A clean FIN closes just the sending half, so the reader sees end of file;
      // anything else closes the socket.
      if (s->in.empty()) {
        boost::system::error_code ec;
        if (s->inFin && !s->inReset) {
          s->sock.shutdown(asio::socket_base::shutdown_send, ec);
        } else {
          s->sock.close(ec);
        }
        co_return;
      }
      // Everything that has arrived goes in one write.
      std::vector<std::uint8_t> chunk;
      chunk.swap(s->in);
      // While this write waits, onStreamData may append to s->in.
      auto [ec, n] = co_await asio::async_write(s->sock, asio::buffer(chunk), kTuple);
      if (ec) {
        // The local side is gone: stop the peer sending on this stream.
        s->readStopped = true;
        // Both the failed chunk and whatever arrived during the write are counted, so the
        // connection's window gets all of it back.
        self->consumedLater(s->id, chunk.size() + s->in.size());
        s->in.clear();
        if (self->conn && !s->quicClosed) ngtcp2_conn_shutdown_stream_read(self->conn, s->id, 0);
        self->flush();
        co_return;
      }
      // Only the written bytes are credited, and flushSoon batches the credit of several writes
      // into one flush.
      self->consumedLater(s->id, n);
      self->flushSoon();
    }
  }

  // Local data to the peer, read only while what is unacknowledged fits the send buffer.
  static asio::awaitable<void> pumpOut(std::shared_ptr<impl> self, std::shared_ptr<stream> s) {
    for (;;) {
      // Back-pressure: with a sendBuffer of 1 MiB and 1 MiB written but not yet acknowledged, the
      // pump stops reading until onAcked wakes it.
      while (!s->outStopped && !s->quicClosed && self->ph != phase::closed && s->outEnd - s->acked >= self->lim.sendBuffer) {
        co_await waitOn(s->outWake);
      }
      if (s->outStopped || s->quicClosed || self->ph == phase::closed) co_return;
      // The checks are repeated after the read, since the link or stream may end while it waits.
      std::vector<std::uint8_t> chunk(kChunk);
      auto [ec, n] = co_await s->sock.async_read_some(asio::buffer(chunk), kTuple);
      if (s->outStopped || s->quicClosed || self->ph == phase::closed) co_return;
      if (ec) {
        // End of the local side's data: the peer sees the end of the stream. Anything else is an abort.
        if (ec == asio::error::eof) {
          s->outEof = true;
        } else {
          s->outStopped = true;
          s->resetPending = true;
        }
        self->flush();
        co_return;
      }
      // A read under 16 KiB is copied into a buffer of its own size, so a 64 KiB allocation is not
      // held by a 1,000-byte chunk; a larger one only shrinks its size.
      if (n < kChunk / 4) chunk = std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      else chunk.resize(n);
      s->outEnd += n;
      s->out.push_back(std::move(chunk));
      self->flush();
    }
  }

  // ---- packets in ----

  bool ownsCID(const std::uint8_t* dcid, std::size_t len) const {
    // Whether a packet's destination id belongs to this connection: the client's first id or any
    // of our current source ids.
    if (!conn) return false;
    if (cidEqual(odcid, dcid, len)) return true;
    // Every datagram asks: no allocation for the few ids a connection has.
    std::array<ngtcp2_cid, 16> fixed;
    std::vector<ngtcp2_cid> more;
    ngtcp2_cid* ids = fixed.data();
    // Sixteen ids fit on the stack; only a connection with more uses the heap.
    if (std::size_t n = ngtcp2_conn_get_num_scid(conn); n > fixed.size()) {
      more.resize(n);
      ids = more.data();
    }
    std::size_t n = ngtcp2_conn_get_scid(conn, ids);
    for (std::size_t i = 0; i < n; ++i) {
      if (cidEqual(ids[i], dcid, len)) return true;
    }
    return false;
  }

  // Sends CONNECTION_CLOSE with CONNECTION_REFUSED, swapping the ids so that the reply is
  // addressed to the sender's source id.
  void refuse(udp::endpoint& from, const ngtcp2_version_cid& vc) {
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, vc.scid, vc.scidlen);
    ngtcp2_cid_init(&scid, vc.dcid, vc.dcidlen);
    auto n = ngtcp2_crypto_write_connection_close(txbuf.data(), txbuf.size(), vc.version, &dcid, &scid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) send(from, static_cast<std::size_t>(n));
  }

  // The server drops datagrams it cannot parse. A server with a connection drops those for other
  // ids, and a server that is not accepting drops all. Long-header senders are told they were
  // refused; short-header ones get no reply.
  void onDatagram(udp::endpoint& from, const std::uint8_t* data, std::size_t n) {
    if (ph == phase::closed) return;
    if (server) {
      ngtcp2_version_cid vc;
      int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCIDLen);
      if (rv != 0) return;
      // The top bit of the first byte marks a long header.
      const bool longHeader = (data[0] & 0x80) != 0;
      if (conn) {
        // One handshake at a time: a client that finished its side may still be unconfirmed here,
        // and a newcomer must not take its place.
        if (!ownsCID(vc.dcid, vc.dcidlen)) {
          if (longHeader) refuse(from, vc);
          return;
        }
      } else {
        if (!accepting) {
          if (longHeader) refuse(from, vc);
          return;
        }
        ngtcp2_pkt_hd hd;
        // Only a valid client Initial starts a connection.
        if (ngtcp2_accept(&hd, data, n) != 0) return;
        if (auto err = newServerConn(hd, from)) {
          log.Warn("p2p: handshake failed", {{"err", err.Text()}, {"remote", endpointText(from)}});
          return;
        }
      }
    }
    if (!conn) return;
    auto path = pathTo(from);
    ngtcp2_pkt_info pi{};
    // Any failure, a close from the peer included, goes through onConnError.
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, nowTs());
    if (rv != 0) onConnError(rv);
  }

  // One receive; a coalesced run of datagrams (GRO) is split again. False when nothing was waiting.
  bool receiveOne() {
    udp::endpoint from;
    std::size_t seg = 0;
    std::error_code rec;
    // n is the total length of the datagrams received and seg the length of each; the last may be
    // shorter.
    std::size_t n = platform::ReceiveCoalesced(sock, rxbuf.data(), rxbuf.size(), from, seg, rec);
    // Another error is an ICMP report: go on reading.
    if (rec) return rec != std::errc::operation_would_block && rec != std::errc::resource_unavailable_try_again;
    // 3000 bytes with seg 1200 give datagrams of 1200, 1200 and 600.
    for (std::size_t off = 0; off < n && ph != phase::closed; off += seg) {
      onDatagram(from, rxbuf.data() + off, std::min(seg, n - off));
    }
    return true;
  }

  // Waits until the socket is readable and then reads without blocking; it stops when the link
  // ends or the wait is aborted.
  static asio::awaitable<void> readLoop(std::shared_ptr<impl> self) {
    // The kernel may hand over runs of datagrams at once; they are split in receiveOne.
    platform::EnableReceiveCoalescing(self->sock);
    for (;;) {
      // Other wait errors only retry.
      auto [ec] = co_await self->sock.async_wait(udp::socket::wait_read, kTuple);
      if (self->ph == phase::closed || !self->sock.is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // Whatever has arrived is read before answering, so one flush acknowledges it all.
      for (int i = 0; i < 64 && self->ph != phase::closed && self->receiveOne(); ++i) {
      }
      self->flush();
    }
  }

  // ---- packets out ----

  // false when the socket cannot take more now (the packet is lost; QUIC resends it).
  bool send(const udp::endpoint& to, std::size_t n) { return sendSegments(to, txbuf.data(), n, n); }

  // `n` bytes of datagrams of `seg` bytes each (the last may be shorter) in one call when the
  // kernel segments them, else one by one.
  bool sendSegments(const udp::endpoint& to, const std::uint8_t* data, std::size_t n, std::size_t seg) {
    // Uses segmented sending when there is more than one segment and it has not failed as
    // unsupported.
    boost::system::error_code ec;
    if (n > seg && gso) {
      bool unsupported = false;
      std::error_code sec = platform::SendSegmented(sock, data, n, seg, to, unsupported);
      if (!sec) return true;
      if (!unsupported) {
        ec = boost::system::error_code(sec.value(), boost::system::system_category());
        return sendFailed(ec);
      }
      gso = false;  // this kernel or device cannot: one by one from now on
    }
    // Each datagram is seg bytes except the last, which takes what remains.
    for (std::size_t off = 0; off < n; off += seg) {
      sock.send_to(asio::buffer(data + off, std::min(seg, n - off)), to, 0, ec);
      if (ec) return sendFailed(ec);
    }
    return true;
  }

  // A full send buffer waits for the socket to be writable and then flushes again; until then
  // flush returns at once.
  bool sendFailed(const boost::system::error_code& ec) {
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
      if (!sendBlocked) {
        sendBlocked = true;
        sock.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code) {
          self->sendBlocked = false;
          self->flush();
        });
      }
      return false;
    }
    return true;  // anything else is the network's loss; QUIC resends
  }

  // Coalesces many calls into one flush run later from the strand.
  void flushSoon() {
    if (flushQueued) return;
    flushQueued = true;
    asio::post(strand, [self = shared_from_this()] {
      self->flushQueued = false;
      self->flush();
    });
  }

  // Credit, stream grants and resets recorded by callbacks and pumps go to ngtcp2 here, before any
  // packet is written.
  void applyDeferred() {
    for (auto [id, n] : consumed) {
      // Credit goes to both the stream and the connection window.
      ngtcp2_conn_extend_max_stream_offset(conn, id, n);
      ngtcp2_conn_extend_max_offset(conn, n);
    }
    consumed.clear();
    if (streamsToGrant) {
      ngtcp2_conn_extend_max_streams_bidi(conn, streamsToGrant);
      streamsToGrant = 0;
    }
    for (auto& [id, s] : streams) {
      if (s->resetPending && !s->quicClosed) {
        s->resetPending = false;
        ngtcp2_conn_shutdown_stream_write(conn, id, 0);
      }
    }
    // Erasing drops this map's reference; the pumps keep their own until they return.
    for (auto id : closedStreams) {
      auto it = streams.find(id);
      if (it == streams.end()) continue;
      streams.erase(it);
    }
    closedStreams.clear();
  }

  // Writes packets until ngtcp2 has nothing more, a stream-blocked error leaves no stream to
  // serve, the socket is full or kPacketsPerTurn is reached; it then re-arms the timer.
  void flush() {
    if (!conn || ph == phase::closed || sendBlocked) return;
    applyDeferred();
    auto ts = nowTs();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // The streams with data are listed once and served in map order, one after another.
    std::vector<stream*> ready;
    for (auto& [id, s] : streams) {
      if (s->wantsToSend()) ready.push_back(s.get());
    }
    std::size_t next = 0;
    int packets = 0;
    // Packets of one size to one address gather in txbuf and leave together.
    std::size_t used = 0, seg = 0;
    int count = 0;
    udp::endpoint batchTo;
    // Sends what is gathered; an empty batch counts as a success.
    auto sendBatch = [&] {
      bool ok = count == 0 || sendSegments(batchTo, txbuf.data(), used, seg);
      used = 0;
      count = 0;
      return ok;
    };
    for (;;) {
      stream* s = nullptr;
      while (next < ready.size() && !ready[next]->wantsToSend()) ++next;
      if (next < ready.size()) s = ready[next];
      std::array<ngtcp2_vec, 16> vec{};
      std::size_t vcnt = 0;
      // MORE asks ngtcp2 to go on filling the current packet with other frames.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::int64_t sid = -1;
      if (s) {
        sid = s->id;
        vcnt = s->pendingVecs(vec.data(), vec.size());
        std::uint64_t offered = 0;
        for (std::size_t i = 0; i < vcnt; ++i) offered += vec[i].len;
        // FIN goes out with the last bytes offered, or alone when outEof is set and nothing is
        // left.
        if (s->outEof && s->sent + offered == s->outEnd) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      // Each packet is written right after the batch so far; since a batch is sent at
      // kMaxSegments, used never exceeds 31 * 1452 before a write and txbuf always has room.
      auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, txbuf.data() + used, kMaxPacket, &ndatalen, flags, sid,
                                         vec.data(), vcnt, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          ++next;  // this stream waits for the peer; the others may go on
          continue;
        }
        // The stream's data is in the packet, but the packet is not complete: the loop continues
        // with the next stream.
        if (n == NGTCP2_ERR_WRITE_MORE) {
          noteSent(s, ndatalen, flags);
          continue;
        }
        onConnError(static_cast<int>(n));
        return;
      }
      noteSent(s, ndatalen, flags);
      // Zero means nothing is left to send.
      if (n == 0) break;
      auto len = static_cast<std::size_t>(n);
      auto to = toEndpoint(ps.path.remote);
      // Segmented sending needs one destination and equal segments with only the last shorter, so
      // a new address or a larger packet ends the batch.
      if (count > 0 && (to != batchTo || len > seg)) {
        // It does not fit the batch: the batch leaves first and it starts the next.
        std::size_t batched = used;
        used = batched;
        bool ok = sendSegments(batchTo, txbuf.data(), batched, seg);
        // The new packet, written at offset `batched`, is moved to the front to start the next
        // batch.
        std::memmove(txbuf.data(), txbuf.data() + batched, len);
        used = 0;
        count = 0;
        if (!ok) break;
      }
      if (count == 0) {
        seg = len;
        batchTo = to;
      }
      used += len;
      ++count;
      // A shorter packet can only be the last segment, so it closes the batch, as does reaching
      // kMaxSegments.
      if (len < seg || count == kMaxSegments) {
        if (!sendBatch()) break;
      }
      // After 256 packets the strand is yielded and a posted flush takes up the rest.
      if (++packets >= kPacketsPerTurn) {
        flushSoon();
        break;
      }
    }
    // Whatever is left over is sent.
    sendBatch();
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    armTimer();
  }

  // Counts the bytes ngtcp2 took; finSent is set only when the FIN went out with the final byte.
  static void noteSent(stream* s, ngtcp2_ssize ndatalen, std::uint32_t flags) {
    if (!s || ndatalen < 0) return;
    s->sent += static_cast<std::uint64_t>(ndatalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->outEnd) s->finSent = true;
  }

  // Re-arming the timer is a system call; a later expiry leaves it as it is, since firing early
  // only makes handle_expiry find nothing due and re-arm.
  void armTimer() {
    if (!conn) return;
    auto expiry = ngtcp2_conn_get_expiry(conn);
    // UINT64_MAX means nothing is due; other values are steady-clock nanoseconds, matching nowTs.
    auto at = expiry == UINT64_MAX ? clock::time_point::max() : clock::time_point(std::chrono::nanoseconds(expiry));
    if (timerArmed && at >= armedAt) return;
    armedAt = at;
    timerArmed = true;
    timer.expires_at(at);
  }

  // Each expiry lets ngtcp2 run its timers (loss, idle, keep-alive) and then flushes.
  static asio::awaitable<void> timerLoop(std::shared_ptr<impl> self) {
    while (self->ph != phase::closed) {
      auto [ec] = co_await self->timer.async_wait(kTuple);
      if (self->ph == phase::closed) co_return;
      if (ec) continue;  // re-armed
      self->timerArmed = false;
      // With no connection, as after a refused attempt, the timer waits until a new connection
      // re-arms it.
      if (!self->conn) {
        self->timer.expires_at(clock::time_point::max());
        continue;
      }
      int rv = ngtcp2_conn_handle_expiry(self->conn, nowTs());
      if (rv != 0) {
        self->onConnError(rv);
        continue;
      }
      self->flush();
    }
  }

  // ---- the end of a connection ----

  void onConnError(int rv) {
    // Turns an ngtcp2 error into the link's cause. The peer's close, idle timeout, handshake
    // timeout and a dropped connection end without a reply; any other error sends our own
    // CONNECTION_CLOSE first.
    if (!conn) return;
    base::Error cause;
    // For these the peer's code and reason are reported.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error ce;
      ngtcp2_conn_get_connection_close_error(conn, &ce);
      std::string text = "p2p: closed by peer (code " + std::to_string(ce.error_code);
      if (ce.reasonlen > 0) text += ": " + std::string(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
      cause = base::Error::New(text + ")");
    } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      cause = base::Error::New("p2p: idle timeout");
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      cause = base::Error::New("p2p: handshake timeout");
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      cause = base::Error::New("p2p: connection dropped");
    } else {
      // Our side ends it: tell the peer why.
      if (!refusal && rv == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn) == GNUTLS_A_NO_APPLICATION_PROTOCOL) {
        refusal = "p2p: wrong protocol";
      }
      std::string reason = refusal ? refusal : ngtcp2_strerror(rv);
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      auto* r = reinterpret_cast<const std::uint8_t*>(reason.data());
      // A TLS failure is sent as its alert; other errors go as ngtcp2's code, with refusal or
      // ngtcp2's text as the reason.
      if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, ngtcp2_conn_get_tls_alert(conn), r, reason.size());
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, r, reason.size());
      }
      writeClose(ce);
      cause = base::Error::New(refusal ? refusal : "p2p: " + std::string(ngtcp2_strerror(rv)));
    }
    end(cause);
  }

  void writeClose(const ngtcp2_connection_close_error& ce) {
    // Nothing is written once the connection is already closing or draining.
    if (!conn || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &ce, nowTs());
    if (n > 0) send(toEndpoint(ps.path.remote), static_cast<std::size_t>(n));
  }

  // `final`: the link itself ends, not just the attempt in progress.
  void end(const base::Error& cause, bool final = false) {
    // While the link is not ending, a server's failed handshake only resets to waiting; attemptErr
    // keeps the reason for established().
    if (!final && server && ph == phase::handshaking) {
      // A refused attempt: the listener waits for the next one.
      attemptErr = cause;
      log.Info("p2p: handshake refused", {{"err", cause.Text()}});
      closeStreams();
      dropConn();
      ph = phase::waiting;
      // No connection is left for the timer to serve.
      timer.expires_at(clock::time_point::max());
      timerArmed = false;
      notifyState();
      return;
    }
    // Final end: the socket is closed, which stops readLoop, and every waiter is woken to see the
    // closed phase.
    closeCause = cause;
    ph = phase::closed;
    closeStreams();
    dropConn();
    boost::system::error_code ec;
    sock.close(ec);
    timer.cancel();
    acceptWake.cancel();
    notifyState();
  }

  // Every stream's local socket is closed and both pumps are woken to see quicClosed.
  void closeStreams() {
    for (auto& [id, s] : streams) {
      s->quicClosed = true;
      boost::system::error_code ec;
      s->sock.close(ec);
      s->inWake.cancel();
      s->outWake.cancel();
    }
    streams.clear();
    incoming.clear();
    closedStreams.clear();
    consumed.clear();
  }

  void closeNow() {
    // Set first, so that a listener that has not yet closed takes no new client.
    accepting = false;
    if (ph == phase::closed) return;
    // Only an established connection is told, by an application close with code 0.
    if (conn && ph == phase::established) {
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_application_error(&ce, 0, nullptr, 0);
      writeClose(ce);
    }
    end(base::Error::New("p2p: closed"), true);
  }

  void notifyState() {
    for (auto* t : stateWaiters) t->cancel();
  }

  static asio::awaitable<base::Error> established(std::shared_ptr<impl> im, clock::time_point until);
  static asio::awaitable<base::Error> closed(std::shared_ptr<impl> im);
  static asio::awaitable<base::Result<base::AcceptedStream>> acceptStream(std::shared_ptr<impl> im);
  static asio::awaitable<base::Result<base::AcceptedStream>> openStream(std::shared_ptr<impl> im);
  static asio::awaitable<base::Error> sendDatagram(std::shared_ptr<impl> im, udp::endpoint to, std::string bytes);

  // Waits until `until` or until notifyState cancels the timer; the list entry goes when the wait
  // ends.
  asio::awaitable<void> waitState(clock::time_point until) {
    asio::steady_timer t(strand, until);
    auto it = stateWaiters.insert(stateWaiters.end(), &t);
    co_await t.async_wait(kTuple);
    stateWaiters.erase(it);
  }
};

// Starts a listener: errors from reading the local address or setting non-blocking mode are
// ignored, and the loops begin with no connection.
std::shared_ptr<Link> Link::Listen(asio::any_io_executor io, udp::socket sock, ServerTLS tls, QUICLimits lim,
                                   logging::Logger log) {
  auto im = std::make_shared<impl>(io, std::move(sock), true, lim, std::move(log));
  im->stls = std::move(tls);
  boost::system::error_code ec;
  im->local = im->sock.local_endpoint(ec);
  im->sock.non_blocking(true, ec);
  asio::co_spawn(im->strand, impl::readLoop(im), asio::detached);
  asio::co_spawn(im->strand, impl::timerLoop(im), asio::detached);
  return std::shared_ptr<Link>(new Link(im));
}

// Unlike Listen, a missing local address is an error here; the connection is made before the loops
// start.
base::Result<std::shared_ptr<Link>> Link::Dial(asio::any_io_executor io, udp::socket sock, udp::endpoint server,
                                               ClientTLS tls, QUICLimits lim, logging::Logger log) {
  auto im = std::make_shared<impl>(io, std::move(sock), false, lim, std::move(log));
  im->ctls = std::move(tls);
  boost::system::error_code ec;
  im->local = im->sock.local_endpoint(ec);
  if (ec) return base::Error::Wrap("p2p: socket", base::Error::FromCode(ec));
  im->sock.non_blocking(true, ec);
  if (auto err = im->newClientConn(server)) return err;
  asio::co_spawn(im->strand, impl::readLoop(im), asio::detached);
  asio::co_spawn(im->strand, impl::timerLoop(im), asio::detached);
  // The first flush sends the client's Initial.
  asio::post(im->strand, [im] { im->flush(); });
  return std::shared_ptr<Link>(new Link(im));
}

// Close only posts to the strand, so destroying a Link never blocks.
Link::~Link() { Close(); }

void Link::Close() {
  asio::post(im_->strand, [im = im_] { im->closeNow(); });
}

// Ends the whole link when no connection is established by `until`, reporting the last refused
// attempt if there was one.
asio::awaitable<base::Error> Link::impl::established(std::shared_ptr<impl> im, clock::time_point until) {
  for (;;) {
    if (im->ph == phase::established) co_return base::Error();
    if (im->ph == phase::closed) co_return im->closeCause;
    if (clock::now() >= until) {
      im->accepting = false;
      std::string text = "p2p: no connection in time";
      if (im->attemptErr) text += " (last attempt: " + im->attemptErr.Text() + ")";
      auto err = base::Error::New(text);
      im->end(err, true);
      co_return err;
    }
    co_await im->waitState(until);
  }
}

asio::awaitable<base::Error> Link::impl::closed(std::shared_ptr<impl> im) {
  while (im->ph != phase::closed) co_await im->waitState(clock::time_point::max());
  co_return im->closeCause;
}

asio::awaitable<base::Result<base::AcceptedStream>> Link::impl::acceptStream(std::shared_ptr<impl> im) {
  while (im->incoming.empty() && im->ph != phase::closed) co_await waitOn(im->acceptWake);
  // Closed with nothing queued.
  if (im->incoming.empty()) co_return base::Error::New("use of closed network connection");
  auto s = std::move(im->incoming.front());
  im->incoming.pop_front();
  co_return s;
}

asio::awaitable<base::Result<base::AcceptedStream>> Link::impl::openStream(std::shared_ptr<impl> im) {
  for (;;) {
    if (im->ph == phase::closed || !im->conn) co_return base::Error::New("use of closed network connection");
    if (im->ph == phase::established) {
      std::int64_t id = -1;
      // STREAM_ID_BLOCKED waits for the peer to allow more streams; other failures are returned.
      int rv = ngtcp2_conn_open_bidi_stream(im->conn, &id, nullptr);
      if (rv == 0) {
        auto made = im->newStream(id);
        if (!made.Ok()) co_return made.err;
        ngtcp2_conn_set_stream_user_data(im->conn, id, im->streams[id].get());
        co_return std::move(made.value);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::Error::New(std::string("p2p: open stream: ") + ngtcp2_strerror(rv));
    }
    // Before establishment, or while blocked, this waits for a state change.
    co_await im->waitState(clock::time_point::max());
  }
}

// Sends raw bytes on the same socket outside QUIC; the send does not block, and a full buffer
// comes back as an error.
asio::awaitable<base::Error> Link::impl::sendDatagram(std::shared_ptr<impl> im, udp::endpoint to, std::string bytes) {
  if (!im->sock.is_open()) co_return base::Error::New("use of closed network connection");
  boost::system::error_code ec;
  im->sock.send_to(asio::buffer(bytes), to, 0, ec);
  if (ec) co_return base::Error::FromCode(ec);
  co_return base::Error();
}

// Each runs on the link's strand; the caller may be anywhere.
asio::awaitable<base::Error> Link::Established(std::chrono::steady_clock::duration limit) {
  // The deadline is taken now, on the caller's clock reading.
  return asio::co_spawn(im_->strand, impl::established(im_, clock::now() + limit), asio::use_awaitable);
}

asio::awaitable<base::Error> Link::Closed() {
  return asio::co_spawn(im_->strand, impl::closed(im_), asio::use_awaitable);
}

asio::awaitable<base::Result<base::AcceptedStream>> Link::AcceptStream() {
  return asio::co_spawn(im_->strand, impl::acceptStream(im_), asio::use_awaitable);
}

asio::awaitable<base::Result<base::AcceptedStream>> Link::OpenStream() {
  return asio::co_spawn(im_->strand, impl::openStream(im_), asio::use_awaitable);
}

asio::awaitable<base::Error> Link::SendDatagram(udp::endpoint to, std::string bytes) {
  return asio::co_spawn(im_->strand, impl::sendDatagram(im_, to, std::move(bytes)), asio::use_awaitable);
}

// Set once when the link is created.
udp::endpoint Link::LocalEndpoint() const { return im_->local; }

udp::endpoint Link::RemoteEndpoint() const {
  // Written on the strand before the handshake completes; read after Established.
  return im_->remote;
}

}  // namespace ovelis::p2p
