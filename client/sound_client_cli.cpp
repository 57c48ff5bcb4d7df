// sound_client: starts the sound server and sends it each line read from standard input as one command.
// Replies ("OK", and the answer to each "REGS") are printed as they arrive; end of input sends "QUIT".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include "sound_client.h"

namespace {

// Parses the options, opens one SoundClient and feeds it commands until input ends, a QUIT line is
// sent or the exchange fails. A REGS line goes through cli_register, which waits for the answer;
// other commands are sent without waiting. Replies go to standard output, while the server's own
// text is drained to standard error between steps. All of them share the one client, which must be
// initialised before it is opened and closed at the end, and whose error field explains a negative
// result.
void cli_usage(FILE* to) {
    fprintf(
        to,
        "usage: sound_client [--server PATH] [--timeout MS] [--exact]\n"
        "Starts sound_server (the one --server or ZUVELON_SOUND_SERVER names, else beside this program,\n"
        "installed, or on PATH), sends it each line of standard input as one command (REGS, AMPL, ACTV,\n"
        "QUIT) and prints the replies.\n"
        "What the server prints goes to standard error. --timeout: how long a reply to REGS may take\n"
        "(default 30000 ms). --exact: the server plays the exact way (22050 Hz blocks, each rendered as an\n"
        "AMPL comes) instead of the live way. Exit status: 0, or 1 after a failure (a failed registration\n"
        "included).\n");
}

// What the server printed, on standard error.
void cli_relay(SoundClient* client) {
    char text[4096];
    // Output longer than the buffer is passed on in several pieces, until nothing is left to take.
    while (client_take_output(client, text, sizeof text) > 0)
        fputs(text, stderr);
}

// A "REGS" line: sends it, prints the reply, and tells a failed registration from a file of one second.
int cli_register(SoundClient* client, const char* line, int timeoutMs) {
    // Earlier output is passed on first, so that the text examined after the reply does not begin
    // with what older commands caused.
    cli_relay(client);
    char reply[SOUND_MESSAGE_SIZE];
    if (client_send(client, line) < 0 || client_receive(client, reply, sizeof reply, timeoutMs) < 0) {
        fprintf(stderr, "sound_client: %s\n", client->error);
        return -1;
    }
    printf("%s\n", reply);
    // Standard output is block buffered when it is a pipe, so without the flush a program reading
    // the replies would wait for them.
    fflush(stdout);
    char said[4096];
    client_take_output(client, said, sizeof said);
    fputs(said, stderr);
    if (client_output_registration_failed(said)) {
        fprintf(stderr, "sound_client: the server registered nothing for \"%s\"\n", line);
        // 1 lets main go on with the next line and only marks the exit status; -1 above ends the
        // session.
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* serverArg = nullptr;
    int timeoutMs = 30000;
    int exact = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            cli_usage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            serverArg = argv[++i];
        } else if (strcmp(argv[i], "--exact") == 0) {
            exact = 1;
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            char* end;
            long value = strtol(argv[++i], &end, 10);
            // An empty argument passes the *end test but yields 0 and is refused by the range;
            // "12x" stops at the x. The upper bound is one day in milliseconds, which fits an int.
            if (*end || value <= 0 || value > 86400000) {
                fprintf(stderr, "sound_client: --timeout wants milliseconds, not \"%s\"\n", argv[i]);
                return 2;
            }
            timeoutMs = static_cast<int>(value);
        } else {
            fprintf(stderr, "sound_client: unknown option \"%s\"\n", argv[i]);
            cli_usage(stderr);
            return 2;
        }
    }

    SoundClient client;
    client_init(&client);
    SoundClientStart start{serverArg, nullptr, nullptr, nullptr, exact};
    if (client_open(&client, &start, 5000) < 0) {
        cli_relay(&client);
        fprintf(stderr, "sound_client: %s\n", client.error);
        return 1;
    }
    printf("OK\n");
    fflush(stdout);

    char line[1024];
    int result = 0;
    bool quit = false;
    while (!quit && fgets(line, sizeof line, stdin)) {
        // Cuts at the first CR or LF, so CRLF input works too; a last line without a newline keeps
        // its full length.
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0')
            continue;
        // Only "REGS" is answered, once its conversion has ended.
        if (strncmp(line, "REGS", 4) == 0) {
            int r = cli_register(&client, line, timeoutMs);
            if (r != 0)
                result = 1;
            if (r < 0)
                break;
            continue;
        }
        if (client_send(&client, line) < 0) {
            fprintf(stderr, "sound_client: %s\n", client.error);
            result = 1;
            break;
        }
        if (strncmp(line, "QUIT", 4) == 0)
            quit = true;
        cli_relay(&client);
    }
    // After a typed QUIT the server has already been told to end, so it is only waited for. End of
    // input or a failed exchange takes the other branch.
    int status = quit ? client_wait_exit(&client, 5000) : client_quit(&client, 5000);
    cli_relay(&client);
    if (status < 0) {
        fprintf(stderr, "sound_client: %s\n", client.error);
        client_close(&client);
        return 1;
    }
    client_close(&client);
    // A status is judged only when it is known: exit code 0 passes, while another code or death by
    // a signal is reported.
    if (client.statusKnown && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        fprintf(stderr, "sound_client: the server ended with wait status %d\n", status);
        return 1;
    }
    return result;
}
