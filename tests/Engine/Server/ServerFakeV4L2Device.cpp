// The fake camera device, built into the server tests.
#include "Engine/Linux/FileIO/FakeV4L2Device.cpp"
