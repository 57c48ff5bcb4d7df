// sound_client: starts the sound server and sends it each line read from standard input as one command.
// Replies ("OK", and the answer to each "REGS") are printed as they arrive; end of input sends "QUIT".
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "sound_client.h"

namespace {

std::string cli_server_path(const char* given) {
    if (given)
        return given;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string sibling(self);
        sibling = sibling.substr(0, sibling.rfind('/') + 1) + "sound_server";
        if (access(sibling.c_str(), X_OK) == 0)
            return sibling;
    }
    if (access(DEFAULT_SERVER_PATH, X_OK) == 0)
        return DEFAULT_SERVER_PATH;
    return INSTALLED_SERVER_PATH;
}

void cli_usage() {
    fprintf(stderr,
            "usage: sound_client [--server PATH] [--timeout MS]\n"
            "Reads commands (REGS, AMPL, ACTV, QUIT) from standard input, one per line, and prints the "
            "replies.\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* serverArg = nullptr;
    int timeoutMs = 30000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            serverArg = argv[++i];
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeoutMs = atoi(argv[++i]);
        } else {
            cli_usage();
            return 2;
        }
    }
    std::string server = cli_server_path(serverArg);

    SoundClient client;
    client_init(&client);
    if (client_create_queues(&client, 0) < 0) {
        fprintf(stderr, "sound_client: %s\n", client.error);
        return 1;
    }
    SoundClientStart start{server.c_str(), nullptr, nullptr, nullptr};
    if (client_start_server(&client, &start) < 0 || client_wait_ready(&client, 5000) < 0) {
        fprintf(stderr, "sound_client: %s (%s)\n", client.error, server.c_str());
        client_close(&client);
        return 1;
    }
    printf("OK\n");
    fflush(stdout);

    char line[1024];
    int result = 0;
    bool quit = false;
    while (!quit && fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0')
            continue;
        if (client_send(&client, line) < 0) {
            fprintf(stderr, "sound_client: %s\n", client.error);
            result = 1;
            break;
        }
        if (strncmp(line, "QUIT", 4) == 0)
            quit = true;
        // Only "REGS" is answered, once its conversion has ended.
        if (strncmp(line, "REGS", 4) == 0) {
            char reply[256];
            if (client_receive(&client, reply, sizeof reply, timeoutMs) < 0) {
                fprintf(stderr, "sound_client: %s\n", client.error);
                result = 1;
                break;
            }
            printf("%s\n", reply);
            fflush(stdout);
        }
    }
    int status = quit ? client_wait_exit(&client, 5000) : client_quit(&client, 5000);
    client_close(&client);
    if (status < 0) {
        fprintf(stderr, "sound_client: %s\n", client.error);
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "sound_client: the server ended with wait status %d\n", status);
        return 1;
    }
    return result;
}
