#pragma once
/* The records that the exports of the custom source and of the stream
 * packets reader pass (Engine/API/Exports/TavoApi.h), declared here so that
 * the stream layer that takes them stands below the exports. C linkage. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Custom source ---------------------------------------------------- */

/* Track kinds and codecs of a custom source. */
enum {
    CUSTOM_TRACK_VIDEO = 0,
    CUSTOM_TRACK_AUDIO = 1,
};

/* One track of a custom source; eight words. */
typedef struct SCustomSourceTrack {
    int32_t kind;          /* 0 video, 1 audio */
    int32_t codec;         /* video 1 H.264, 2 H.265, 3; audio 100 AAC, 102, 103, 104 */
    int32_t bitRate;       /* negative taken as 0 */
    const uint8_t* config; /* avcC / hvcC / AudioSpecificConfig; null: built from the stream */
    uint32_t configLength;
    int32_t widthOrSampleRate;
    int32_t heightOrChannels;
    float frameRate;       /* video only; negative taken as 0 */
} SCustomSourceTrack;

/* Called when the server is done with a packet's data. */
typedef void (*CustomSourceFreeFunction)(void* data, void* user);

typedef struct SCustomSourceParams {
    const char* application;
    const char* stream;
    int32_t trackCount;
    const SCustomSourceTrack* tracks;
    int32_t referenceTrack;
    CustomSourceFreeFunction freeFunction;
    void* user;
} SCustomSourceParams;

typedef struct SCustomSourcePacket {
    int32_t track;
    int32_t flags;         /* bit 0: key frame */
    int64_t presentationMs;
    int64_t decodeMs;
    void* data;
    int32_t length;        /* > 0 */
    int32_t spare[2];      /* copied into the chunk record */
} SCustomSourcePacket;

/* ---- Stream packets reader -------------------------------------------- */

/* A packet handed to GetStreamPacket's caller. */
typedef struct SStreamPacket {
    uint8_t* destination;  /* set by the callback */
    int32_t length;        /* packet length out, destination capacity back */
    int32_t track;
    int32_t key;
    int64_t presentationMs;
    int64_t decodeMs;
} SStreamPacket;

/* Asked for a destination of the packet: 0 with packet->destination and
 * packet->length (capacity) set takes it; -2 drops the packet and goes on
 * with the next; -1 or another value ends the read. */
typedef int32_t (*StreamPacketCallback)(SStreamPacket* packet, int32_t user, int32_t length, int32_t key);

/* ---- Local ffmpeg transcoding ----------------------------------------- */

/* The profile of startTranscoding; five words. */
typedef struct STranscodingProfile {
    int32_t width;
    int32_t height;
    int32_t frameRate;     /* frames per second; not above 0 is refused */
    int32_t videoBitrate;  /* kbit/s */
    int32_t keyInterval;   /* frames between key frames */
} STranscodingProfile;

#ifdef __cplusplus
}
#endif
