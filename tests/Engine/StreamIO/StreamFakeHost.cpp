// Stream objects post host callbacks; their tests link the recording
// stand-in of the control layer's tests.
#include "Engine/API/FakeHost.cpp"
