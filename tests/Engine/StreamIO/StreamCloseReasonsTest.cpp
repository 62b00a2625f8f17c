// The close reasons of stream I/O objects are numbers the host receives with
// onStreamClose and onConnectionClose and the access log prints; a renamed or
// reordered name must not move them.
#include <gtest/gtest.h>

#include "Engine/StreamIO/StreamCloseReasons.h"

TEST(StreamCloseReasons, KeepTheNumbersTheHostSees)
{
    struct Case {
        int32_t name;
        int32_t reported;
    } cases[] = {
        {STREAM_IO_REASON_REQUEST, 1},         {STREAM_IO_REASON_REPLACED, 3},
        {STREAM_IO_REASON_KICKED, 6},          {STREAM_IO_REASON_OPEN_TIMEOUT, 7},
        {STREAM_IO_REASON_INACTIVITY, 8},      {STREAM_IO_REASON_AUTH_TIMEOUT, 9},
        {STREAM_IO_REASON_SERVER_STOP, 10},    {STREAM_IO_REASON_END_OF_STREAM, 15},
        {STREAM_IO_REASON_DEMUX_FAILED, 26},   {STREAM_IO_REASON_REQUEST_FAILED, 27},
        {STREAM_IO_REASON_WRITE_FAILED, 28},   {STREAM_IO_REASON_UNKNOWN_EVENT, 29},
        {STREAM_IO_REASON_INTERNAL_ERROR, 31}, {STREAM_IO_REASON_POLL, 32},
        {STREAM_IO_REASON_PROCESSING_ERROR, 34},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reported, c.name);
}
