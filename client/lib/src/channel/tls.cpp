// TLS client contexts on mbedtls. Must hold g_lock around every mbedtls call.
#include "channel/tls.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <psa/crypto.h>

#include "platform/sys.h"

// Runs one mbedtls client session per non-blocking socket and folds the library's results into
// progress, a want code or failure. A caller creates a context, repeats the handshake until it
// returns 0, then reads and writes, waiting on the socket whenever a want code comes back. mbedtls
// reaches the socket through the two bio callbacks, which get a pointer to the fd held here. The
// context operations take g_lock themselves, so a thread already holding it through qix_tls_lock
// must not call them.
struct qix_tls {
    int fd;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
};

static std::mutex g_lock;
static int g_psa_ready; // guarded by g_lock

void qix_tls_lock(void) { g_lock.lock(); }
void qix_tls_unlock(void) { g_lock.unlock(); }

int qix_tls_psa_start(void)
{
    // A failed start leaves the flag clear, so the next call tries again.
    if (!g_psa_ready && psa_crypto_init() == PSA_SUCCESS)
        g_psa_ready = 1;
    return g_psa_ready ? 0 : -1;
}

int qix_tls_available(void) { return 1; }

int qix_tls_bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = send(*static_cast<int *>(ctx), buf, len, MSG_NOSIGNAL);
    if (n >= 0)
        return (int)n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_WRITE
                                                                     : MBEDTLS_ERR_NET_SEND_FAILED;
}

int qix_tls_bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    ssize_t n = recv(*static_cast<int *>(ctx), buf, len, 0);
    // A 0 at the end of the stream passes through; mbedtls reports it as MBEDTLS_ERR_SSL_CONN_EOF,
    // which qix_tls_read_result turns back into 0.
    if (n >= 0)
        return (int)n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ
                                                                     : MBEDTLS_ERR_NET_RECV_FAILED;
}

int qix_tls_rng(void *, unsigned char *out, size_t len) { return qix_random(out, len); }

int qix_tls_result(int rc)
{
    if (rc >= 0)
        return rc;
    switch (rc) {
    case MBEDTLS_ERR_SSL_WANT_READ:
        return QIX_TLS_WANT_READ;
    case MBEDTLS_ERR_SSL_WANT_WRITE:
        return QIX_TLS_WANT_WRITE;
    default:
        return QIX_TLS_FAIL;
    }
}

qix_tls *qix_tls_new(int fd, const char *server_name)
{
    qix_tls *t = (qix_tls *)calloc(1, sizeof *t);
    if (!t)
        return nullptr;
    t->fd = fd;
    std::lock_guard<std::mutex> g(g_lock);
    mbedtls_ssl_init(&t->ssl);
    mbedtls_ssl_config_init(&t->conf);
    int ok = qix_tls_psa_start() == 0 &&
             mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok) {
        mbedtls_ssl_conf_authmode(&t->conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&t->conf, qix_tls_rng, nullptr);
        // The session keeps a pointer to conf, so both live in one struct and are freed together.
        ok = mbedtls_ssl_setup(&t->ssl, &t->conf) == 0 &&
             (!server_name || mbedtls_ssl_set_hostname(&t->ssl, server_name) == 0);
    }
    if (!ok) {
        // Both were initialised above, so freeing them is valid whichever step failed.
        mbedtls_ssl_free(&t->ssl);
        mbedtls_ssl_config_free(&t->conf);
        free(t);
        return nullptr;
    }
    // mbedtls stores the address of t->fd, so the struct must stay where it is until it is freed.
    mbedtls_ssl_set_bio(&t->ssl, &t->fd, qix_tls_bio_send, qix_tls_bio_recv, nullptr);
    return t;
}

int qix_tls_handshake(qix_tls *t)
{
    std::lock_guard<std::mutex> g(g_lock);
    return qix_tls_result(mbedtls_ssl_handshake(&t->ssl));
}

int qix_tls_read(qix_tls *t, void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(g_lock);
    int rc;
    // A TLS 1.3 session ticket surfaces as an error code although the connection goes on, so the
    // read is repeated.
    do
        rc = mbedtls_ssl_read(&t->ssl, (unsigned char *)buf, len);
    while (rc == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET);
    return qix_tls_read_result(rc);
}

int qix_tls_read_result(int rc)
{
    // A peer that ends the stream without a close notification has still ended it: a reply
    // delimited by the connection's end must be complete, not failed.
    if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF)
        return 0;
    return qix_tls_result(rc);
}

int qix_tls_write(qix_tls *t, const void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(g_lock);
    return qix_tls_result(mbedtls_ssl_write(&t->ssl, (const unsigned char *)buf, len));
}

void qix_tls_free(qix_tls *t)
{
    if (!t)
        return;
    {
        // The socket is not closed here; that is left to the caller.
        std::lock_guard<std::mutex> g(g_lock);
        mbedtls_ssl_free(&t->ssl);
        mbedtls_ssl_config_free(&t->conf);
    }
    free(t);
}
