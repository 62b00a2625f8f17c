#include "Library/MediaContainer/ContainerKinds.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

namespace {

using P = EContainerProtocol;
using M = EMuxerSharing;
using S = EStreamObject;

// clang-format off
//  id                       name               protocol  muxer         stream object      live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kKinds[] = {
    {CONTAINER_UNKNOWN,       "",                P::kNone,  M::kNone,     S::kNone,          false, false, false,  false, true,     true, false},
    {CONTAINER_MP4_SOURCE,    "MP4 source",      P::kNone,  M::kNone,     S::kNone,          false, false, false,  false, true,     true, false},
    {CONTAINER_MP4_SINK,      "MP4 sink",        P::kNone,  M::kNone,     S::kNone,          false, false, true,   false, true,     true, false},
    {CONTAINER_RTMP_SERVER,   "RTMP server",     P::kRtmp,  M::kNone,     S::kSourceOrSink,  false, false, false,  false, true,     true, false},
    {CONTAINER_RTMP_CLIENT,   "RTMP client",     P::kRtmp,  M::kNone,     S::kSink,          false, false, false,  true,  false,    true, false},
    {CONTAINER_MJPEG_SINK,    "MJPEG sink",      P::kMjpeg, M::kPerSink,  S::kSink,          false, false, false,  false, false,    false, true},
    {CONTAINER_V4L2_SOURCE,   "V4L2 source",     P::kNone,  M::kNone,     S::kSource,        false, false, false,  false, true,     true, false},
    {CONTAINER_HLS_SINK_LIVE, "HLS live sink",   P::kHls,   M::kPerSink,  S::kHttpSink,      true,  false, false,  false, false,    true, false},
    {CONTAINER_HLS_SINK_VOD,  "HLS VOD sink",    P::kHls,   M::kPerSink,  S::kHttpSink,      false, true,  false,  false, true,     true, false},
    {CONTAINER_DASH_SINK_LIVE,"DASH live sink",  P::kDash,  M::kPerSink,  S::kHttpSink,      true,  false, false,  false, false,    true, false},
    {CONTAINER_DASH_SINK_VOD, "DASH VOD sink",   P::kDash,  M::kPerSink,  S::kHttpSink,      false, true,  false,  false, true,     true, false},
    {CONTAINER_RTP_SINK,      "RTP sink",        P::kRtsp,  M::kShared,   S::kUdpSink,       false, false, false,  true,  true,     true, false},
    {CONTAINER_RTSP_SERVER,   "RTSP server",     P::kRtsp,  M::kShared,   S::kSourceOrSink,  false, false, false,  false, true,     true, false},
    {CONTAINER_RTSP_CLIENT,   "RTSP client",     P::kRtsp,  M::kShared,   S::kSink,          false, false, false,  true,  false,    false, false},
};
// clang-format on

constexpr uint32_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

constexpr bool RowsInIdOrder(uint32_t row)
{
    return row == kKindCount || (kKinds[row].id == row && RowsInIdOrder(row + 1));
}
static_assert(RowsInIdOrder(0), "the row of each id sits at its index");

}  // namespace

const SContainerKind& ContainerKindOf(uint32_t id)
{
    return id < kKindCount ? kKinds[id] : kKinds[0];
}
