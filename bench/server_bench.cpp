// Whole-process figures of the sound server, each beside its own floor measured in the same run:
// "AMPL" commands per second through the server against the same messages between two bare processes,
// the "REGS" round trip against a bare run of the same converter command, and the peak resident size of
// the server with all 128 slots registered. The server runs on the device stand-in, which never drains.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/msg.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "sound_client.h"
#include "sources/sound_source.h"
#include "wav_writer.h"

namespace {

struct Message {
    long mtype;
    char mtext[256];
};

double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool sendText(SoundClient* client, const char* text) {
    return client_send_raw(client, 1, text, strlen(text) + 1) == 0;
}

// The library's receive polls every millisecond; a blocking receive times the reply to the microsecond.
bool awaitReply(SoundClient* client, char* text, size_t size) {
    Message message;
    for (;;) {
        ssize_t n = msgrcv(client->replyQueue, &message, sizeof message.mtext, 0, MSG_NOERROR);
        if (n >= 0) {
            size_t len = strnlen(message.mtext, static_cast<size_t>(n));
            size_t copy = std::min(len, size - 1);
            memcpy(text, message.mtext, copy);
            text[copy] = '\0';
            return true;
        }
        if (errno != EINTR) {
            perror("msgrcv");
            return false;
        }
    }
}

// Any "REGS" naming a slot outside 0..127 is answered at once, without a conversion: it marks the end
// of a run of commands.
const char kFence[] = "REGS fence 999 0 1 0 0";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

long residentPeakKb(pid_t pid, const char* field) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    size_t fieldLength = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, fieldLength) == 0 && line[fieldLength] == ':')
            kb = atol(line + fieldLength + 1);
    fclose(f);
    return kb;
}

struct Server {
    SoundClient client;
    std::string output;
    std::vector<std::string> env;
};

// The server on the device stand-in, with the stand-in settings given.
bool startServer(Server* server, const std::string& dir, const std::string& outputName,
                 const std::vector<std::string>& standin) {
    client_init(&server->client);
    if (client_create_queues(&server->client, 0) < 0) {
        fprintf(stderr, "queues: %s\n", server->client.error);
        return false;
    }
    server->output = dir + "/" + outputName;
    server->env = {std::string("LD_PRELOAD=") + DSP_STANDIN_PATH};
    server->env.insert(server->env.end(), standin.begin(), standin.end());
    std::vector<const char*> envp;
    for (const auto& e : server->env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    SoundClientStart start{SOUND_SERVER_PATH, nullptr, envp.data(), server->output.c_str(), 1};
    if (client_start_server(&server->client, &start) < 0 || client_wait_ready(&server->client, 10000) < 0) {
        fprintf(stderr, "server: %s\n", server->client.error);
        client_close(&server->client);
        return false;
    }
    return true;
}

// Seconds for count copies of text and one fence through the client's queues, until the fence's reply.
double timeCommands(SoundClient* client, const char* text, int count) {
    char reply[256];
    double start = nowSeconds();
    for (int i = 0; i < count; i++)
        if (!sendText(client, text))
            return -1;
    if (!sendText(client, kFence) || !awaitReply(client, reply, sizeof reply))
        return -1;
    return nowSeconds() - start;
}

// A second process that only takes messages off the command queue and answers a fence.
pid_t startBareReceiver(SoundClient* client) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    static Message message;
    for (;;) {
        ssize_t n = msgrcv(client->commandQueue, &message, sizeof message.mtext, 1, 0);
        if (n < 0)
            _exit(1);
        if (strncmp(message.mtext, "QUIT", 4) == 0)
            _exit(0);
        if (strncmp(message.mtext, "REGS", 4) == 0) {
            Message reply;
            reply.mtype = 1;
            strcpy(reply.mtext, "REGS 999 1.000000");
            while (msgsnd(client->replyQueue, &reply, strlen(reply.mtext) + 1, IPC_NOWAIT) < 0) {
            }
        }
    }
}

double runBareConverter(const std::string& name, int slot) {
    std::string out = "/tmp/sound" + std::to_string(slot) + ".wav";
    double start = nowSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/sox", "/usr/bin/sox", name.c_str(), "-r", "22050", "-c2", "-b", "16", out.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return nowSeconds() - start;
}

double timeRegistration(SoundClient* client, const std::string& name, int slot) {
    char command[256], reply[256];
    snprintf(command, sizeof command, "REGS %s %d 1 1 0 0", name.c_str(), slot);
    double start = nowSeconds();
    if (!sendText(client, command) || !awaitReply(client, reply, sizeof reply))
        return -1;
    double elapsed = nowSeconds() - start;
    char expected[32];
    snprintf(expected, sizeof expected, "REGS %d ", slot);
    if (strncmp(reply, expected, strlen(expected)) != 0 ||
        strcmp(reply + strlen(expected), "1.000000") != 0) {
        fprintf(stderr, "unexpected reply \"%s\"\n", reply);
        return -1;
    }
    return elapsed;
}

