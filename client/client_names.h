// Names for "REGS": which travel as they are, and links for the others.
#pragma once
#include <cstddef>

#include "client_internal.h"

// True when the server takes the whole name from a command with room bytes for it.
bool client_name_travels(const char* name, size_t room);
// Makes a link with a plain name to the file; 0 with its path in sent, or -1 with client->error.
int client_name_link(SoundClient* client, const char* name, int slot, char* sent, size_t size);
