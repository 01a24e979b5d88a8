// WebSocket frame codec: header parsing and writing, masking, and message reassembly. Shared
// by the client (frames from a server: unmasked) and the stand-in servers (frames from a
// client: masked).
#include <cstdlib>
#include <cstring>

#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>

#include "platform/bytes.h"
#include "channel/ws.h"

// Turns raw bytes into WebSocket messages and back without doing any I/O. qix_ws_read_frame is the
// receiving path: it parses a header, waits until the whole frame is buffered, unmasks it in place
// and then hands out the payload or adds it to the reassembly state. That qix_ws_asm carries over
// between calls, so one stream needs its own, fed in order. The header writer and the accept-key
// function keep no state.
static constexpr size_t ASM_FIRST_BYTES = 4096;

// The header is judged as soon as its bytes are in, so a bad frame fails before its payload
// arrives. header_len and payload_len are set only once the header is complete, which can be while
// the result is still 0.
int64_t qix_ws_frame_parse(const uint8_t *buf, size_t len, int from_client, qix_ws_frame *f)
{
    if (len < 2)
        return 0;
    f->fin = buf[0] >> 7;
    f->opcode = buf[0] & 0x0F;
    f->masked = buf[1] >> 7;
    if ((buf[0] & 0x70) || f->masked != (from_client ? 1 : 0))
        return -1;
    if ((f->opcode >= 3 && f->opcode <= 7) || f->opcode >= 11)
        return -1;
    uint64_t plen = buf[1] & 0x7F;
    size_t hl = 2;
    if (plen == 126) {
        if (len < 4)
            return 0;
        plen = load16_be(buf + 2);
        hl = 4;
    } else if (plen == 127) {
        if (len < 10)
            return 0;
        plen = load64_be(buf + 2);
        hl = 10;
    }
    // Checked before the cast to size_t and the sum below, so a huge 64-bit length can neither be
    // cut short nor overflow.
    if (plen > QIX_WS_MSG_MAX)
        return -1;
    if ((f->opcode & 8) && (!f->fin || plen > QIX_WS_CONTROL_MAX))
        return -1;
    if (f->masked) {
        if (len < hl + 4)
            return 0;
        memcpy(f->mask, buf + hl, 4);
        hl += 4;
    }
    f->header_len = hl;
    f->payload_len = (size_t)plen;
    // len is at least hl here, since each longer header form was checked above, so the subtraction
    // cannot wrap.
    if (len - hl < plen)
        return 0;
    return (int64_t)(hl + plen);
}

// A masked binary payload of 200 bytes gives 82 FE 00 C8 and the 4 mask bytes, so 8 is returned.
size_t qix_ws_frame_header(uint8_t *out, int opcode, uint64_t len, const uint8_t *mask)
{
    uint8_t m = mask ? 0x80 : 0;
    out[0] = (uint8_t)(0x80 | (opcode & 0x0F));
    size_t hl;
    if (len < 126) {
        out[1] = (uint8_t)(m | len);
        hl = 2;
    } else if (len <= 0xFFFF) {
        out[1] = (uint8_t)(m | 126);
        store16_be(out + 2, (uint16_t)len);
        hl = 4;
    } else {
        out[1] = (uint8_t)(m | 127);
        store64_be(out + 2, len);
        hl = 10;
    }
    if (mask) {
        memcpy(out + hl, mask, 4);
        hl += 4;
    }
    return hl;
}

// XOR undoes itself, so the same call masks and unmasks. The mask index restarts at 0, so data
// must begin at the payload's first byte.
void qix_ws_mask(uint8_t *data, size_t len, const uint8_t mask[4])
{
    for (size_t i = 0; i < len; i++)
        data[i] ^= mask[i & 3];
}

