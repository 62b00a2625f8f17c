#pragma once

// The flat function interface of the library, for callers that hold only
// object pointers: one function per operation of the library's objects, the
// interface's own operations, the value builders and an open from a plain
// stream description. Each object function answers its default when the
// object is null or not of the kind the function needs: 2 (invalid object)
// for a code, 0 for a count, size or value, -1 where said.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldValues.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/CustomBoxes.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

// The default of a function that answers a code for an unusable object.
constexpr uint32_t MMF_API_INVALID_OBJECT = 2;

// Objects ------------------------------------------------------------------
// Close (kind 1), then destroy and free; the close code.
uint32_t MMFApiCloseAndDelete(MMF::CMMFObject* object, uint32_t flags);
// Destroys and frees any object; null is ignored.
void MMFApiDelete(MMF::CMMFObject* object);
// 1 or 0; 2 for null.
uint32_t MMFApiIsKindOf(MMF::CMMFObject* object, uint32_t kind);
uint32_t MMFApiGetObjectType(MMF::CMMFObject* object);
// Null: the interface's last device-specific code. An object of another kind
// than a file access object stops the process.
uint32_t MMFApiGetDeviceSpecificCode(MMF::CMMFObject* object);

// File access objects (kind 1): the writer's or the reader's operation of
// the same name (a reader's walks are its time maps over one track).
uint32_t MMFApiControlFsFile(MMF::CMMFObject* object, uint32_t command, const uint32_t* maskAndValue);
uint32_t MMFApiGetMediaFileType(MMF::CMMFObject* object);
uint32_t MMFApiGetSampleCount(MMF::CMMFObject* object, uint32_t stream, uint64_t* count);
uint32_t MMFApiGetChunkCount(MMF::CMMFObject* object, uint32_t stream, uint32_t* count);
uint32_t MMFApiWalkSampleTimes(MMF::CMMFObject* object, uint32_t stream, uint32_t count, const uint64_t* times,
                               uint32_t* results);
uint32_t MMFApiWalkSampleTimesBackward(MMF::CMMFObject* object, uint32_t count, uint32_t stream,
                                       const uint32_t* numbers, uint64_t* results);
uint32_t MMFApiGetFileNameSize(MMF::CMMFObject* object);
uint32_t MMFApiGetFileName(MMF::CMMFObject* object, char* buffer, uint32_t size);
// The object's stream descriptions into a plain description.
uint32_t MMFApiGetStreamsInfo(MMF::CMMFObject* object, MMF::SMMFApiStreamsInfo* out);

// Writers (kind 2; SetBoxFieldValue kind 6).
uint32_t MMFApiWriteHeader(MMF::CMMFObject* object);
uint32_t MMFApiWritePacket(MMF::CMMFObject* object, const MMF::SMediaPacketInfo* packet);
uint32_t MMFApiGetSizes(MMF::CMMFObject* object, uint64_t* pendingBytes, uint64_t* fileSize);
uint32_t MMFApiDeleteLastSamples(MMF::CMMFObject* object, uint32_t stream, uint64_t count);
uint32_t MMFApiOverwriteLastSamples(MMF::CMMFObject* object, uint32_t stream, uint64_t count, uint8_t fill);
uint32_t MMFApiAddTextStream(MMF::CMMFObject* object);
uint32_t MMFApiSetBoxFieldValue(MMF::CMMFObject* object, int32_t stream, uint32_t field, const MMF::SMMFValue* value);

// Readers (kind 3).
uint32_t MMFApiReaderSetParameter(MMF::CMMFObject* object, uint32_t id, uint32_t value);
uint32_t MMFApiReaderGetValue(MMF::CMMFObject* object, uint32_t type, uint32_t track, uint64_t* out);
uint32_t MMFApiReaderGetFileSize(MMF::CMMFObject* object, uint64_t* out);
uint32_t MMFApiReaderSetTrackReadingParams(MMF::CMMFObject* object, uint32_t track,
                                           const MMF::STrackReadingParams* params);
