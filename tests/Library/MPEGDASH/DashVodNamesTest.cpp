// The resource names a DASH VOD player asks for, in both template modes.
#include <gtest/gtest.h>

#include "Library/MPEGDASH/DashVodNames.h"

// Each row gives a request name, the template mode and the expected kind. A true `simple` flag is
// the constant-duration mode and false is the timeline mode, as the failure message labels them.
// Stream and number are checked only for a recognised kind.
TEST(DashVodNamesTest, NamesByMode)
{
    // Upper-case MPD and MP4 are accepted. Numbers one past the uint32_t range, such as header
    // stream 4294967296 or segment 99999999999, must be refused rather than wrapped.
    struct Case
    {
        const char* name;
        bool simple;
        EDashVodName kind;
        // A header name carries only the stream, so its expected number stays 0.
        uint32_t stream;
        uint32_t number;
    } cases[] = {
        {"manifest.mpd", false, DASH_VOD_NAME_MPD, 0, 0},
        {"MANIFEST.MPD", true, DASH_VOD_NAME_MPD, 0, 0},
        {"header_0_dv.mp4", false, DASH_VOD_NAME_HEADER, 0, 0},
        {"header_12_dv.MP4", true, DASH_VOD_NAME_HEADER, 12, 0},
        {"header_0x_dv.mp4", false, DASH_VOD_NAME_NONE, 0, 0},
        {"header__dv.mp4", false, DASH_VOD_NAME_NONE, 0, 0},
        {"header_0.mp4", false, DASH_VOD_NAME_NONE, 0, 0},
        {"header_4294967296_dv.mp4", false, DASH_VOD_NAME_NONE, 0, 0},
        // Timeline mode: the time part is there and not read.
        {"0_1_100_dv.mp4", false, DASH_VOD_NAME_SEGMENT, 0, 1},
        {"3_27_x_dv.mp4", false, DASH_VOD_NAME_SEGMENT, 3, 27},
        {"0_1_dv.mp4", false, DASH_VOD_NAME_NONE, 0, 0},
        {"0_1__dv.mp4", false, DASH_VOD_NAME_NONE, 0, 0},
        // Constant-duration mode: no time part.
        {"0_1_dv.mp4", true, DASH_VOD_NAME_SEGMENT, 0, 1},
        {"0_1_100_dv.mp4", true, DASH_VOD_NAME_NONE, 0, 0},
        // Numbers count from 1.
        {"0_0_dv.mp4", true, DASH_VOD_NAME_NONE, 0, 0},
        {"0_0_0_dv.mp4", false, DASH_VOD_NAME_NONE, 0, 0},
        {"0_99999999999_dv.mp4", true, DASH_VOD_NAME_NONE, 0, 0},
        // Neither a digit nor "header_" first.
        {"x_dv.mp4", false, DASH_VOD_NAME_NONE, 0, 0},
        {"x_1_1_dv.mp4", false, DASH_VOD_NAME_NONE, 0, 0},
        {"_dv.mp4", true, DASH_VOD_NAME_NONE, 0, 0},
        {"0_1_dv.mp3", true, DASH_VOD_NAME_NONE, 0, 0},
        {"0_1.mp4", true, DASH_VOD_NAME_NONE, 0, 0},
        {"clip", true, DASH_VOD_NAME_NONE, 0, 0},
    };
    for (const Case& c : cases) {
        const SDashVodName name = DashVodParseName(c.name, c.simple);
        EXPECT_EQ(c.kind, name.kind) << c.name << (c.simple ? " simple" : " timeline");
        // A NONE row leaves the stream and number unchecked, so its zeros carry no meaning. A
        // wrong kind gives one failure instead of three.
        if (name.kind == c.kind && c.kind != DASH_VOD_NAME_NONE) {
            EXPECT_EQ(c.stream, name.stream) << c.name;
            EXPECT_EQ(c.number, name.number) << c.name;
        }
    }
}
