// What a failed platform request means to the user: the error word of the reply, with the text
// of the one table that says, per request and error, what went wrong and what to do.
#pragma once
#include <cstddef>

struct qix_json_doc;

// The text of a failed reply to a request of that type (doc null: no reply came), as the
// terminal may show it: "ERROR: what to do" from the table when it has the request's error,
// else the platform's error text (qix_platform_err). Control characters are made visible.
void qix_plat_error_text(const char *type, const qix_json_doc *doc, char *out, size_t size);
// The table's text for a request type and an error word, or null.
const char *qix_plat_error_hint(const char *type, const char *error);
