// The load a world's loading puts on the machine while a test plays: registrations one after another in a
// thread of their own.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sound_client.h"

// Each file in turn into the slots given, the next once the previous one is answered, until stopped. Each
// registration waits for the whole conversion where the server makes it wait, else for the start of the
// sound.
struct ConversionLoad {
    SoundClient* client = nullptr;
    std::vector<std::string> files;
    std::vector<int> slots;
    std::atomic<bool> done{false};
    std::atomic<int> registered{0}, failed{0};
    std::thread thread;
    void start(SoundClient* c, const std::vector<std::string>& f, const std::vector<int>& s);
    // Waits for the registration under way.
    void stop();
    ~ConversionLoad() {
        stop();
    }
};
