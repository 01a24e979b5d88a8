// Throughput of the sealed datagrams at a typical datagram size, of the AEAD at a 16 KiB
// record, and of the two primitives under the transport, alone and over a group of datagrams.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "anliu/anliu.h"
#include "crypto/crypto.h"
#include "crypto/siv.h"

namespace {

// Measures each primitive at a fixed message size under Google Benchmark. Keys and buffers are set
// up before the timed loop, so a reported rate covers the crypto call and little else. The
// single-message cases report bytes per second; the ChaCha20 and transport group cases report
// datagrams per second and share one buffer layout, so their rates can be set side by side. The
// registrations at the end supply the size that each function reads through state.range(0).
constexpr size_t DATAGRAM_BYTES = 1200;
constexpr size_t RECORD_BYTES = 16384;
constexpr size_t GROUP = 8;           // datagrams sealed side by side
constexpr size_t ANL_BODY_OFFSET = 16; // the transport encrypts a datagram from byte 16

// GROUP datagrams of n bytes each in one buffer, as the transport's sealing group.
struct datagram_group {
    // Owns the memory that the pointer arrays below point into. It must not be resized, and a
    // copied group would still point into the original's buffer.
    std::vector<uint8_t> buf;
    const uint8_t *nonce[GROUP];
    uint8_t *dgram[GROUP], *body[GROUP];
    size_t body_len[GROUP];
    uint32_t len[GROUP];

