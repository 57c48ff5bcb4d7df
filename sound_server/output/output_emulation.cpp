// Playing on a desktop without "/dev/dsp": choosing a sound server's OSS emulation and starting the program
// anew under it (execve of its own file), so that the process, its pid and its arguments stay the client's.
#include "output/output_emulation.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <unistd.h>

#include "output/emulation_guard.h"
#include "output/emulation_names.h"
#include "output/emulation_probe.h"

#include "sound_protocol.h"

#ifndef EMULATION_MULTIARCH
#define EMULATION_MULTIARCH "x86_64-linux-gnu"
#endif

extern char** environ;

namespace {

// The environment variable that chooses the output: "auto" (or unset), "dsp", "pulse" or "alsa".
const char* const kOutputChoiceVariable = SOUND_ENV_OUTPUT;
// Set by the program for itself when it starts anew under an emulation, or without it after a stall: its
// name and this process's pid; stops a second try.
const char* const kEmulationMarkerVariable = SOUND_ENV_EMULATION;

struct Emulation {
    const char* name;  // the value of the choice variable that forces it, and of the marker
    const char* library;
    const char* places[3];
};

const Emulation kPulse = {"pulse",
                          kEmulationPulseLibrary,
                          {"/usr/lib/" EMULATION_MULTIARCH "/pulseaudio/libpulsedsp.so",
                           "/usr/lib/pulseaudio/libpulsedsp.so", "/usr/lib64/pulseaudio/libpulsedsp.so"}};
const Emulation kAlsa = {
    "alsa",
    kEmulationAlsaLibrary,
    {"/usr/lib/" EMULATION_MULTIARCH "/libaoss.so", "/usr/lib64/libaoss.so", "/usr/lib/libaoss.so"}};
const Emulation* const kEmulations[] = {&kPulse, &kAlsa};

enum class OutputChoice { automatic, dsp, pulse, alsa };

char** keptArguments = nullptr;

OutputChoice emulationChoice() {
    static bool complained = false;
    const char* value = getenv(kOutputChoiceVariable);
    if (value == nullptr || value[0] == '\0' || strcmp(value, "auto") == 0)
        return OutputChoice::automatic;
    if (strcmp(value, "dsp") == 0)
        return OutputChoice::dsp;
    if (strcmp(value, "pulse") == 0)
        return OutputChoice::pulse;
    if (strcmp(value, "alsa") == 0)
        return OutputChoice::alsa;
    if (!complained) {
        printf("SoundServer: %s=%s is none of auto, dsp, pulse, alsa; the output is chosen as with auto\n",
               kOutputChoiceVariable, value);
        complained = true;
    }
    return OutputChoice::automatic;
}

// The emulation whose library this process has loaded (preloaded by hand, or started anew under it), or
// nullptr. Only a loaded library plays: the marker alone, which anyone can set, proves nothing.
const Emulation* emulationLoaded() {
    const Emulation* found = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* path = info->dlpi_name;
            const char* library = path ? emulationLibraryNamed(path, strlen(path)) : nullptr;
            for (const Emulation* emulation : kEmulations) {
                if (library != nullptr && strcmp(library, emulation->library) == 0) {
                    *static_cast<const Emulation**>(data) = emulation;
                    return 1;
                }
            }
            return 0;
        },
        &found);
    return found;
}

enum class MarkerState { none, started, stalled };

// The marker as this very process set it before it started itself anew ("NAME:PID" under the emulation,
// "NAME:PID:stalled" once it gave up on the emulation's open; the pid stays across the start). A marker
// that names another process, set by hand or inherited, is not this process's and counts for nothing.
MarkerState emulationOwnMarker(const Emulation** which) {
    const char* marker = getenv(kEmulationMarkerVariable);
    if (marker == nullptr)
        return MarkerState::none;
    for (const Emulation* emulation : kEmulations) {
        size_t n = strlen(emulation->name);
        if (strncmp(marker, emulation->name, n) != 0 || marker[n] != ':')
            continue;
        char* end = nullptr;
        long pid = strtol(marker + n + 1, &end, 10);
        if (end == marker + n + 1 || pid != getpid())
            return MarkerState::none;
        *which = emulation;
        if (strcmp(end, ":stalled") == 0)
            return MarkerState::stalled;
        return *end == '\0' ? MarkerState::started : MarkerState::none;
    }
    return MarkerState::none;
}

