// The close reasons of openers are numbers the host receives with
// onStreamClose and onConnectionClose and the access log prints; a renamed or
// reordered name must not move them. 7 is the opener's inactivity, unlike a
// stream I/O object's 7.
#include <gtest/gtest.h>

#include "Engine/MediaOpener/OpenerCloseReasons.h"

TEST(OpenerCloseReasons, KeepTheNumbersTheHostSees)
{
    struct Case {
        int32_t name;
        int32_t reported;
    } cases[] = {
        {OPENER_REASON_SOCKET_ERROR, 1},      {OPENER_REASON_REPLACED, 3},
        {OPENER_REASON_ALREADY_PUBLISHED, 5}, {OPENER_REASON_KICKED, 6},
        {OPENER_REASON_INACTIVITY, 7},        {OPENER_REASON_SERVER_STOP, 10},
        {OPENER_REASON_RESTRICTED, 11},       {OPENER_REASON_NO_STREAM, 12},
        {OPENER_REASON_FILE, 13},             {OPENER_REASON_TLS, 14},
        {OPENER_REASON_DOWNLOAD, 16},         {OPENER_REASON_UNKNOWN_CONTAINER, 17},
        {OPENER_REASON_NO_DIRECTION, 18},     {OPENER_REASON_CONTAINER_FAILED, 19},
        {OPENER_REASON_EMPTY_APPLICATION, 20}, {OPENER_REASON_EMPTY_STREAM, 21},
        {OPENER_REASON_NOT_CREATED, 22},      {OPENER_REASON_TRIES, 23},
        {OPENER_REASON_INTERNAL, 31},         {OPENER_REASON_POLL, 32},
        {OPENER_REASON_PROCESSING, 34},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reported, c.name);
}
