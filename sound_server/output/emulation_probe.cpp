// Asking a PulseAudio (or pipewire-pulse) sound server for its first answer: the emulation's own connection
// hangs for half a minute on a server that accepts and never answers (stopped, say), so the choice of the
// emulation rests on an answer. The look runs in a child with a deadline, as a name lookup cannot be bounded.
#include "output/emulation_probe.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The native protocol's framing: a descriptor of five big-endian words (payload length, channel, two offset
// words, flags; channel all ones for a command), then the payload, a list of tagged values.
constexpr uint32_t kProbeCommandChannel = 0xffffffffu;
constexpr char kProbeTagU32 = 'L';
constexpr char kProbeTagArbitrary = 'x';
constexpr uint32_t kProbeCommandError = 0;
constexpr uint32_t kProbeCommandReply = 2;
constexpr uint32_t kProbeCommandAuth = 8;
// The oldest version a server still accepts is 8; this one asks for no shared memory.
constexpr uint32_t kProbeVersion = 13;
constexpr size_t kProbeCookieSize = 256;
constexpr uint32_t kProbeTag = 1;
constexpr const char* kProbeDefaultPort = "4713";

long long probeNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int probeRemainingMs(long long deadline) {
    long long left = deadline - probeNowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

void probePut32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

uint32_t probeGet32(const unsigned char* at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// The authentication request that every client sends first: command, tag, version, a cookie. Any server
// answers it, with a reply or (for a cookie it does not know) an error; either proves it serves.
size_t probeAuthPacket(unsigned char* packet) {
    unsigned char* p = packet + 20;
    const uint32_t words[] = {kProbeCommandAuth, kProbeTag, kProbeVersion};
    for (uint32_t word : words) {
        *p++ = kProbeTagU32;
        probePut32(p, word);
        p += 4;
    }
    *p++ = kProbeTagArbitrary;
    probePut32(p, kProbeCookieSize);
    p += 4;
    memset(p, 0, kProbeCookieSize);
    p += kProbeCookieSize;
    size_t payload = static_cast<size_t>(p - packet) - 20;
    const uint32_t descriptor[] = {static_cast<uint32_t>(payload), kProbeCommandChannel, 0, 0, 0};
    for (int i = 0; i < 5; i++)
        probePut32(packet + 4 * i, descriptor[i]);
    return 20 + payload;
}

// Reads exactly size bytes by the deadline; the cause when not.
const char* probeReadAll(int fd, unsigned char* into, size_t size, long long deadline) {
    size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, probeRemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            static char late[64];
            snprintf(late, sizeof late, "it accepted the connection and did not answer within %.1f s",
                     kProbeBoundMs / 1000.0);
            return late;
        }
        ssize_t n = read(fd, into + got, size - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return strerror(errno);
        if (n == 0)
            return "it closed the connection without an answer";
        got += static_cast<size_t>(n);
    }
    return nullptr;
}

// Asks the server on a connected socket; nullptr when it answered, else why not.
const char* probeAsk(int fd, long long deadline) {
    unsigned char packet[20 + 15 + 5 + kProbeCookieSize];
    size_t size = probeAuthPacket(packet);
    if (send(fd, packet, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
        return errno == EAGAIN ? "it accepted the connection and took no request" : strerror(errno);
    unsigned char answer[20 + 10];
    if (const char* why = probeReadAll(fd, answer, sizeof answer, deadline))
        return why;
    uint32_t length = probeGet32(answer), command = probeGet32(answer + 21), tag = probeGet32(answer + 26);
    if (length < 10 || probeGet32(answer + 4) != kProbeCommandChannel || answer[20] != kProbeTagU32 ||
        answer[25] != kProbeTagU32 || (command != kProbeCommandReply && command != kProbeCommandError) ||
        tag != kProbeTag)
        return "it answered, but not as a sound server does";
    return nullptr;
}

// Connects without blocking beyond the deadline; -1 with the cause.
int probeConnect(const sockaddr* address, socklen_t size, long long deadline, const char** why) {
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    if (connect(fd, address, size) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        // A local socket whose listener has a full backlog refuses at once with EAGAIN.
        *why = errno == EAGAIN ? "it accepts no more connections" : strerror(errno);
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&p, 1, probeRemainingMs(deadline))) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t errorSize = sizeof error;
    if (ready <= 0) {
        *why = "the connection was not made in time";
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0 || error != 0) {
        *why = strerror(error != 0 ? error : errno);
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

const char* probeLocal(const char* path, long long deadline) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path)
        return strerror(ENAMETOOLONG);
    strcpy(address.sun_path, path);
    const char* why = nullptr;
    int fd = probeConnect(reinterpret_cast<sockaddr*>(&address), sizeof address, deadline, &why);
    if (fd < 0)
        return why;
    why = probeAsk(fd, deadline);
    close(fd);
    return why;
}

// host, "host:port", "[address]" or "[address]:port", as the emulation reads a network address.
const char* probeNetwork(char* where, int family, long long deadline) {
    char* host = where;
    char* port = nullptr;
    if (host[0] == '[') {
        char* end = strchr(host, ']');
        if (end == nullptr)
            return "the address is not complete";
        *end = '\0';
        host++;
        if (end[1] == ':')
            port = end + 2;
    } else {
        char* colon = strrchr(host, ':');
        if (colon != nullptr && strchr(host, ':') == colon) {
            *colon = '\0';
            port = colon + 1;
        }
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int looked = getaddrinfo(host, port && *port ? port : kProbeDefaultPort, &hints, &found);
    if (looked != 0)
        return gai_strerror(looked);
    const char* why = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int fd = probeConnect(a->ai_addr, a->ai_addrlen, deadline, &why);
        if (fd < 0)
            continue;
        why = probeAsk(fd, deadline);
        close(fd);
        if (why == nullptr)
            break;
    }
    freeaddrinfo(found);
    return why;
}

// One address of PULSE_SERVER, perhaps after "{machine}"; nullptr when a server answered there.
const char* probeAddress(char* entry, long long deadline) {
    if (entry[0] == '{') {
        char* end = strchr(entry, '}');
        if (end == nullptr)
            return "the address is not complete";
        entry = end + 1;
    }
    if (strncmp(entry, "unix:", 5) == 0)
        return probeLocal(entry + 5, deadline);
    if (entry[0] == '/')
        return probeLocal(entry, deadline);
    int family = AF_UNSPEC;
    if (strncmp(entry, "tcp4:", 5) == 0) {
        family = AF_INET;
        entry += 5;
    } else if (strncmp(entry, "tcp6:", 5) == 0) {
        family = AF_INET6;
        entry += 5;
    } else if (strncmp(entry, "tcp:", 4) == 0) {
        entry += 4;
    }
    return probeNetwork(entry, family, deadline);
}

void probeSay(int fd, char kind, const char* where, const char* why) {
    char line[PATH_MAX + 256];
    int n = snprintf(line, sizeof line, "%c%s%s%s\n", kind, where, why ? ": " : "", why ? why : "");
    if (n > 0 && write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1) < 0)
        _exit(1);
}

// In the child: a line per address, "T" before it is tried, then "A" when it answered or "F" with why not;
// "N" alone when there is nothing to ask.
void probeEach(int fd, long long deadline) {
    const char* server = getenv("PULSE_SERVER");
    if (server != nullptr && server[0] != '\0') {
        char list[PATH_MAX];
        snprintf(list, sizeof list, "%s", server);
        for (char* entry = strtok(list, " \t"); entry != nullptr; entry = strtok(nullptr, " \t")) {
            // "{machine}" alone names no address.
            if (entry[0] == '{' && strchr(entry, '}') != nullptr && strchr(entry, '}')[1] == '\0')
                continue;
            char copy[PATH_MAX];
            snprintf(copy, sizeof copy, "%s", entry);
            probeSay(fd, 'T', entry, nullptr);
            const char* why = probeAddress(copy, deadline);
            probeSay(fd, why ? 'F' : 'A', entry, why);
            if (why == nullptr)
                return;
        }
        return;
    }
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    char path[PATH_MAX];
    if (runtime == nullptr || runtime[0] == '\0' ||
        snprintf(path, sizeof path, "%s/pulse/native", runtime) >= static_cast<int>(sizeof path) ||
        access(path, F_OK) != 0) {
        probeSay(fd, 'N', "", nullptr);
        return;
    }
    probeSay(fd, 'T', path, nullptr);
    const char* why = probeLocal(path, deadline);
    probeSay(fd, why ? 'F' : 'A', path, why);
}

void probeAppend(char* cause, size_t causeSize, const char* text) {
    size_t used = strlen(cause);
    if (used + 1 < causeSize)
        snprintf(cause + used, causeSize - used, "%s%s", used ? "; " : "", text);
}

}  // namespace

