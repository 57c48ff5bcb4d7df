// What the two ways of registering share: the end of a registration, and the reading of its answer.
#pragma once
#include "client_internal.h"

// Gives the exact way's turn back; answered tells whether the server has read the link, which then serves
// no more.
void registration_release(SoundClient* client, SoundClientRegistration* registration, bool answered);
// The outcome: into the registration, and a failure into client->error too.
int registration_end(SoundClient* client, SoundClientRegistration* registration, int result,
                     const char* format, ...) __attribute__((format(printf, 4, 5)));
// The latest failure of a call this registration made, as its own failure.
int registration_end_with_error(SoundClient* client, SoundClientRegistration* registration, int result,
                                const char* what);
// The answer to this registration's "REGS", its outcome.
int registration_answer(SoundClient* client, SoundClientRegistration* registration, const char* reply);

// The live way (client_registration_live.cpp): several under way at once, answers matched by slot.
int registration_live_advance(SoundClient* client, SoundClientRegistration* registration);
void registration_live_abandon(SoundClient* client, SoundClientRegistration* registration);
// Takes an ended registration off its slot's list: its answer, when it comes, is dropped.
void registration_live_forget(SoundClient* client, SoundClientRegistration* registration);
// Hands a "REGS" answer to the oldest registration of its slot still under way (or drops it for one given
// up); false when no registration of that slot waits for it. Takes stateLock.
bool registration_live_deliver(SoundClient* client, const char* reply);
// The lines of the server's output since the registration's "REGS" that say it registered nothing, found by
// the name it was sent under; false when there are none.
bool registration_live_failure(const char* said, const char* sentName, char* out, size_t size);
