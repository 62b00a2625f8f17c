#pragma once

// Starts the ISO media library at server initialisation and keeps context.
// Answers 1 on success, 0 on failure (the library is stopped again then).
int InitContainerLibrary(void* context);
// Forgets the context and stops the library.
void ShutdownContainerLibrary();
// The context kept by InitContainerLibrary, or null.
void* ContainerLibraryContext();
