// Fuzzes the reader of what a restart brings back, as another qix at the control address or a
// damaged disk could hand it over: the first byte picks the form (0 DIR/restart.json, 1 a status
// document of the running qix, whose "peers" the restart also compares with the words); the
// rest is the text. Whatever is read must be words a start can take whole: a command it knows,
// each word and the reason terminated within its buffer, no more words than a restart carries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/service.h"

namespace {

void check_text(const char *text, size_t size)
{
    if (memchr(text, 0, size) == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int status = data[0] & 1;
    std::string doc(reinterpret_cast<const char *>(data + 1), size - 1);
    static svc_again again;
    char why[700];
    memset(why, 'x', sizeof why);
    int rc = svc_again_read(doc.c_str(), &again, why, sizeof why);
    if (rc < -2 || rc > 1)
        abort();
    check_text(why, sizeof why);
    check_text(again.conf, sizeof again.conf);
    if (rc != 1)
        return 0;
    if (again.nhead < 1 || again.nhead > 2 || again.nopts < 0 || again.nopts > SVC_AGAIN_WORDS)
        abort();
    if (strcmp(again.head[0], "run") != 0 && strcmp(again.head[0], "listen") != 0)
        abort();
    for (int i = 0; i < again.nhead; i++)
        check_text(again.head[i], sizeof again.head[i]);
    for (int i = 0; i < again.nopts; i++)
        check_text(again.opts[i], sizeof again.opts[i]);
    if (status) {
        qix_out changes{};
        svc_again_changes(doc.c_str(), &again, &changes);
        if (changes.len && !changes.failed && strlen(changes.data) != changes.len)
            abort();
        qix_out_free(&changes);
    }
    return 0;
}
