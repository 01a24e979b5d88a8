// Server-side TLS for the stand-in servers.
#include "tb_tls.h"

#include <cstdlib>
#include <cstring>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "channel/tls.h"

// Runs the server side of TLS on mbedtls. A tb_tls_cert holds the key, certificate and shared
// configuration, and each tb_tls session points into that configuration, so the certificate must
// outlive its sessions. A session is created on a socket, its handshake is repeated until it no
// longer asks for more, and then it reads and writes. The public functions take the TLS lock
// through tls_guard, and the static helpers rely on their caller holding it.
struct tb_tls_cert {
    mbedtls_pk_context key;
    mbedtls_x509_crt crt;
    mbedtls_ssl_config conf;
    char last_sni[256]; // must hold the TLS lock
};

// The socket callbacks get the address of fd, so the struct must stay where it was allocated.
struct tb_tls {
    int fd;
    mbedtls_ssl_context ssl;
};

// Releases the lock on every way out of a scope, early returns included.
struct tls_guard {
    tls_guard() { qix_tls_lock(); }
    ~tls_guard() { qix_tls_unlock(); }
};

// Runs inside a handshake, so under the TLS lock. Any name is accepted.
static int note_sni(void *arg, mbedtls_ssl_context *, const unsigned char *name, size_t len)
{
    tb_tls_cert *c = (tb_tls_cert *)arg;
    // The name comes with a length and no terminator; it is cut to 255 bytes to leave room for the
    // zero.
    size_t n = len < sizeof c->last_sni - 1 ? len : sizeof c->last_sni - 1;
    memcpy(c->last_sni, name, n);
    c->last_sni[n] = 0;
    // Zero lets the handshake go on with the configured certificate.
    return 0;
}

static int make_cert(tb_tls_cert *c, const char *cn)
{
    // The PSA layer has to be running before the key is made. Any failure here leaves a
    // half-filled struct, which tb_tls_cert_new cleans up.
    if (qix_tls_psa_start() != 0)
        return -1;
    if (mbedtls_pk_setup(&c->key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(c->key), qix_tls_rng, nullptr) != 0)
        return -1;
    mbedtls_x509write_cert w;
    mbedtls_x509write_crt_init(&w);
    char name[128];
    snprintf(name, sizeof name, "CN=%s", cn);
    unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Shared by all calls, which works because the caller holds the TLS lock.
    static unsigned char der[4096];
    // Stays negative if any setter below fails, so the writer is freed on one path and the check
    // after it catches the failure.
    int len = -1;
    mbedtls_x509write_crt_set_version(&w, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
    // The same key and name serve as subject and issuer, which makes the certificate self-signed.
    mbedtls_x509write_crt_set_subject_key(&w, &c->key);
    mbedtls_x509write_crt_set_issuer_key(&w, &c->key);
    if (mbedtls_x509write_crt_set_subject_name(&w, name) == 0 &&
        mbedtls_x509write_crt_set_issuer_name(&w, name) == 0 &&
        mbedtls_x509write_crt_set_serial_raw(&w, serial, sizeof serial) == 0 &&
        mbedtls_x509write_crt_set_validity(&w, "20200101000000", "20400101000000") == 0)
        len = mbedtls_x509write_crt_der(&w, der, sizeof der, qix_tls_rng, nullptr);
    mbedtls_x509write_crt_free(&w);
    // The DER writer fills the buffer from its end: 400 bytes would start at 4096 - 400 = 3696.
    // Parsing makes its own copy, so the buffer can be reused.
    if (len <= 0 || mbedtls_x509_crt_parse_der(&c->crt, der + sizeof der - len, (size_t)len) != 0)
        return -1;
    if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return -1;
    mbedtls_ssl_conf_rng(&c->conf, qix_tls_rng, nullptr);
    mbedtls_ssl_conf_sni(&c->conf, note_sni, c);
    // The configuration keeps pointers to crt and key, so they must live as long as it does.
    return mbedtls_ssl_conf_own_cert(&c->conf, &c->crt, &c->key);
}

tb_tls_cert *tb_tls_cert_new(const char *common_name)
{
    tb_tls_cert *c = (tb_tls_cert *)calloc(1, sizeof *c);
    if (!c)
        return nullptr;
    tls_guard g;
    // All three are initialised before any step can fail, so the error path can free them
    // whichever step it was.
    mbedtls_pk_init(&c->key);
    mbedtls_x509_crt_init(&c->crt);
    mbedtls_ssl_config_init(&c->conf);
    if (make_cert(c, common_name) != 0) {
        mbedtls_ssl_config_free(&c->conf);
        mbedtls_x509_crt_free(&c->crt);
        mbedtls_pk_free(&c->key);
        free(c);
        return nullptr;
    }
    return c;
}

std::string tb_tls_cert_last_sni(const tb_tls_cert *c)
{
    // The string is copied under the lock, so a handshake cannot change the name halfway.
    tls_guard g;
    return c->last_sni;
}

void tb_tls_cert_free(tb_tls_cert *c)
{
    if (!c)
        return;
    {
        // The inner block ends the lock before the memory is released.
        tls_guard g;
        mbedtls_ssl_config_free(&c->conf);
        mbedtls_x509_crt_free(&c->crt);
        mbedtls_pk_free(&c->key);
    }
    free(c);
}

// The socket stays the caller's: tb_tls_free does not close it.
tb_tls *tb_tls_new(int fd, const tb_tls_cert *c)
{
    tb_tls *t = (tb_tls *)calloc(1, sizeof *t);
    if (!t)
        return nullptr;
    t->fd = fd;
    tls_guard g;
    mbedtls_ssl_init(&t->ssl);
    if (mbedtls_ssl_setup(&t->ssl, &c->conf) != 0) {
        mbedtls_ssl_free(&t->ssl);
        free(t);
        return nullptr;
    }
    mbedtls_ssl_set_bio(&t->ssl, &t->fd, qix_tls_bio_send, qix_tls_bio_recv, nullptr);
    return t;
}

int tb_tls_handshake(tb_tls *t)
{
    tls_guard g;
    return qix_tls_result(mbedtls_ssl_handshake(&t->ssl));
}

int tb_tls_read(tb_tls *t, void *buf, size_t len)
{
    tls_guard g;
    // Reads have their own mapping because 0 must mean the end of the stream.
    return qix_tls_read_result(mbedtls_ssl_read(&t->ssl, (unsigned char *)buf, len));
}

int tb_tls_write(tb_tls *t, const void *buf, size_t len)
{
    tls_guard g;
    // May take fewer than len bytes. After a "want" result, mbedtls expects the call again with
    // the same data.
    return qix_tls_result(mbedtls_ssl_write(&t->ssl, (const unsigned char *)buf, len));
}

void tb_tls_free(tb_tls *t)
{
    if (!t)
        return;
    {
        tls_guard g;
        // Frees the session without sending a TLS close notice.
        mbedtls_ssl_free(&t->ssl);
    }
    free(t);
}
