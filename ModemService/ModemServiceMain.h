// The modem service program: start-up, signal handling, the request queue
// "MainMsgQueue", the dispatch loop and the orderly stop.
#ifndef TAVO_MODEMSERVICE_MODEMSERVICEMAIN_H
#define TAVO_MODEMSERVICE_MODEMSERVICEMAIN_H

#include <cstdint>

// Item of "MainMsgQueue", copied by value; `data` is a heap copy of the
// payload (with a zero byte after it) owned by the item, null when size is 0.
struct SQueueMessage {
    int32_t type;
    void* data;
    uint32_t size;
};
static_assert(sizeof(void*) != 4 || sizeof(SQueueMessage) == 12, "a queue item is 12 bytes on the device");

// Runs the program; returns its exit code (0 after Quit, 1 when the
// connection to the peer was lost).
int ModemServiceMain(int argc, char** argv);

#endif
