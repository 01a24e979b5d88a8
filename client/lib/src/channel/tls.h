// TLS glue on mbedtls for the WebSocket and HTTP clients. No certificate is verified: the
// channels above authenticate the server with Noise. One process-wide lock serialises every
// call into mbedtls, since loops on several threads use TLS.
#pragma once
#include <cstddef>

struct qix_tls;

enum { QIX_TLS_FAIL = -1, QIX_TLS_WANT_READ = -2, QIX_TLS_WANT_WRITE = -3 };

int qix_tls_available(void); // 1
// A client context on a connected (or connecting) non-blocking socket; server_name, when not
// null, is sent as SNI. Null on failure (including PSA start-up).
qix_tls *qix_tls_new(int fd, const char *server_name);
// Results: >= 0 progress (handshake: 0 when done; read: bytes, 0 at the peer's close or the end
// of the stream; write: bytes), QIX_TLS_WANT_READ, QIX_TLS_WANT_WRITE, or QIX_TLS_FAIL.
int qix_tls_handshake(qix_tls *t);
int qix_tls_read(qix_tls *t, void *buf, size_t len);
int qix_tls_write(qix_tls *t, const void *buf, size_t len);
void qix_tls_free(qix_tls *t); // null ignored

// For other mbedtls users in the process (the stand-in servers): the lock, the one-time PSA
// start (call with the lock held; 0 or -1), the socket I/O callbacks (context: pointer to the
// int socket) and the random source.
void qix_tls_lock(void);
void qix_tls_unlock(void);
int qix_tls_psa_start(void);
int qix_tls_bio_send(void *ctx, const unsigned char *buf, size_t len);
int qix_tls_bio_recv(void *ctx, unsigned char *buf, size_t len);
int qix_tls_rng(void *ctx, unsigned char *out, size_t len);
// Maps an mbedtls result of write or handshake to the codes above; of a read, with the peer's
// close or the stream's end as 0.
int qix_tls_result(int rc);
int qix_tls_read_result(int rc);