uint32_t MMFApiReaderStartReading(MMF::CMMFObject* object, uint32_t largeTables, uint32_t ordering);
uint32_t MMFApiReaderReadPacket(MMF::CMMFObject* object, MMF::IsoBaseMediaObjects::SMediaPacketInfo* info);
uint32_t MMFApiReaderReleasePacket(MMF::CMMFObject* object, MMF::IsoBaseMediaObjects::SMediaPacketInfo* info);
uint32_t MMFApiReaderGetPacketInfo(MMF::CMMFObject* object, MMF::IsoBaseMediaObjects::SMediaPacketInfo* info);
uint32_t MMFApiReaderSetPosition(MMF::CMMFObject* object, uint64_t position);
uint32_t MMFApiReaderSetTrackPosition(MMF::CMMFObject* object, uint32_t track, uint64_t sample);
uint32_t MMFApiReaderSeekToTime(MMF::CMMFObject* object, uint32_t track, uint64_t time, uint32_t mode);
uint32_t MMFApiReaderMovePosition(MMF::CMMFObject* object, int64_t delta);
uint32_t MMFApiReaderMoveTrackPosition(MMF::CMMFObject* object, uint32_t track, int64_t delta);
uint32_t MMFApiReaderMoveTrackPositionByKeyFrames(MMF::CMMFObject* object, uint32_t track, int64_t delta);
uint32_t MMFApiReaderGetPosition(MMF::CMMFObject* object, uint64_t* out);
uint32_t MMFApiReaderGetPacketCount(MMF::CMMFObject* object, uint64_t* out);
uint32_t MMFApiReaderGetTrackPacketCount(MMF::CMMFObject* object, uint32_t track, uint64_t* out);
uint32_t MMFApiReaderGetCurrentTrack(MMF::CMMFObject* object, int32_t* out);
uint32_t MMFApiReaderGetCurrentStreamId(MMF::CMMFObject* object, uint32_t* out);
uint32_t MMFApiReaderGetCurrentPacketSize(MMF::CMMFObject* object, uint32_t* out);
uint32_t MMFApiReaderIsCurrentPacketSync(MMF::CMMFObject* object, uint32_t* out);
uint32_t MMFApiReaderGetCurrentPacketTimes(MMF::CMMFObject* object, uint64_t* presentation, uint64_t* decoding);

// Base media readers (kind 4): a box found by path (track -1: file level)
// or, for the Track forms, by its type among one track's boxes. The sizes
// are the whole box's (header and payload); the words are read big-endian at
// `offset` bytes into the payload, and a word that does not lie wholly
// inside the payload is 400.
uint32_t MMFApiBaseMediaReaderGetBoxSize(MMF::CMMFObject* object,
                                         const MMF::IsoBaseMediaObjects::SBaseMediaBoxPath* path, int32_t track,
                                         uint32_t index, uint64_t* size);
uint32_t MMFApiBaseMediaReaderGetTrackBoxSize(MMF::CMMFObject* object, uint32_t track, uint32_t type,
                                              uint32_t index, uint64_t* size);
uint32_t MMFApiBaseMediaReaderReadBoxWord(MMF::CMMFObject* object,
                                          const MMF::IsoBaseMediaObjects::SBaseMediaBoxPath* path, int32_t track,
                                          uint32_t index, uint64_t offset, uint32_t* word);
uint32_t MMFApiBaseMediaReaderReadTrackBoxWord(MMF::CMMFObject* object, uint32_t track, uint32_t type,
                                               uint32_t index, uint64_t offset, uint32_t* word);

// Readers (kind 3) or writers (kind 2): defaults 0, 0, 2 and -1.
uint32_t MMFApiGetCapsValue(MMF::CMMFObject* object, uint32_t id, uint32_t arg);
uint64_t MMFApiGetCapsValue64(MMF::CMMFObject* object, uint32_t id, uint32_t arg);
uint32_t MMFApiGetCaps(MMF::CMMFObject* object, uint32_t id, uint32_t arg, void* out);
uint32_t MMFApiGetMappedValue(MMF::CMMFObject* object, uint32_t key);

