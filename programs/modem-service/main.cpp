// modem-service: keeps the LTE modem usable for the rest of the device,
// answering its peer's framed requests by driving the modem over AT commands.
#include "ModemService/ModemServiceMain.h"

int main(int argc, char** argv)
{
    return ModemServiceMain(argc, argv);
}
