// Arguments the protocol cannot mean are refused with their reason and nothing is sent; everything it allows
// (setting or switching on a slot before anything is registered, raw probes) still goes out.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <sys/msg.h>

#include "sound_client.h"

namespace {

// Runs a table of client calls against a command queue that no server reads, so the number of
// waiting messages shows whether a call sent anything. Each row pairs a closure with part of the
// expected error, or with null when the call is allowed. The loop counts through queued before and
// after each call: a refusal must return SOUND_INVALID and leave the count alone, an allowed call
// must return 0 and raise it. All rows share one client, so its error text and its queue carry
// over from row to row.
int queued(const SoundClient& client) {
    msqid_ds info;
    // IPC_STAT copies the queue's state without taking a message, so counting does not disturb
    // what is counted; -1 stands for a queue that cannot be asked.
    return msgctl(client.commandQueue, IPC_STAT, &info) == 0 ? static_cast<int>(info.msg_qnum) : -1;
}

TEST(ClientChecks, RefusedWithTheReasonAndNothingSent) {
    SoundClient client;
    client_init(&client);
    // The queues alone: what is sent stays in the command queue, where it can be counted.
    ASSERT_EQ(client_create_queues(&client, 0), 0) << client.error;
    char text[64];
    // The first entry is valid and only the second is wrong: the unchanged count then proves that
    // the whole list is judged before its first sound is sent.
    SoundClientLevel wrongBalance[] = {{0, 0.98f, 0.5f}, {1, 0.5f, -0.1f}};
    SoundClientLevel wrongSlot[] = {{128, 0.98f, 0.5f}};
    struct Case {
        const char* name;
        // The closures capture by reference and run only in the loop below, so client, text and
        // the level arrays must live until it ends.
        std::function<int()> call;
        const char* errorPart;  // null: allowed, and one message (or more) sent
    } cases[] = {
        {"amplitude and balance beyond", [&] { return client_set_amplitude(&client, 0, 1.5f, 3.0f); },
         "amplitude 1.5 for slot 0 is outside 0..1"},
        {"balance beyond", [&] { return client_set_amplitude(&client, 0, 0.5f, 3.0f); },
         "balance 3 for slot 0 is outside 0..1"},
        {"negative balance", [&] { return client_set_amplitude(&client, 0, 0.5f, -0.01f); }, "outside 0..1"},
        {"negative amplitude", [&] { return client_set_amplitude(&client, 0, -0.5f, 0.5f); }, "outside 0..1"},
        {"NaN amplitude", [&] { return client_set_amplitude(&client, 0, NAN, 0.5f); }, "outside 0..1"},
        {"infinite balance", [&] { return client_set_amplitude(&client, 0, 0.5f, INFINITY); },
         "outside 0..1"},
        {"slot 128", [&] { return client_set_amplitude(&client, 128, 0.5f, 0.5f); },
         "slot 128 is outside 0..127"},
        {"slot -1", [&] { return client_switch(&client, -1, 1); }, "slot -1 is outside 0..127"},
        {"register slot 128",
         [&] { return client_register(&client, 128, "/etc/passwd", 0, 1.0f, 100, nullptr); },
         "slot 128 is outside 0..127"},
        {"register NaN pitch",
         [&] { return client_register(&client, 0, "/etc/passwd", 0, NAN, 100, nullptr); },
         "cannot play at pitch nan"},
        {"register negative deadline",
         [&] { return client_register(&client, 0, "/etc/passwd", 0, 1.0f, -5, nullptr); }, "-5 ms"},
        {"a start with one wrong balance", [&] { return client_start_sounds(&client, wrongBalance, 2); },
         "balance -0.1 for slot 1"},
        {"a start with a wrong slot", [&] { return client_start_sounds(&client, wrongSlot, 1); }, "slot 128"},
        {"no sounds to start", [&] { return client_start_sounds(&client, nullptr, 0); }, "no sounds"},
        {"null command", [&] { return client_send(&client, nullptr); }, "no buffer"},
        {"negative send deadline", [&] { return client_send_within(&client, "ACTV 0 1", -1); }, "-1 ms"},
        {"receive into nothing", [&] { return client_receive(&client, nullptr, 0, 10); }, "no buffer"},
        {"receive with a negative deadline", [&] { return client_receive(&client, text, sizeof text, -1); },
         "-1 ms"},
        {"output into nothing", [&] { return client_take_output(&client, text, 0); }, "no buffer"},
        {"raw from nothing", [&] { return client_send_raw(&client, 1, nullptr, 5); }, "no buffer"},
        {"negative wait", [&] { return client_wait_exit(&client, -1); }, "-1 ms"},
        {"what plays in slot 200",
         [&] {
             SoundClientPlaying p;
             return client_playing(&client, 200, &p);
         },
         "slot 200"},
        // Allowed: the protocol takes these before any registration, and raw texts are not judged.
        {"amplitude before registering", [&] { return client_set_amplitude(&client, 5, 0.98f, 0.5f); },
         nullptr},
        {"the ends of the ranges", [&] { return client_set_amplitude(&client, 127, 1.0f, 0.0f); }, nullptr},
        {"silence", [&] { return client_set_amplitude(&client, 0, 0.0f, 1.0f); }, nullptr},
        {"switched on before registering", [&] { return client_switch(&client, 5, 1); }, nullptr},
        {"a start before registering",
         [&] {
             SoundClientLevel l = {3, 0.98f, 0.5f};
             return client_start_sounds(&client, &l, 1);
         },
         nullptr},
        {"raw out-of-range AMPL", [&] { return client_send(&client, "AMPL 0 1.5 3.0 0"); }, nullptr},
        {"raw empty message", [&] { return client_send_raw(&client, 1, nullptr, 0); }, nullptr},
    };
    for (const Case& c : cases) {
        // Several neighbouring rows expect the same "outside 0..1"; without this, a text left by
        // the row before could pass for this row's reason.
        client.error[0] = '\0';
        // Taken afresh for each row, because messages of allowed rows stay queued: once one has
        // sent a message, the next starts from at least 1.
        int before = queued(client);
        int r = c.call();
        if (c.errorPart) {
            EXPECT_EQ(r, SOUND_INVALID) << c.name;
            EXPECT_NE(std::string(client.error).find(c.errorPart), std::string::npos)
                << c.name << ": " << client.error;
            EXPECT_EQ(queued(client), before) << c.name << ": sent although refused";
        } else {
            EXPECT_EQ(r, 0) << c.name << ": " << client.error;
            // More than, not exactly one more: a start may send several messages for one call.
            EXPECT_GT(queued(client), before) << c.name;
        }
    }
    // System V queues outlive the process that made them, so they are removed by hand; the loop
    // uses EXPECT, so a failing row still gets here.
    client_remove_queues(&client);
    SoundClient other;
    client_init(&other);
    // Key 0 was accepted above; a negative one is refused with a reason of its own.
    EXPECT_EQ(client_create_queues(&other, -3), SOUND_INVALID);
    EXPECT_NE(std::string(other.error).find("keys are positive"), std::string::npos) << other.error;
}

}  // namespace