static int asm_append(qix_ws_asm *as, const uint8_t *p, size_t n)
{
    // Keeps as->len within the limit, which also keeps this subtraction from wrapping.
    if (n > QIX_WS_MSG_MAX - as->len)
        return -1;
    if (n == 0) // empty fragments: nothing to copy, and the buffer may not exist yet
        return 0;
    // With 4000 bytes held and 5000 added, the capacity goes from 4096 to 16384.
    if (as->len + n > as->cap) {
        size_t cap = as->cap ? as->cap : ASM_FIRST_BYTES;
        while (cap < as->len + n)
            cap *= 2;
        // On failure the old block still belongs to as and is released by qix_ws_asm_free.
        uint8_t *d = (uint8_t *)realloc(as->data, cap);
        if (!d)
            return -2;
        as->data = d;
        as->cap = cap;
    }
    memcpy(as->data + as->len, p, n);
    as->len += n;
    return 0;
}

static void read_close(const uint8_t *p, size_t n, qix_ws_event *ev)
{
    ev->kind = QIX_WS_EV_CLOSE;
    ev->code = QIX_WS_CLOSE_NO_CODE;
    ev->reason[0] = 0;
    if (n < 2)
        return;
    ev->code = load16_be(p);
    size_t r = n - 2 > QIX_WS_REASON_MAX ? QIX_WS_REASON_MAX : n - 2;
    memcpy(ev->reason, p + 2, r);
    ev->reason[r] = 0;
}

int64_t qix_ws_read_frame(qix_ws_asm *as, uint8_t *buf, size_t len, int from_client,
                          qix_ws_event *ev)
{
    qix_ws_frame f;
    int64_t whole = qix_ws_frame_parse(buf, len, from_client, &f);
    if (whole <= 0)
        return whole;
    uint8_t *p = buf + f.header_len;
    size_t n = f.payload_len;
    // Reached only with the whole frame present: unmasking a partial one would flip its bytes
    // again on the next call.
    if (f.masked)
        qix_ws_mask(p, n, f.mask);
    memset(ev, 0, sizeof *ev);
    switch (f.opcode) {
    case QIX_WS_OP_PING:
        ev->kind = QIX_WS_EV_PING;
        ev->data = p;
        ev->len = n;
        break;
    case QIX_WS_OP_PONG:
        break;
    case QIX_WS_OP_CLOSE:
        if (n == 1)
            return -1;
        read_close(p, n, ev);
        break;
    case QIX_WS_OP_TEXT:
    case QIX_WS_OP_BINARY:
        // Control frames leave the reassembly state alone, so they may arrive between fragments; a
        // new text or binary frame may not.
        if (as->active)
            return -1;
        if (f.fin) {
            ev->kind = QIX_WS_EV_MSG;
            // An unfragmented message is not copied: data points into buf.
            ev->data = p;
            ev->len = n;
            ev->binary = f.opcode == QIX_WS_OP_BINARY;
            break;
        }
        as->len = 0;
        as->active = 1;
        as->binary = f.opcode == QIX_WS_OP_BINARY;
        if (int rc = asm_append(as, p, n); rc != 0)
            return rc;
        break;
    default: // continuation
        if (!as->active)
            return -1;
        if (int rc = asm_append(as, p, n); rc != 0)
            return rc;
        if (f.fin) {
            ev->kind = QIX_WS_EV_MSG;
            ev->data = as->data ? as->data : p; // never null, even for an empty message
            ev->len = as->len;
            ev->binary = as->binary;
            as->active = 0;
            as->len = 0; // the bytes stay readable until the next frame
        }
        break;
    }
    return whole;
}

void qix_ws_asm_free(qix_ws_asm *as)
{
    free(as->data);
    memset(as, 0, sizeof *as);
}

void qix_ws_accept_for(const char *key, char out[QIX_WS_ACCEPT_LEN + 1])
{
    mbedtls_sha1_context sha;
    uint8_t digest[20];
    mbedtls_sha1_init(&sha);
    mbedtls_sha1_starts(&sha);
    mbedtls_sha1_update(&sha, (const uint8_t *)key, strlen(key));
    mbedtls_sha1_update(&sha, (const uint8_t *)QIX_WS_GUID, strlen(QIX_WS_GUID));
    mbedtls_sha1_finish(&sha, digest);
    mbedtls_sha1_free(&sha);
    size_t olen = 0;
    // 20 digest bytes encode to 28 characters, and the buffer's 29th holds the terminator.
    mbedtls_base64_encode((uint8_t *)out, QIX_WS_ACCEPT_LEN + 1, &olen, digest, sizeof digest);
    out[olen] = 0;
}
