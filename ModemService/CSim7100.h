// The modem operations as the main loop calls them: one static operation per
// request type, each forwarding to the one driver object and returning the
// response record to send.
#ifndef TAVO_MODEMSERVICE_CSIM7100_H
#define TAVO_MODEMSERVICE_CSIM7100_H

#include "ModemService/ModemTypes.h"

class CSim7100 {
public:
    class CSim7100Impl;

    // Runs the operation of a request type (3 to 38) and fills `response`;
    // false for any other type (nothing is run).
    static bool Handle(Ipc::EIpcMsgType type, const void* data, unsigned size, SCmdResponse* response);
    // The driver behind the operations (the program's one, unless set).
    static CSim7100Impl& Driver();
    static void SetDriver(CSim7100Impl* driver);
};

#endif
