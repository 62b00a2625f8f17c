#include <gtest/gtest.h>

#include <cstdint>

extern "C" int answerHttpRequest(uint32_t requestId, const void* response, int32_t length);

// Outside a running server the export refuses the call.
TEST(HttpExports, AnswerHttpRequestIsRefusedWhileTheServerDoesNotRun)
{
    EXPECT_EQ(-21, answerHttpRequest(12, "HTTP/1.1 200 OK\r\n\r\n", 19));
}
