// The recording host of the control tests stands in for libctavo here too.
#include "Engine/API/FakeHost.cpp"
