/* The three exports of the daemon that the stand-in host library calls,
 * recording each call in order. Loaded ahead of libctavo by its test. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

static char g_calls[8192];

static void Append(const char* text)
{
    size_t used = strlen(g_calls);
    snprintf(g_calls + used, sizeof(g_calls) - used, "%s;", text);
}

int completeOpen(int64_t fd)
{
    char line[64];
    snprintf(line, sizeof(line), "completeOpen %" PRId64, fd);
    Append(line);
    return 0;
}

int authorizeClient(int64_t fd, const char* data)
{
    char line[128];
    snprintf(line, sizeof(line), "authorizeClient %" PRId64 " [%s]", fd, data != NULL ? data : "null");
    Append(line);
    return 0;
}

int answerHttpRequest(uint32_t requestId, const void* response, int32_t length)
{
    char line[512];
    snprintf(line, sizeof(line), "answerHttpRequest %u [%.*s]", requestId, length > 0 ? (int)length : 0,
             (const char*)response);
    Append(line);
    return 0;
}

const char* FakeExportsCalls(void)
{
    return g_calls;
}
