// Two clients in two threads, each with its own server: nothing of one reaches the other.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client_server_run.h"

namespace {

// Filled by one thread and read by the test only after that thread is joined, so it needs no lock.
struct ThreadResult {
    std::string failure;  // empty when every step worked
    std::string missingError;
    double seconds = 0;
};

// Each thread uses its own slot: both servers convert into the shared /tmp/soundN.wav.
void threadSession(int slot, double seconds, ThreadResult* result) {
    // Local to the thread, so each early return below also closes this client through the
    // destructor.
    ClientServerRun run;
    if (!run.open()) {
        result->failure = std::string("open: ") + run.client.error;
        return;
    }
    std::string tone = run.dir.file("tone.wav");
    if (!soxMake(tone, soxFormat(22050, 1), {"synth", std::to_string(seconds), "sine", "440"})) {
        result->failure = "sox";
        return;
    }
    SoundClientSound sound;
    SoundClientLevel level = {slot, 0.98f, 0.5f};
    if (client_register(&run.client, slot, tone.c_str(), 1, 1.0f, 60000, &sound) < 0 ||
        client_clock_start(&run.client, 0) < 0 || client_start_sounds(&run.client, &level, 1) < 0) {
        result->failure = run.client.error;
        return;
    }
    // The amplitude climbs from 0.5 to 0.99 in steps of 0.01 while the last argument goes from 0
    // to 0.98; the first failure ends the session.
    for (int i = 0; i < 50; i++)
        if (client_set_amplitude(&run.client, slot, 0.5f + i / 100.0f, i / 50.0f) < 0) {
            result->failure = run.client.error;
            return;
        }
    // The slot in the name lets the error text show whose it is: missing0.wav or missing1.wav.
    std::string missing = run.dir.file("missing" + std::to_string(slot) + ".wav");
    if (client_register(&run.client, slot, missing.c_str(), 0, 1.0f, 60000, nullptr) == 0)
        result->failure = "a missing file registered";
    // Copied before client_quit, whose own failure would be reported through the same field.
    result->missingError = run.client.error;
    result->seconds = sound.fileSeconds;
    if (client_quit(&run.client, 20000) != 0)
        result->failure = run.client.error;
}

TEST(ClientThreads, TwoClientsInTwoThreadsStayApart) {
    ThreadResult a, b;
    std::thread first(threadSession, 0, 0.5, &a);
    std::thread second(threadSession, 1, 0.75, &b);
    first.join();
    second.join();
    EXPECT_EQ(a.failure, "");
    EXPECT_EQ(b.failure, "");
    // The two tones differ by 0.25 s, so a length that came from the other client's sound would
    // fall outside the 0.01 tolerance.
    EXPECT_NEAR(a.seconds, 0.5, 0.01);
    EXPECT_NEAR(b.seconds, 0.75, 0.01);
    EXPECT_NE(a.missingError.find("missing0.wav"), std::string::npos) << a.missingError;
    EXPECT_NE(b.missingError.find("missing1.wav"), std::string::npos) << b.missingError;
}

}  // namespace
