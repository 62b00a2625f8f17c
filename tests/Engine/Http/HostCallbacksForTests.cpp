// The front end posts host callbacks; its tests link the recording stand-in
// of the control layer's tests.
#include "Engine/API/FakeHost.cpp"
