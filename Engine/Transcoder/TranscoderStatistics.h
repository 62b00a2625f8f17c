#pragma once
// The statistics of the transcoder services as the host receives them: one
// result per service in a singly linked list ordered by service id. A
// service's result, its entries and the copy of its names are one
// allocation (the head behind the entries); a failed service's result is a
// head alone with count -1. The list belongs to its receiver until
// ReleaseTranscoderStatistics.
#include <cstdint>

#include "Engine/API/HostCallbacks.h"
#include "Engine/Transcoder/TranscoderResponseReader.h"

// The head fields of a TranscoderStatistics fixed part.
struct STranscoderStatisticsHead {
    uint32_t requestNumber;
    uint32_t entryCount;
    uint32_t entriesSize;
    uint32_t entrySize;
    uint32_t stringCount;
    uint32_t stringsSize;
};

// Reads the head of a TranscoderStatistics fixed part (at least 60 bytes).
bool ReadTranscoderStatisticsHead(const STranscoderResponse& r, STranscoderStatisticsHead& head);

// The result of one service's answer, or null when the answer gives none:
// no entries or strings, an entry size below 60, entries past their block, a
// name index not below the string count, a string block that does not
// parse, blocks that were dropped, or no memory.
STranscoderStatistics* ParseTranscoderStatistics(const STranscoderResponse& r, uint32_t serviceId);
// The result of a service that did not answer; null without memory.
STranscoderStatistics* MakeFailedTranscoderStatistics(uint32_t serviceId);
// Inserts result into the list at *head by ascending service id.
void InsertTranscoderStatistics(STranscoderStatistics** head, STranscoderStatistics* result);
// Frees every result of a list, each allocation once.
void ReleaseTranscoderStatistics(STranscoderStatistics* list);
