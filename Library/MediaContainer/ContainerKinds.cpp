/*
 * Answers the per-id properties of containers from two sources. One is a constant table of muxer
 * sharing and protocol family indexed by id; the other is a run-time table of rows that libraries
 * register. The fixed table is checked at compile time to sit in id order. The registered rows are
 * atomic pointers, so registration at start-up and reads from any thread need no lock.
 */
#include "Library/MediaContainer/ContainerKinds.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContainer/MediaContainerTypes.h"

#include <atomic>

namespace {

struct SFixedKind
{
    uint32_t id;
    EMuxerSharing muxerSharing;
    EContainerProtocol protocol;
};

using M = EMuxerSharing;
using P = EContainerProtocol;

// clang-format off
constexpr SFixedKind kFixed[] = {
    {CONTAINER_UNKNOWN,        M::kNone,    P::kNone},
    {CONTAINER_MP4_SOURCE,     M::kNone,    P::kNone},
    {CONTAINER_MP4_SINK,       M::kNone,    P::kNone},
    {CONTAINER_RTMP_SERVER,    M::kNone,    P::kRtmp},
    {CONTAINER_RTMP_CLIENT,    M::kNone,    P::kRtmp},
    {CONTAINER_MJPEG_SINK,     M::kPerSink, P::kMjpeg},
    {CONTAINER_V4L2_SOURCE,    M::kNone,    P::kNone},
    {CONTAINER_HLS_SINK_LIVE,  M::kPerSink, P::kHls},
    {CONTAINER_HLS_SINK_VOD,   M::kPerSink, P::kHls},
    {CONTAINER_DASH_SINK_LIVE, M::kPerSink, P::kDash},
    {CONTAINER_DASH_SINK_VOD,  M::kPerSink, P::kDash},
    {CONTAINER_RTP_SINK,       M::kShared,  P::kRtsp},
    {CONTAINER_RTSP_SERVER,    M::kShared,  P::kRtsp},
    {CONTAINER_RTSP_CLIENT,    M::kShared,  P::kRtsp},
};
// clang-format on

constexpr uint32_t kFixedCount = sizeof(kFixed) / sizeof(kFixed[0]);

constexpr bool RowsInIdOrder(uint32_t row)
{
    // Recurses row by row: each row's id must equal its index up to the end, so FixedKindOf can
    // index by id directly.
    return row == kFixedCount || (kFixed[row].id == row && RowsInIdOrder(row + 1));
}
static_assert(RowsInIdOrder(0), "the fixed answers of each id sit at its index");

const SFixedKind& FixedKindOf(uint32_t id)
{
    // Ids beyond the table answer row 0: MuxerSharingOf(12) is kShared, MuxerSharingOf(99) is
    // kNone.
    return id < kFixedCount ? kFixed[id] : kFixed[0];
}

//  id  name  stream object     live   vod    records pushes muxOutPre muxTakesPre keepsNewest
constexpr SContainerKind kEmptyKind = {
    0,  "",   EStreamObject::kNone, false, false, false,  false, true,     true,       false};

// Written at start-up, read by every thread: the rows are constants, so a
// reader sees the whole row once it sees its address.
std::atomic<const SContainerKind*> g_kinds[kMaxMediaContainerId + 1];

}  // namespace

EMuxerSharing MuxerSharingOf(uint32_t id)
{
    return FixedKindOf(id).muxerSharing;
}

EContainerProtocol ContainerProtocolOf(uint32_t id)
{
    return FixedKindOf(id).protocol;
}

bool RegisterContainerKind(const SContainerKind& kind)
{
    if (kind.id == CONTAINER_UNKNOWN || kind.id > kMaxMediaContainerId)
        return false;
    // Only the address is stored, so a later registration of the same id replaces the row; slot 0
    // is never written, so id 0 answers the empty row.
    g_kinds[kind.id].store(&kind, std::memory_order_release);
    return true;
}

const SContainerKind& ContainerKindOf(uint32_t id)
{
    if (id > kMaxMediaContainerId)
        return kEmptyKind;
    const SContainerKind* kind = g_kinds[id].load(std::memory_order_acquire);
    return kind != nullptr ? *kind : kEmptyKind;
}