    // n must be at least ANL_BODY_OFFSET, or the body length wraps around. With n = 1200, datagram
    // 2 starts at byte 2400, its body at 2416, and the body is 1184 bytes long.
    explicit datagram_group(size_t n) : buf(GROUP * n, 0x11)
    {
        for (size_t i = 0; i < GROUP; i++) {
            dgram[i] = buf.data() + i * n;
            // The nonce is read from the datagram's own first bytes, ahead of the body, so
            // encrypting the body leaves it unchanged.
            nonce[i] = dgram[i];
            body[i] = dgram[i] + ANL_BODY_OFFSET;
            body_len[i] = n - ANL_BODY_OFFSET;
            len[i] = (uint32_t)n;
        }
    }
};

// Derives the keys from constant bytes, so every run works with the same ones.
qix_siv_keys bench_keys()
{
    uint8_t secret[32], label[12];
    memset(secret, 0x42, sizeof secret);
    memset(label, 0x17, sizeof label);
    qix_siv_keys k;
    qix_siv_derive(&k, secret, label);
    return k;
}

void BM_SivSeal(benchmark::State &state)
{
    const size_t n = (size_t)state.range(0);
    qix_siv_keys k = bench_keys();
    // Sealing happens in place, so the buffer has room for the tag besides the n payload bytes.
    std::vector<uint8_t> buf(QIX_SIV_TAG + n, 0x5a);
    for (auto _ : state) {
        qix_siv_seal(&k, 0, buf.data(), n);
        benchmark::DoNotOptimize(buf.data());
    }
    // Counts payload only, without the tag: 1000 passes at 1200 bytes make 1,200,000 bytes.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_SivOpen(benchmark::State &state)
{
    const size_t n = (size_t)state.range(0);
    qix_siv_keys k = bench_keys();
    std::vector<uint8_t> sealed(QIX_SIV_TAG + n, 0x5a), out(n);
    // Sealed once, outside the timing. Opening writes to a separate buffer, so each pass can start
    // from the same sealed input.
    qix_siv_seal(&k, 1, sealed.data(), n);
    for (auto _ : state) {
        int rc = qix_siv_open(&k, 1, sealed.data(), sealed.size(), out.data());
        benchmark::DoNotOptimize(rc);
        // A successful open returns the payload length, so anything but n counts as a failure.
        if (rc != (int)n)
            state.SkipWithError("open failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_AeadSeal(benchmark::State &state)
{
    const size_t n = (size_t)state.range(0);
    uint8_t key[32] = {1}, nonce[12] = {2};
    std::vector<uint8_t> in(n, 0x33), out(n + QIX_AEAD_TAG);
    for (auto _ : state) {
        qix_aead_seal(key, nonce, "ad", 2, in.data(), n, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_AeadOpen(benchmark::State &state)
{
    const size_t n = (size_t)state.range(0);
    uint8_t key[32] = {1}, nonce[12] = {2};
    std::vector<uint8_t> in(n, 0x33), sealed(n + QIX_AEAD_TAG), out(n);
    qix_aead_seal(key, nonce, "ad", 2, in.data(), n, sealed.data());
    for (auto _ : state) {
        int rc = qix_aead_open(key, nonce, "ad", 2, sealed.data(), sealed.size(), out.data());
        benchmark::DoNotOptimize(rc);
        // Success is 0 here, unlike qix_siv_open, whose result is compared with the length.
        if (rc != 0)
            state.SkipWithError("open failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_ChaCha20Xor(benchmark::State &state)
{
    const size_t n = (size_t)state.range(0);
    uint8_t key[32] = {3}, nonce[12] = {4};
    std::vector<uint8_t> buf(n, 0x11);
    for (auto _ : state) {
        // The arguments repeat, so each pass XORs the same key stream over the buffer and every
        // second pass restores the 0x11 bytes.
        qix_chacha20_xor(key, nonce, 0, buf.data(), n);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

// The key streams of a group of datagrams one datagram at a time; items are datagrams.
void BM_ChaCha20Each8(benchmark::State &state)
{
    uint8_t key[32] = {3};
    datagram_group g((size_t)state.range(0));
    for (auto _ : state) {
        for (size_t i = 0; i < GROUP; i++)
            qix_chacha20_xor(key, g.nonce[i], 0, g.body[i], g.body_len[i]);
        benchmark::DoNotOptimize(g.buf.data());
    }
    // One pass counts as eight items: 1000 passes are 8000 datagrams.
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)GROUP);
}

// The same key streams all at once.
void BM_ChaCha20Group8(benchmark::State &state)
{
    uint8_t key[32] = {3};
    // Same key and layout as BM_ChaCha20Each8, so a difference in rate comes from handling the
    // group in one call.
    datagram_group g((size_t)state.range(0));
    for (auto _ : state) {
        qix_chacha20_xor_many(key, GROUP, g.nonce, g.body, g.body_len);
        benchmark::DoNotOptimize(g.buf.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)GROUP);
}

// The transport sealing a group of datagrams (tags, key streams, conv masks); items are datagrams.
void BM_AnlSealGroup8(benchmark::State &state)
{
    anl_seal_key key;
    memset(&key, 0x42, sizeof key);
    datagram_group g((size_t)state.range(0));
    for (auto _ : state) {
        // Takes whole datagrams with their full length, 1200 rather than the 1184 of the body.
        anl_seal_many(&key, GROUP, g.dgram, g.len);
        benchmark::DoNotOptimize(g.buf.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)GROUP);
}

void BM_SipHash128(benchmark::State &state)
{
    const size_t n = (size_t)state.range(0);
    uint8_t key[16] = {5}, out[16];
    std::vector<uint8_t> buf(n, 0x22);
    for (auto _ : state) {
        qix_siphash128(key, buf.data(), n, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

// Eight datagrams side by side, as a flush seals them; bytes counted over all eight.
void BM_SipHash128x8(benchmark::State &state)
{
    const size_t n = (size_t)state.range(0);
    uint8_t key[16] = {5}, out[8][16];
    std::vector<uint8_t> buf(8 * n, 0x22);
    const uint8_t *data[8];
    size_t lens[8];
    for (size_t i = 0; i < 8; i++) {
        data[i] = buf.data() + i * n;
        lens[i] = n;
    }
    for (auto _ : state) {
        qix_siphash128_x(key, 8, data, lens, out);
        benchmark::DoNotOptimize(out);
    }
    // One pass hashes 8 * 1200 = 9600 bytes, which makes the rate directly comparable with
    // BM_SipHash128.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(8 * n));
}

} // namespace

BENCHMARK(BM_SivSeal)->Arg(DATAGRAM_BYTES);
BENCHMARK(BM_SivOpen)->Arg(DATAGRAM_BYTES);
BENCHMARK(BM_AeadSeal)->Arg(RECORD_BYTES);
BENCHMARK(BM_AeadOpen)->Arg(RECORD_BYTES);
// Two Arg calls register two separate runs, one per size.
BENCHMARK(BM_ChaCha20Xor)->Arg(DATAGRAM_BYTES)->Arg(RECORD_BYTES);
BENCHMARK(BM_ChaCha20Each8)->Arg(DATAGRAM_BYTES);
BENCHMARK(BM_ChaCha20Group8)->Arg(DATAGRAM_BYTES);
BENCHMARK(BM_AnlSealGroup8)->Arg(DATAGRAM_BYTES);
BENCHMARK(BM_SipHash128)->Arg(DATAGRAM_BYTES);
BENCHMARK(BM_SipHash128x8)->Arg(DATAGRAM_BYTES);

BENCHMARK_MAIN();