// True when the program already runs under an emulation, or has tried one and given up on it.
bool emulationIsActive() {
    const Emulation* which = nullptr;
    return emulationLoaded() != nullptr || emulationOwnMarker(&which) != MarkerState::none;
}

// The emulation's library file, or nullptr when it is not installed.
const char* emulationLibrary(const Emulation& emulation) {
    for (const char* place : emulation.places)
        if (access(place, R_OK) == 0)
            return place;
    return nullptr;
}

// ALSA lists each sound card on a line that begins with its number, else "--- no soundcards ---".
bool emulationAlsaHasCard() {
    FILE* cards = fopen("/proc/asound/cards", "re");
    if (cards == nullptr)
        return false;
    bool found = false;
    char line[512];
    while (!found && fgets(line, sizeof line, cards) != nullptr) {
        const char* p = line;
        while (*p == ' ')
            p++;
        found = *p >= '0' && *p <= '9';
    }
    fclose(cards);
    return found;
}

char* emulationEntry(const char* name, const char* value, const char* more) {
    size_t size = strlen(name) + strlen(value) + (more ? strlen(more) + 1 : 0) + 2;
    char* entry = static_cast<char*>(malloc(size));
    if (entry != nullptr)
        snprintf(entry, size, "%s=%s%s%s", name, value, more ? ":" : "", more ? more : "");
    return entry;
}

bool emulationEntryIs(const char* entry, const char* name) {
    size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// LD_PRELOAD's list without the emulations' libraries (a colon or blank between entries), malloc'd.
char* emulationPreloadWithout(const char* preload) {
    char* kept = static_cast<char*>(malloc(strlen(preload) + 1));
    if (kept == nullptr)
        return nullptr;
    char* out = kept;
    for (const char* p = preload; *p != '\0';) {
        const char* start = p;
        while (*p != '\0' && *p != ':' && *p != ' ')
            p++;
        size_t length = static_cast<size_t>(p - start);
        if (length > 0 && emulationLibraryNamed(start, length) == nullptr) {
            if (out != kept)
                *out++ = ':';
            memcpy(out, start, length);
            out += length;
        }
        if (*p != '\0')
            p++;
    }
    *out = '\0';
    return kept;
}

// The environment to start anew with: this one, its LD_PRELOAD replaced by preload (none when nullptr) and
// the marker set to marker. All malloc'd; nullptr when memory is short.
char** emulationEnvironment(char* preload, char* marker) {
    size_t count = 0;
    while (environ[count] != nullptr)
        count++;
    char** env = static_cast<char**>(calloc(count + 3, sizeof(char*)));
    if (env == nullptr || marker == nullptr) {
        free(env);
        return nullptr;
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; i++)
        if (!emulationEntryIs(environ[i], "LD_PRELOAD") &&
            !emulationEntryIs(environ[i], kEmulationMarkerVariable))
            env[kept++] = environ[i];
    if (preload != nullptr)
        env[kept++] = preload;
    env[kept] = marker;
    return env;
}

// The program's own file, as this process runs it.
bool emulationSelf(char* self, size_t size) {
    ssize_t n = readlink("/proc/self/exe", self, size - 1);
    if (keptArguments == nullptr || n <= 0)
        return false;
    self[n] = '\0';
    return true;
}

char* emulationMarker(const Emulation& emulation, const char* state) {
    char value[64];
    snprintf(value, sizeof value, "%s:%ld%s", emulation.name, static_cast<long>(getpid()), state);
    return emulationEntry(kEmulationMarkerVariable, value, nullptr);
}

// Starts the program anew with the library preloaded first and the marker set; returns only on failure.
void emulationRestart(const Emulation& emulation, const char* library) {
    char self[PATH_MAX];
    if (!emulationSelf(self, sizeof self))
        return;
    char* preload = emulationEntry("LD_PRELOAD", library, getenv("LD_PRELOAD"));
    char* marker = emulationMarker(emulation, "");
    char** env = preload ? emulationEnvironment(preload, marker) : nullptr;
    if (env != nullptr) {
        fflush(stdout);
        execve(self, keptArguments, env);
        printf("SoundServer: cannot start anew under %s: %s\n", library, strerror(errno));
    }
    free(marker);
    free(preload);
    free(env);
}

// Why no emulation plays, when one was looked at and failed; said before the open-failure line.
char emulationWhy[1024];

// What the stall of an emulation's open starts, kept while the bound runs.
char stallSelf[PATH_MAX];
char** stallEnvironment = nullptr;
char* stallPreload = nullptr;
char* stallMarker = nullptr;

void emulationGuardFree() {
    free(stallEnvironment);
    free(stallPreload);
    free(stallMarker);
    stallEnvironment = nullptr;
    stallPreload = nullptr;
    stallMarker = nullptr;
}

}  // namespace

