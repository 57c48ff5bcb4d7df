// The comparison's side of the listener benchmark: a mono buffer on a listener-relative source per sound,
// placed on the unit circle around the listener, its level as the source's gain.
#include <al.h>
#include <alc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "listener_players.h"
#include "listener_sounds.h"

namespace {

ALCdevice* device = nullptr;
ALCcontext* context = nullptr;
// Keyed by file name and kept across openalReset, so a file is read and uploaded once until
// openalClose.
std::map<std::string, ALuint> buffers;
// Keyed by the caller's number for the sound; openalReset empties it.
std::map<int, ALuint> sources;

// The benchmark's own files: the canonical 44-byte header, then 16-bit mono samples.
bool bufferOf(const std::string& file, ALuint* buffer) {
    auto known = buffers.find(file);
    if (known != buffers.end()) {
        *buffer = known->second;
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty and fails here too.
    if (bytes.size() <= 44)
        return false;
    alGenBuffers(1, buffer);
    alBufferData(*buffer, AL_FORMAT_MONO16, bytes.data() + 44, static_cast<ALsizei>(bytes.size() - 44),
                 kSoundRate);
    // Only a buffer that was filled without error is remembered.
    if (alGetError() != AL_NO_ERROR)
        return false;
    buffers[file] = *buffer;
    return true;
}

}  // namespace

bool openalOpen(std::string* why) {
    device = alcOpenDevice(nullptr);
    if (!device) {
        *why = "no default device";
        return false;
    }
    context = alcCreateContext(device, nullptr);
    if (!context || !alcMakeContextCurrent(context)) {
        *why = "no context";
        return false;
    }
    return true;
}

int openalRate() {
    ALCint rate = 0;
    alcGetIntegerv(device, ALC_FREQUENCY, 1, &rate);
    return rate;
}

// The functions capture nothing and work on the maps above, so openalOpen must have succeeded
// before they are called.
Voices openalVoices() {
    Voices v;
    v.load = [](int source, const std::string& file, bool loop) {
        ALuint buffer;
        if (!bufferOf(file, &buffer))
            return false;
        ALuint id;
        alGenSources(1, &id);
        // Positions now count from the listener, so (0, 0, -1) is straight ahead.
        alSourcei(id, AL_SOURCE_RELATIVE, AL_TRUE);
        alSourcei(id, AL_LOOPING, loop ? AL_TRUE : AL_FALSE);
        alSourcei(id, AL_BUFFER, static_cast<ALint>(buffer));
        alSource3f(id, AL_POSITION, 0, 0, -1);
        sources[source] = id;
        // The error flag holds until it is read, so one check covers the calls above.
        return alGetError() == AL_NO_ERROR;
    };
    v.level = [](int source, double gain, double pan) {
        auto id = sources.find(source);
        if (id == sources.end())
            return;
        // Pan -1 to 1 becomes -90 to 90 degrees: 0 is ahead, 1 is (1, 0, 0), fully right. The
        // distance stays 1, so panning does not change the distance attenuation.
        double angle = pan * M_PI / 2;
        alSourcef(id->second, AL_GAIN, static_cast<ALfloat>(gain));
        alSource3f(id->second, AL_POSITION, static_cast<ALfloat>(std::sin(angle)), 0,
                   static_cast<ALfloat>(-std::cos(angle)));
    };
    v.turn = [](int source, bool on) {
        auto id = sources.find(source);
        if (id == sources.end())
            return;
        if (on)
            alSourcePlay(id->second);
        else
            alSourceStop(id->second);
    };
    v.mixer = [] { return static_cast<pid_t>(-1); };
    return v;
}

// Deletes the sources but leaves the buffers for the next loads.
void openalReset() {
    for (auto& s : sources)
        alDeleteSources(1, &s.second);
    sources.clear();
}

void openalClose() {
    // Sources go first, because a buffer still attached to one cannot be deleted. The context is
    // then released before it is destroyed, and the device closes last.
    openalReset();
    for (auto& b : buffers)
        alDeleteBuffers(1, &b.second);
    buffers.clear();
    alcMakeContextCurrent(nullptr);
    if (context)
        alcDestroyContext(context);
    if (device)
        alcCloseDevice(device);
    // Cleared so that a second close skips both.
    context = nullptr;
    device = nullptr;
}
