// Test program for the command runner: records the argument vector it was started with and exits with the
// code asked for, so that tests can see exactly what a started program received.
//
// Environment: ARGV_RECORD_FILE  where the record goes (written whole under a temporary name, then renamed);
//              ARGV_RECORD_HOLD  a file to wait for before recording, so a test can see the program still
//              run; ARGV_RECORD_SAY   text written to standard output first.
// Arguments: any "exit=N" sets the exit code (0 to 255); all arguments are recorded as they are.
// Record: "argc N", then one line per argument in brackets, so that empty arguments show.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int code = 0;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "exit=", 5) == 0)
            code = atoi(argv[i] + 5);

    if (const char* say = getenv("ARGV_RECORD_SAY")) {
        if (write(1, say, strlen(say)) < 0)
            return 99;
    }

    std::string record = "argc " + std::to_string(argc) + "\n";
    if (const char* hold = getenv("ARGV_RECORD_HOLD")) {
        // Bounded, so a runner that wrongly waits for a held program still ends; the record then says so.
        int waited = 0;
        while (access(hold, F_OK) != 0 && waited < 30000) {
            timespec pause{0, 5000000};
            nanosleep(&pause, nullptr);
            waited += 5;
        }
        if (access(hold, F_OK) != 0)
            record += "<never released>\n";
    }
    for (int i = 0; i < argc; i++)
        record += std::string("[") + argv[i] + "]\n";

    if (const char* file = getenv("ARGV_RECORD_FILE")) {
        std::string partial = std::string(file) + ".partial";
        FILE* out = fopen(partial.c_str(), "w");
        if (!out)
            return 98;
        fputs(record.c_str(), out);
        if (fclose(out) != 0 || rename(partial.c_str(), file) != 0)
            return 98;
    }
    return code;
}
