// tb_mint: the stand-in platform's signed formats from the keys of a platform directory (the
// same directory tb_platform uses; keys are made when missing).
//
//   tb_mint --dir DIR root                          the root public key, as a "root" line
//   tb_mint --dir DIR serverlist LIST.json OUT      signs a server list document into OUT
//   tb_mint --dir DIR device NUMBER SIGN_PUB DH_PUB a device certificate chain (base64url)
//   tb_mint --dir DIR number                        a fresh device number with its check digit
//   tb_mint --dir DIR cred                          a new device: its "cred" line and number
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_io.h"
#include "platform/sys.h"
#include "crypto/crypto.h"
#include "tb_platform.h"
#include "tb_platform_internal.h"

static int usage()
{
    fprintf(stderr, "usage: tb_mint --dir DIR root\n"
                    "       tb_mint --dir DIR serverlist LIST.json OUT\n"
                    "       tb_mint --dir DIR device NUMBER SIGN_PUB DH_PUB\n"
                    "       tb_mint --dir DIR number\n"
                    "       tb_mint --dir DIR cred\n");
    return 2;
}

static std::string b64(const void *bytes, size_t len)
{
    std::string t(qix_b64url_len(len) + 1, '\0');
    t.resize(qix_b64url_encode(bytes, len, t.data()));
    return t;
}

static int serverlist(tb_platform *p, const char *in, const char *out)
{
    char *text = nullptr;
    long len = qix_file_read(in, &text);
    if (len < 0) {
        fprintf(stderr, "tb_mint: cannot read %s\n", in);
        return 1;
    }
    std::string blob = tb_platform_mint_list(p, std::string(text, (size_t)len));
    free(text);
    if (blob.empty() || qix_file_write(out, blob.data(), blob.size(), 0644) != 0) {
        fprintf(stderr, "tb_mint: cannot write %s\n", out);
        return 1;
    }
    return 0;
}

static int device(tb_platform *p, const char *number, const char *sign, const char *dh)
{
    uint8_t sign_pub[32], dh_pub[32];
    uint64_t n = strtoull(number, nullptr, 10);
    if (n == 0 || qix_b64url_decode(sign, strlen(sign), sign_pub, 32) != 32 ||
        qix_b64url_decode(dh, strlen(dh), dh_pub, 32) != 32) {
        fprintf(stderr, "tb_mint: device NUMBER SIGN_PUB DH_PUB (keys in base64url)\n");
        return 1;
    }
    std::string c = tb_platform_device_cert(p, n, sign_pub, dh_pub);
    printf("%s\n", b64(c.data(), c.size()).c_str());
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 4 || strcmp(argv[1], "--dir") != 0)
        return usage();
    qix_sys_init();
    tb_platform *p = tb_platform_open_keys(argv[2]);
    if (!p) {
        fprintf(stderr, "tb_mint: cannot use the keys in %s\n", argv[2]);
        return 1;
    }
    const char *cmd = argv[3];
    int rc;
    if (strcmp(cmd, "root") == 0 && argc == 4) {
        printf("root = %s\n", b64(tb_platform_root_pub(p), 32).c_str());
        rc = 0;
    } else if (strcmp(cmd, "serverlist") == 0 && argc == 6) {
        rc = serverlist(p, argv[4], argv[5]);
    } else if (strcmp(cmd, "device") == 0 && argc == 7) {
        rc = device(p, argv[4], argv[5], argv[6]);
    } else if (strcmp(cmd, "number") == 0 && argc == 4) {
        printf("%llu\n", (unsigned long long)tbp_new_number(p));
        rc = 0;
    } else if (strcmp(cmd, "cred") == 0 && argc == 4) {
        uint64_t number = 0;
        std::string cred = tb_platform_device_cred(p, &number);
        if (!cred.empty())
            printf("cred = %s\n# number %llu\n", cred.c_str(), (unsigned long long)number);
        rc = cred.empty() ? 1 : 0;
    } else {
        rc = usage();
    }
    tb_platform_free(p);
    return rc;
}