bool probePulseAnswers(char* cause, size_t causeSize) {
    cause[0] = '\0';
    int lines[2];
    if (pipe2(lines, O_CLOEXEC) != 0) {
        snprintf(cause, causeSize, "cannot ask: %s", strerror(errno));
        return false;
    }
    long long deadline = probeNowMs() + kProbeBoundMs;
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        snprintf(cause, causeSize, "cannot ask: %s", strerror(errno));
        close(lines[0]);
        close(lines[1]);
        return false;
    }
    if (child == 0) {
        close(lines[0]);
        // Ends by itself should the server be gone before it.
        signal(SIGALRM, SIG_DFL);
        alarm(kProbeBoundMs / 1000 + 2);
        probeEach(lines[1], deadline);
        _exit(0);
    }
    close(lines[1]);
    // The child keeps its own deadline; this one, a little later, only stops a name lookup that hangs.
    char text[4 * PATH_MAX];
    size_t got = 0;
    bool ended = false;
    while (!ended && got < sizeof text - 1) {
        pollfd p{lines[0], POLLIN, 0};
        int ready = poll(&p, 1, probeRemainingMs(deadline + 200));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = read(lines[0], text + got, sizeof text - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        ended = n <= 0;
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    text[got] = '\0';
    close(lines[0]);
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }

    bool answered = false, pending = false;
    char pendingWhere[PATH_MAX] = "";
    for (char* line = strtok(text, "\n"); line != nullptr; line = strtok(nullptr, "\n")) {
        pending = line[0] == 'T';
        if (pending)
            snprintf(pendingWhere, sizeof pendingWhere, "%s", line + 1);
        if (line[0] == 'A')
            answered = true;
        if (line[0] == 'F')
            probeAppend(cause, causeSize, line + 1);
    }
    if (answered) {
        cause[0] = '\0';
        return true;
    }
    if (pending || (!ended && got == 0)) {
        char why[PATH_MAX + 64];
        snprintf(why, sizeof why, "%s%sno answer within %.1f s", pendingWhere, pendingWhere[0] ? ": " : "",
                 kProbeBoundMs / 1000.0);
        probeAppend(cause, causeSize, why);
    }
    return false;
}
