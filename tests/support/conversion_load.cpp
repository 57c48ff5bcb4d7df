// Registrations going on beside a test: each file in turn into the slots given, until stopped.
#include "conversion_load.h"

void ConversionLoad::start(SoundClient* c, const std::vector<std::string>& f, const std::vector<int>& s) {
    client = c;
    files = f;
    slots = s;
    thread = std::thread([this] {
        for (size_t turn = 0; !done; turn++) {
            SoundClientSound sound{};
            int result = client_register(client, slots[turn % slots.size()],
                                         files[turn % files.size()].c_str(), 0, 1.0f, 60000, &sound);
            (result == SOUND_OK ? registered : failed)++;
        }
    });
}

void ConversionLoad::stop() {
    done = true;
    if (thread.joinable())
        thread.join();
}
