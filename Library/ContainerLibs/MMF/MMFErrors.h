#pragma once

#include <cstdint>

namespace MMF
{
// Every code that a library object stores or answers; 0 is success. One
// number space for the whole library: readers, writers, file objects and the
// interface object report through their CErrorReporting with these codes.
enum EMMFError : uint32_t
{
    MMF_OK = 0,
    MMF_ERROR_NO_MEMORY = 1,                  // an allocation failed
    MMF_ERROR_INVALID_OBJECT = 2,             // an object of the wrong kind given to a flat function
    MMF_ERROR_NO_STREAMS_INFO = 3,            // OpenFile without a stream description
    MMF_ERROR_MEDIA_FILE_TYPE = 4,            // media file type other than 1 or 2
    MMF_ERROR_POSITION_OUT_OF_RANGE = 6,      // a packet position or key-frame move past the packets
    MMF_ERROR_NO_NEXT_TRACK = 7,              // no next track by time, or an incomplete sample group
    MMF_ERROR_NO_PACKETS = 8,                 // a file or track without packets
    MMF_ERROR_BAD_STREAM_INDEX = 9,           // a stream or track index outside the list
    MMF_ERROR_ALLOCATOR_PAIR = 10,            // allocate and release functions not given together
    MMF_ERROR_UNKNOWN_VALUE_ID = 12,          // a value or caps id that the object does not know
    MMF_ERROR_NOT_AUDIO = 13,                 // an audio-only query on another stream
    MMF_ERROR_NOT_VIDEO = 14,                 // a video-only query on another stream
    MMF_ERROR_BOX_NOT_FOUND = 16,             // a box looked up by path or type is absent
    MMF_ERROR_BOX_DEPTH = 17,                 // boxes nested deeper than 20
    MMF_ERROR_NOT_STARTED = 18,               // reading operations before the start of reading
    MMF_ERROR_PACKET_BEFORE_START = 19,       // packet information asked before the start of reading
    MMF_ERROR_ALREADY_STARTED = 20,           // reading started a second time
    MMF_ERROR_UNSUPPORTED_VIDEO = 21,         // a video stream that no spec writer takes
    MMF_ERROR_UNSUPPORTED_AUDIO = 22,         // an audio stream that no spec writer takes
    MMF_ERROR_UNSUPPORTED_STREAM = 23,        // another stream that no spec writer takes
    MMF_ERROR_EXTRA_BYTES = 24,               // media data extra bytes above 32 bits
    MMF_ERROR_OPEN_MODE = 25,                 // OpenFile mode other than 1, 2 or 3
    MMF_ERROR_NOTHING_TO_DELETE = 26,         // deleting or overwriting a count of 0 samples
    MMF_ERROR_TOO_MANY_SAMPLES = 27,          // more samples than the track holds
    MMF_ERROR_EMPTY_TIME_TABLE = 28,          // a time table without entries
    MMF_ERROR_SYNC = 29,                      // mutex or event misuse or failure, a failed shared open
    MMF_ERROR_NAME_BUFFER = 30,               // a caller's buffer too small
    MMF_ERROR_NO_TRACK_SELECT = 31,           // custom boxes without a track-select callback
    MMF_ERROR_NO_CONFIGURATION = 32,          // a configuration id that matches no entry
    MMF_ERROR_MOVIE_TIME_SCALE = 33,          // a movie time scale of 0 or out of range
    MMF_ERROR_TRACK_TIME_SCALE = 34,          // a track time scale of 0 or out of range
    MMF_ERROR_FIELD_STREAM = 35,              // a file-level field given for a stream
    MMF_ERROR_COMPRESSOR_NAME = 36,           // a compressor name longer than 31 characters
    MMF_ERROR_OTHER_TRACK = 38,               // a track parameter for another track
    MMF_ERROR_NO_SELECTION_CALLBACK = 39,     // a configuration without its selection callback
    MMF_ERROR_DEFAULT_GROUP = 40,             // default box field values: unknown group
    MMF_ERROR_DEFAULT_GROUP_FIELD = 41,       // default box field values: field outside its group
    MMF_ERROR_DEFAULT_GROUP_BUFFER = 42,      // default box field values: no room for the group
    MMF_ERROR_VIDEO_DESCRIPTION = 43,         // generic video (codec 1) of another description class
    MMF_ERROR_CODED_VIDEO_DESCRIPTION = 44,   // H.264 or H.265 of another description class
    MMF_ERROR_AUDIO_DESCRIPTION = 45,         // audio of another description class
    MMF_ERROR_TEXT_DESCRIPTION = 46,          // text of another description class
    MMF_ERROR_STREAM_TYPE = 47,               // a stream type other than video, audio, text
    MMF_ERROR_VIDEO_CODEC = 48,               // a video codec the library does not know
    MMF_ERROR_HANDLE_COMMAND = 49,            // a file-handle command the object does not take
    MMF_ERROR_NOT_AVAILABLE = 50,             // an operation not available in this object or mode
    MMF_ERROR_SEEK_BY_OFFSET = 53,            // a seek by time while packets go by file offset
    MMF_ERROR_NO_KEY_FRAMES = 54,             // key frames asked of a sync-sample table without entries
    MMF_ERROR_SEEK_MODE = 55,                 // a seek mode whose low two bits are 3
    MMF_ERROR_SAMPLE_TABLE = 56,              // a sample table that cannot be read
    MMF_ERROR_VALUE_RANGE = 57,               // a value that does not fit its answer
    MMF_ERROR_ENUMERATION_END = 58,           // the enumerator passed the last sample
    MMF_ERROR_ENUMERATION_EMPTY = 59,         // the enumerator's table is empty
    MMF_ERROR_REFERENCED_SIZE = 60,           // a segment reference of 2^31 bytes or more
    MMF_ERROR_SEGMENT_DURATION = 61,          // a segment duration above 32 bits
    MMF_ERROR_PACKET_TIME_SCALE = 63,         // packet time scale set after the last sample duration
    MMF_ERROR_SEGMENT_RECORD = 64,            // a segment record refused by the fragment writer
    MMF_ERROR_RESERVE_TOO_SMALL = 65,         // reserved movie-box space below 129 bytes
    MMF_ERROR_RESERVE_ON_REOPEN = 66,         // reserved movie-box space given when reopening
    MMF_ERROR_MOVIE_BEFORE_DATA = 67,         // the existing movie box lies before its media data
    MMF_ERROR_READ_PAST_END = 100,            // a read past the end of the data
    MMF_ERROR_POSITION_PAST_END = 101,        // a position past the end of the data
    MMF_ERROR_UNKNOWN_PARAMETER = 200,        // a parameter id that the writer does not know
    MMF_ERROR_CUSTOM_BOX_PLACEMENT = 201,     // a custom box that cannot be placed
    MMF_ERROR_IO = 300,                       // a file object's system call failed (detail: errno)
    MMF_ERROR_BOX_MALFORMED = 400,            // box payload too short or malformed
    MMF_ERROR_BOX_ORDER = 401,                // a box too short for its version or out of order
    MMF_ERROR_SAMPLE_ENTRY_UNCLAIMED = 402,   // no codec reader took the track's sample entry
    MMF_ERROR_MEDIA_TIME_SCALE = 403,         // a media time scale of 0
    MMF_ERROR_REQUIRED_TABLE = 404,           // a track without one of its required sample tables
    MMF_ERROR_NO_TRACK_HEADER = 405,          // a track without a track header
    MMF_ERROR_NO_MOVIE_TIME_SCALE = 406,      // no usable movie header
    MMF_ERROR_TABLE_END = 407,                // table entries ran out before the target
    MMF_ERROR_SAMPLE_INDEX = 408,             // a sample index or range outside the size table
    MMF_ERROR_CHUNK_INDEX = 409,              // a chunk index outside the 32-bit offset table
    MMF_ERROR_CHUNK_INDEX_64 = 410,           // a chunk index outside the 64-bit offset table
    MMF_ERROR_BOX_VERSION = 411,              // unsupported box version
    MMF_ERROR_ENTRY_COUNT = 412,              // a sample description count other than 0 or 1
    MMF_ERROR_AVCC_SHORT = 413,               // an avcC record too short
    MMF_ERROR_NO_QUICKTIME_HEADER = 413,      // a QuickTime entry header value asked before one was read
    MMF_ERROR_AVCC_VERSION = 414,             // avcC configuration version other than 1
    MMF_ERROR_EMPTY_PARAMETER_SET = 415,      // an empty parameter set
    MMF_ERROR_LENGTH_SIZE = 416,              // an unsupported NAL length size
    MMF_ERROR_DESCRIPTOR_TAG = 417,           // an ES descriptor of another tag
    MMF_ERROR_ES_ID = 418,                    // an ES_ID other than the track id
    MMF_ERROR_STREAM_DEPENDENCE = 419,        // an ES descriptor with stream dependence
    MMF_ERROR_ES_URL = 420,                   // an ES descriptor with a URL
    MMF_ERROR_DESCRIPTOR_LENGTH = 421,        // a descriptor longer than what is left
    MMF_ERROR_NO_DECODER_CONFIG = 422,        // no decoder configuration descriptor
    MMF_ERROR_DECODER_STREAM_TYPE = 424,      // a decoder configuration of another stream type
    MMF_ERROR_SYNC_LAYER = 425,               // a sync-layer descriptor of predefined 0
    MMF_ERROR_DUPLICATE_TABLE = 426,          // a sample table met twice in one track
    MMF_ERROR_VALUE_TYPE = 500,               // 500 + the expected type: a value of the wrong type (to 511)
    MMF_ERROR_HTTP_FILE = 666,                // the HTTP file interface failed
};

// The error sink that every library object reports through. The interface
// objects implement it; inner objects hold a pointer to their owner's.
class CErrorReporting
{
public:
    virtual void SetError(uint32_t code, uint32_t detail) = 0;

protected:
    ~CErrorReporting() = default;
};
} // namespace MMF
