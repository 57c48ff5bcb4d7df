/* A scene as a browser drives it at 60 frames a second: an ambient loop, a footstep every half second, a tone
 * that circles the listener, and a long file loaded while all of these play. The server plays the live way,
 * so every level is set every frame and only those that changed are sent. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <sound_client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define FRAMES_PER_SECOND 60.0
#define STEP_SECONDS 0.5    /* a footstep every half second */
#define ORBIT_SECONDS 4.0   /* one round of the tone about the listener */
#define ORBIT_RADIUS 3.0f   /* between the tone's two spheres: heard at -4.4 dB */
#define LOAD_AT_SECONDS 2.0 /* when the long file is asked for */
#define TWO_PI 6.283185307179586

static double seconds_since(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Registers a file into a free slot and waits for it: for the sounds the scene starts with. */
static int load(SoundClient* client, const char* path, int loop) {
    int slot = client_slot_take(client);
    if (slot < 0 || client_register(client, slot, path, loop, 1.0f, 60000, NULL) < 0) {
        fprintf(stderr, "scene_example: %s\n", client->error);
        return -1;
    }
    return slot;
}

/* The amplitude and balance a Sound node gives the listener, sent for its slot. */
static int place(SoundClient* client, int slot, const SoundClientSoundNode* node,
                 const SoundClientListener* listener) {
    SoundClientSceneLevel level;
    if (client_scene_level(client, node, listener, &level) < 0)
        return -1;
    return client_set_amplitude(client, slot, level.amplitude, level.balance);
}

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: %s AMBIENT FOOTSTEP TONE LONGFILE [SECONDS]\n", argv[0]);
        return 2;
    }
    double runSeconds = argc == 6 ? atof(argv[5]) : 8.0;
    if (!(runSeconds > 0.0 && runSeconds <= 3600.0)) {
        fprintf(stderr, "scene_example: %s is not a number of seconds (up to 3600)\n", argv[5]);
        return 2;
    }
    SoundClient client;
    client_init(&client);
    if (client_open(&client, NULL, 5000) < 0) {
        fprintf(stderr, "scene_example: no sound server: %s\n", client.error);
        return 1;
    }
    int status = 1;
    SoundClientRegistration loading;
    int loadState = 0; /* 0 not asked for, 1 converting, 2 playing */
    int ambientSlot = load(&client, argv[1], 1);
    int stepSlot = ambientSlot < 0 ? -1 : load(&client, argv[2], 0);
    int toneSlot = stepSlot < 0 ? -1 : load(&client, argv[3], 1);
    int longSlot = toneSlot < 0 ? -1 : client_slot_take(&client);
    if (longSlot < 0) {
        client_close(&client);
        return 1;
    }

    /* The listener stands at the origin looking along -Z. The ambient sound fills the scene unpanned at half
       the file's level; the footsteps sound at the listener's feet; the tone circles at ear height. */
    SoundClientListener listener;
    client_listener_init(&listener);
    SoundClientSoundNode ambient, step, tone, music;
    client_sound_node_init(&ambient);
    ambient.intensity = 0.5f;
    ambient.minFront = ambient.minBack = 100.0f;
    ambient.maxFront = ambient.maxBack = 100.0f;
    ambient.spatialize = 0;
    client_sound_node_init(&step);
    step.location[1] = -1.6f;
    client_sound_node_init(&tone);
    client_sound_node_init(&music);
    music.location[2] = -2.0f; /* ahead */
    music.intensity = 0.5f;

    SoundClientLevel start[2];
    SoundClientSceneLevel level;
    if (client_clock_start(&client, 0) < 0 || client_scene_level(&client, &ambient, &listener, &level) < 0)
        goto done;
    start[0].slot = ambientSlot;
    start[0].amplitude = level.amplitude;
    start[0].balance = level.balance;
    tone.location[2] = -ORBIT_RADIUS;
    if (client_scene_level(&client, &tone, &listener, &level) < 0)
        goto done;
    start[1].slot = toneSlot;
    start[1].amplitude = level.amplitude;
    start[1].balance = level.balance;
    if (client_start_sounds(&client, start, 2) < 0 || place(&client, stepSlot, &step, &listener) < 0)
        goto done;

    int steps = 0, stepsEnded = 0;
    double nextStep = 0.0;
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    SoundClientPace pace;
    client_pace_begin_rate(&pace, FRAMES_PER_SECOND);
    for (;;) {
        double t = seconds_since(&begin);
        if (t >= runSeconds)
            break;
        /* The tone circles clockwise seen from above: ahead, on the right, behind, on the left. */
        double angle = TWO_PI * t / ORBIT_SECONDS;
        tone.location[0] = ORBIT_RADIUS * (float)sin(angle);
        tone.location[2] = -ORBIT_RADIUS * (float)cos(angle);
        if (place(&client, toneSlot, &tone, &listener) < 0)
            goto done;
        if (t >= nextStep) {
            SoundClientPlaying before;
            if (client_playing(&client, stepSlot, &before) == 0 && before.ended)
                stepsEnded++;
            /* Switching a one-shot sound on again starts it from its beginning. */
            if (client_switch(&client, stepSlot, 1) < 0)
                goto done;
            steps++;
            nextStep += STEP_SECONDS;
        }
        /* The long file converts while the frames go on: started once, then looked at every frame. */
        if (loadState == 0 && t >= LOAD_AT_SECONDS) {
            if (client_register_start(&client, &loading, longSlot, argv[4], 0, 1.0f) < 0)
                goto done;
            printf("scene_example: loading %s from %.2f s\n", argv[4], t);
            loadState = 1;
        }
        if (loadState == 1) {
            int r = client_register_poll(&client, &loading);
            if (r < 0) {
                fprintf(stderr, "scene_example: %s\n", loading.error);
                goto done;
            }
            if (r == SOUND_OK) {
                printf("scene_example: %s plays from %.2f s (%.1f s long)\n", argv[4], seconds_since(&begin),
                       loading.sound.playSeconds);
                if (place(&client, longSlot, &music, &listener) < 0 ||
                    client_switch(&client, longSlot, 1) < 0)
                    goto done;
                loadState = 2;
            }
        }
        if (loadState == 2 && place(&client, longSlot, &music, &listener) < 0)
            goto done;
        if (client_pace_wait(&client, &pace) < 0)
            goto done;
    }
    printf("scene_example: %d footsteps, %d heard to their end before the next; the long file %s\n", steps,
           stepsEnded, loadState == 2 ? "played" : "was not ready");
    status = loadState == 2 ? 0 : 1;
done:
    if (status != 0 && client.error[0])
        fprintf(stderr, "scene_example: %s\n", client.error);
    if (loadState == 1)
        client_register_abandon(&client, &loading);
    client_close(&client);
    return status;
}
