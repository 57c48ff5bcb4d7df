// Playing on a desktop without "/dev/dsp": choosing a sound server's OSS emulation and starting the program
// anew under it (execve of its own file), so that the process, its pid and its arguments stay the client's.
#include "output/output_emulation.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sound_protocol.h"

#ifndef EMULATION_MULTIARCH
#define EMULATION_MULTIARCH "x86_64-linux-gnu"
#endif

extern char** environ;

namespace {

// The environment variable that chooses the output: "auto" (or unset), "dsp", "pulse" or "alsa".
const char* const kOutputChoiceVariable = SOUND_ENV_OUTPUT;
// Set in the environment of a program started anew under an emulation: its name; stops a second try.
const char* const kEmulationMarkerVariable = SOUND_ENV_EMULATION;

struct Emulation {
    const char* name;  // the value of the choice variable that forces it, and of the marker
    const char* library;
    const char* places[3];
};

const Emulation kPulse = {"pulse",
                          "libpulsedsp.so",
                          {"/usr/lib/" EMULATION_MULTIARCH "/pulseaudio/libpulsedsp.so",
                           "/usr/lib/pulseaudio/libpulsedsp.so", "/usr/lib64/pulseaudio/libpulsedsp.so"}};
const Emulation kAlsa = {
    "alsa",
    "libaoss.so",
    {"/usr/lib/" EMULATION_MULTIARCH "/libaoss.so", "/usr/lib64/libaoss.so", "/usr/lib/libaoss.so"}};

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

// True when the program already runs under an emulation: started anew by itself, or preloaded by hand.
bool emulationIsActive() {
    const char* marker = getenv(kEmulationMarkerVariable);
    if (marker != nullptr && marker[0] != '\0')
        return true;
    const char* preload = getenv("LD_PRELOAD");
    return preload != nullptr &&
           (strstr(preload, kPulse.library) != nullptr || strstr(preload, kAlsa.library) != nullptr);
}

// The emulation's library file, or nullptr when it is not installed.
const char* emulationLibrary(const Emulation& emulation) {
    for (const char* place : emulation.places)
        if (access(place, R_OK) == 0)
            return place;
    return nullptr;
}

bool emulationConnects(const char* socketPath) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(socketPath) >= sizeof address.sun_path)
        return false;
    strcpy(address.sun_path, socketPath);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answered;
}

// A sound server answers where the emulation will look for it: PULSE_SERVER, else the runtime folder.
bool emulationPulseAnswers() {
    const char* server = getenv("PULSE_SERVER");
    if (server != nullptr && server[0] != '\0') {
        // A list of addresses separated by blanks, each perhaps after "{machine}"; a local socket is tried,
        // a network address is taken on trust (the emulation reports a failure to reach it itself).
        char list[PATH_MAX];
        snprintf(list, sizeof list, "%s", server);
        for (char* entry = strtok(list, " \t"); entry != nullptr; entry = strtok(nullptr, " \t")) {
            if (entry[0] == '{') {
                char* end = strchr(entry, '}');
                if (end == nullptr)
                    continue;
                entry = end + 1;
            }
            if (strncmp(entry, "unix:", 5) == 0)
                entry += 5;
            else if (entry[0] != '/')
                return entry[0] != '\0';
            if (emulationConnects(entry))
                return true;
        }
        return false;
    }
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0')
        return false;
    char socketPath[PATH_MAX];
    snprintf(socketPath, sizeof socketPath, "%s/pulse/native", runtime);
    return emulationConnects(socketPath);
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

// Starts the program anew with the library preloaded first and the marker set; returns only on failure.
void emulationRestart(const Emulation& emulation, const char* library) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (keptArguments == nullptr || n <= 0)
        return;
    self[n] = '\0';

    size_t count = 0;
    while (environ[count] != nullptr)
        count++;
    char** env = static_cast<char**>(calloc(count + 3, sizeof(char*)));
    char* preload = emulationEntry("LD_PRELOAD", library, getenv("LD_PRELOAD"));
    char* marker = emulationEntry(kEmulationMarkerVariable, emulation.name, nullptr);
    if (env != nullptr && preload != nullptr && marker != nullptr) {
        size_t kept = 0;
        for (size_t i = 0; i < count; i++)
            if (strncmp(environ[i], "LD_PRELOAD=", 11) != 0 &&
                !(strncmp(environ[i], kEmulationMarkerVariable, strlen(kEmulationMarkerVariable)) == 0 &&
                  environ[i][strlen(kEmulationMarkerVariable)] == '='))
                env[kept++] = environ[i];
        env[kept++] = preload;
        env[kept] = marker;
        fflush(stdout);
        execve(self, keptArguments, env);
        printf("SoundServer: cannot start anew under %s: %s\n", library, strerror(errno));
    }
    free(marker);
    free(preload);
    free(env);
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
    if (library != nullptr && emulationPulseAnswers())
        emulationRestart(kPulse, library);
    library = emulationLibrary(kAlsa);
    if (library != nullptr && emulationAlsaHasCard())
        emulationRestart(kAlsa, library);
}

int emulationFragmentRequest(int request) {
    // ALSA's emulation makes its buffer of 16 fragments whatever count is asked: the server's 256-byte
    // fragments would give one block, so that every step renders and most of each block is lost. Fragments of
    // 1024 bytes give four blocks, which hold the at most three that the pacing keeps queued.
    const char* marker = getenv(kEmulationMarkerVariable);
    if (marker != nullptr && strcmp(marker, kAlsa.name) == 0)
        return (request & ~0xffff) | 10;
    return request;
}

void emulationAnnounce() {
    const char* marker = getenv(kEmulationMarkerVariable);
    if (marker == nullptr)
        return;
    const Emulation* const emulations[] = {&kPulse, &kAlsa};
    for (const Emulation* emulation : emulations)
        if (strcmp(marker, emulation->name) == 0)
            printf(SOUND_SAYS_EMULATION "%s (%s=%s)\n", emulation->library, kOutputChoiceVariable,
                   emulation->name);
}