void emulationKeepArguments(char** argv) {
    keptArguments = argv;
}

void emulationRestartForced() {
    // Started anew, the program has chosen already (and said what it had to say about the choice).
    if (emulationIsActive())
        return;
    OutputChoice choice = emulationChoice();
    if (choice != OutputChoice::pulse && choice != OutputChoice::alsa)
        return;
    const Emulation& emulation = choice == OutputChoice::pulse ? kPulse : kAlsa;
    const char* library = emulationLibrary(emulation);
    if (library == nullptr) {
        printf("SoundServer: %s=%s, but %s is not installed\n", kOutputChoiceVariable, emulation.name,
               emulation.library);
        return;
    }
    emulationRestart(emulation, library);
}

void emulationRestartFound(int openError) {
    // Only a missing device: a busy or forbidden one is there, and an emulation would play elsewhere.
    if (openError != ENOENT && openError != ENODEV && openError != ENXIO)
        return;
    if (emulationIsActive() || emulationChoice() != OutputChoice::automatic)
        return;
    const char* library = emulationLibrary(kPulse);
    if (library != nullptr) {
        char cause[sizeof emulationWhy - 128];
        if (probePulseAnswers(cause, sizeof cause))
            emulationRestart(kPulse, library);
        else if (cause[0] != '\0')
            snprintf(emulationWhy, sizeof emulationWhy,
                     "SoundServer: the OSS emulation %s is not used: no sound server answers: %s",
                     kPulse.library, cause);
    }
    library = emulationLibrary(kAlsa);
    if (library != nullptr && emulationAlsaHasCard())
        emulationRestart(kAlsa, library);
}

void emulationGuardOpen() {
    const Emulation* emulation = emulationLoaded();
    if (emulation == nullptr || !emulationSelf(stallSelf, sizeof stallSelf))
        return;
    const char* preload = getenv("LD_PRELOAD");
    char* kept = preload ? emulationPreloadWithout(preload) : nullptr;
    stallPreload = kept ? emulationEntry("LD_PRELOAD", kept, nullptr) : nullptr;
    free(kept);
    stallMarker = emulationMarker(*emulation, ":stalled");
    stallEnvironment = emulationEnvironment(stallPreload, stallMarker);
    if (stallEnvironment == nullptr) {
        emulationGuardFree();
        return;
    }
    fflush(stdout);
    guardArm(stallSelf, keptArguments, stallEnvironment);
}

void emulationGuardEnd() {
    if (stallEnvironment == nullptr)
        return;
    guardDisarm();
    emulationGuardFree();
}

int emulationFragmentRequest(int request) {
    // ALSA's emulation makes its buffer of 16 fragments whatever count is asked: the server's 256-byte
    // fragments would give one block, so that every step renders and most of each block is lost. Fragments of
    // 1024 bytes give four blocks, which hold the at most six that the pacing keeps queued.
    if (emulationLoaded() == &kAlsa)
        return (request & ~0xffff) | 10;
    return request;
}

void emulationAnnounce() {
    const Emulation* emulation = emulationLoaded();
    if (emulation != nullptr)
        printf(SOUND_SAYS_EMULATION "%s (%s=%s)\n", emulation->library, kOutputChoiceVariable,
               emulation->name);
}

void emulationSayWhy(int openError) {
    const Emulation* emulation = nullptr;
    if (emulationOwnMarker(&emulation) == MarkerState::stalled)
        snprintf(
            emulationWhy, sizeof emulationWhy,
            "SoundServer: the OSS emulation %s did not open /dev/dsp within %.1f s (its sound server does "
            "not answer); started anew without it",
            emulation->library, kEmulationOpenBoundMs / 1000.0);
    else if ((emulation = emulationLoaded()) != nullptr)
        snprintf(emulationWhy, sizeof emulationWhy,
                 "SoundServer: the OSS emulation %s could not open /dev/dsp: %s", emulation->library,
                 strerror(openError));
    if (emulationWhy[0] != '\0')
        puts(emulationWhy);
}