// Custom box configurations (kind 8).
uint32_t MMFApiCustomBoxesSetTrackSelectCallback(MMF::CMMFObject* object,
                                                 MMF::IsoBaseMediaObjects::CustomBoxTrackSelectCallback callback);
uint32_t MMFApiCustomBoxesAdd(MMF::CMMFObject* object,
                              const MMF::IsoBaseMediaObjects::CCustomBoxConfiguration* configuration);
uint32_t MMFApiCustomBoxesRemove(MMF::CMMFObject* object, uint32_t id);
uint32_t MMFApiCustomBoxesContains(MMF::CMMFObject* object, uint32_t id);
uint32_t MMFApiCustomBoxesSetBuffer(MMF::CMMFObject* object, uint32_t id, const void* buffer, uint32_t size);
uint32_t MMFApiCustomBoxesSetUpdateCallback(MMF::CMMFObject* object, uint32_t id,
                                            MMF::IsoBaseMediaObjects::BoxUpdateCallback callback);
uint32_t MMFApiCustomBoxesSetUserWords(MMF::CMMFObject* object, uint32_t id, uintptr_t word1, uintptr_t word2);

// Box field values (kind 9).
uint32_t MMFApiBoxFieldsSetTrackSelectCallback(MMF::CMMFObject* object,
                                               MMF::IsoBaseMediaObjects::BoxFieldsTrackSelectCallback callback);
uint32_t MMFApiBoxFieldsGetDefaults(MMF::CMMFObject* object, uint32_t boxId, uint32_t kind, void* out, uint32_t size);
uint32_t MMFApiBoxFieldsSetValue(MMF::CMMFObject* object, uint32_t field, uint32_t trackKey,
                                 const MMF::SMMFValue* value);
uint32_t MMFApiBoxFieldsSetValueInGroup(MMF::CMMFObject* object, uint32_t groupKey, uint32_t field,
                                        uint32_t trackKey, const MMF::SMMFValue* value);
uint32_t MMFApiBoxFieldsSetDefaultGroupKey(MMF::CMMFObject* object, uint32_t key);
uint32_t MMFApiBoxFieldsClearAll(MMF::CMMFObject* object);

// Stream settings (kind 10): 0 whatever the settings answer.
uint32_t MMFApiStreamSettingsAddFrameRate(MMF::CMMFObject* object, uint32_t numerator, uint32_t denominator);

// The interface -------------------------------------------------------------
MMF::CParamsContainer* MMFApiCreateParamsContainer();
MMF::CMMFObject* MMFApiGetCustomBoxConfigurations();
MMF::CMMFObject* MMFApiGetBoxFieldsValues();
MMF::CMMFObject* MMFApiGetStreamSettings();
uint32_t MMFApiStartStreamSettings();
uint32_t MMFApiSetUserPointer(void* pointer);
void* MMFApiGetUserPointer();
// The value of `type` (0 to 11) from the words that carry it: a, then b and
// c for the three 16-bit values; pointers and 64-bit values travel in a.
MMF::SMMFValue MMFApiMakeValue(uint32_t type, uint64_t a, uint32_t b, uint32_t c);

// Opens a file from a plain description: mode 2 copies it in (a record of a
// size wrong for its kind fails with the description's code before any file
// is touched); modes 1 and 3 copy the opened file's descriptions out.
uint32_t MMFApiOpenFile(const char* name, uint32_t mode, MMF::SMMFApiStreamsInfo* plain,
                        MMF::CParamsContainer* params, MMF::CMMFFileAccessObject** out);
// The index of the first record of the stream type, or -1.
int32_t MMFApiFindStream(const MMF::SMMFApiStreamsInfo* plain, uint32_t streamType);
