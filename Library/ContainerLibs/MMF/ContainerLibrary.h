#pragma once

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {
class CCustomBoxConfigurations;
}
} // namespace MMF

// Starts the ISO media library at server initialisation and keeps context.
// Answers 1 on success, 0 on failure (the library is stopped again then).
int InitContainerLibrary(void* context);
// Forgets the context and stops the library.
void ShutdownContainerLibrary();
// The context kept by InitContainerLibrary, or null.
void* ContainerLibraryContext();

// The server's two custom boxes: the file type box at the start of every
// file and the segment type box at the start of every segment. False when
// either could not be added.
bool AddServerCustomBoxes(MMF::IsoBaseMediaObjects::CCustomBoxConfigurations& configurations);
// The server's boxes apply to every file at file level: answers 1, track -1.
uint32_t SelectServerCustomBoxTrack(void* context, uint32_t selectionValue, uint32_t* trackIdOut);