int usage() {
    fprintf(stderr, "usage: server_bench [-n AMPL_COUNT] [-r REGS_RUNS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int amplCount = 200000, regsRuns = 20;
    int opt;
    while ((opt = getopt(argc, argv, "n:r:")) != -1) {
        if (opt == 'n')
            amplCount = atoi(optarg);
        else if (opt == 'r')
            regsRuns = atoi(optarg);
        else
            return usage();
    }
    if (amplCount < 1 || regsRuns < 1)
        return usage();

    char templ[] = "/tmp/serverbench.XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = templ;
    // One second of 44100 Hz stereo noise: the converter resamples it to 22050 Hz.
    std::string name = dir + "/source.wav";
    std::vector<int16_t> samples(2 * 44100);
    unsigned seed = 1;
    for (auto& s : samples) {
        seed = seed * 1103515245u + 12345u;
        s = static_cast<int16_t>((seed >> 16) % 16001 - 8000);
    }
    if (!writeWav16Stereo(name, samples, 44100)) {
        fprintf(stderr, "cannot write %s\n", name.c_str());
        return 1;
    }

    // Nothing drains: after the first three blocks every "AMPL" finds the device full and renders nothing.
    Server server;
    if (!startServer(&server, dir, "server.out", {"DSP_STANDIN_NODRAIN=1"}))
        return 1;
    SoundClient* client = &server.client;

    // Command path: slot 0 plays, so the first blocks are mixed; then the device is full and stays so.
    if (timeRegistration(client, name, 0) < 0 || !sendText(client, "ACTV 0 1"))
        return 1;
    const char ampl[] = "AMPL 0 1.0 0.5 0";
    timeCommands(client, ampl, 1000);
    double serverSeconds = timeCommands(client, ampl, amplCount);

    SoundClient bare;
    client_init(&bare);
    if (client_create_queues(&bare, client->key + 2) < 0) {
        fprintf(stderr, "queues: %s\n", bare.error);
        return 1;
    }
    pid_t receiver = startBareReceiver(&bare);
    timeCommands(&bare, ampl, 1000);
    double bareSeconds = timeCommands(&bare, ampl, amplCount);
    sendText(&bare, "QUIT");
    waitpid(receiver, nullptr, 0);
    client_remove_queues(&bare);
    if (serverSeconds <= 0 || bareSeconds <= 0) {
        fprintf(stderr, "a command run failed\n");
        return 1;
    }

    // Registration: alternating runs on the same file, into the same slot's output.
    std::vector<double> regs, sox;
    runBareConverter(name, 1);
    for (int i = 0; i < regsRuns; i++) {
        double r = timeRegistration(client, name, 1);
        double b = runBareConverter(name, 1);
        if (r < 0 || b < 0) {
            fprintf(stderr, "a registration run failed\n");
            return 1;
        }
        regs.push_back(r);
        sox.push_back(b);
    }

    int status = client_quit(client, 10000);
    client_remove_queues(client);

    // Memory, on a server whose device always reports all its space free, so every "AMPL" renders a
    // block: every slot registered, then every slot playing.
    Server memory;
    if (!startServer(&memory, dir, "memory.out", {"DSP_STANDIN_SPACE=12288"}))
        return 1;
    client = &memory.client;
    pid_t pid = client->serverPid;
    long peakAtStart = residentPeakKb(pid, "VmHWM");
    for (int slot = 0; slot < 128; slot++)
        if (timeRegistration(client, name, slot) < 0)
            return 1;
    long peakRegistered = residentPeakKb(pid, "VmHWM");
    char command[64];
    for (int slot = 0; slot < 128; slot++) {
        snprintf(command, sizeof command, "ACTV %d 1", slot);
        sendText(client, command);
    }
    // Two rounds: in the second every block mixes all 128 slots.
    for (int round = 0; round < 2; round++)
        for (int slot = 0; slot < 128; slot++) {
            snprintf(command, sizeof command, "AMPL %d 1.0 0.5 0", slot);
            sendText(client, command);
        }
    char reply[256];
    sendText(client, kFence);
    awaitReply(client, reply, sizeof reply);
    long peakPlaying = residentPeakKb(pid, "VmHWM");
    long residentPlaying = residentPeakKb(pid, "VmRSS");
    int memoryStatus = client_quit(client, 10000);
    client_remove_queues(client);
    std::string cleanup = "rm -rf '" + dir + "'";
    if (system(cleanup.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());

    double serverRate = amplCount / serverSeconds, bareRate = amplCount / bareSeconds;
    printf("| figure | server | floor | ratio |\n|---|---|---|---|\n");
    printf("| \"AMPL\" commands per second (%d) | %.0f | %.0f bare queue pair | %.2f of the bare rate |\n",
           amplCount, serverRate, bareRate, serverRate / bareRate);
    printf("| \"AMPL\" time per command | %.2f us | %.2f us | +%.2f us in the server |\n", 1e6 / serverRate,
           1e6 / bareRate, 1e6 / serverRate - 1e6 / bareRate);
    printf("| \"REGS\" send to reply, median of %d | %.2f ms | %.2f ms bare sox | %.3f |\n", regsRuns,
           1e3 * median(regs), 1e3 * median(sox), median(regs) / median(sox));
    printf("| peak resident size (VmHWM) | %ld kB at start | | |\n", peakAtStart);
    printf("| | %ld kB with 128 slots registered | | +%ld kB, %zu bytes per record |\n", peakRegistered,
           peakRegistered - peakAtStart, sizeof(SoundSource));
    printf("| | %ld kB with 128 slots played (VmRSS %ld kB) | | +%ld kB |\n", peakPlaying, residentPlaying,
           peakPlaying - peakAtStart);
    printf("server exit statuses %d and %d\n", status, memoryStatus);
    return status == 0 && memoryStatus == 0 ? 0 : 1;
}
