// The live way's conversions: each "REGS" is a job that waits for a processor (and for the earlier "REGS" of
// its slot), runs its converter in the background, is answered once the start of its sound is converted and
// its length known, and goes on growing its source until the converter ends. The server never waits here.
#include "control/live_conversion.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control/conversion_bounds.h"
#include "control/converter_line.h"
#include "control/converter_run.h"
#include "control/live_conversion_length.h"
#include "control/live_spawner.h"
#include "control/message_channel.h"
#include "control/own_place.h"
#include "control/regs_command.h"
#include "control/slot_file.h"
#include "runner/command_runner.h"
#include "sources/growing_source.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "sound_protocol.h"

namespace {

// Registrations under way at once: every slot converting, and as many again waiting behind them.
constexpr int kLiveJobs = 2 * kSlotCount;
// Sound converted ahead of where it starts playing, when it is answered: the converters write it in a
// millisecond or two, and it covers a converter that then runs slower than the sound plays for a while.
constexpr int kLiveStartMs = 250;
// A header is looked for once the file holds this much (the converters write it with the first samples).
constexpr off_t kLiveHeaderBytes = 512;

enum LiveJobState {
    kJobFree,
    kJobWaiting,     // for a processor, or for the answer of an earlier "REGS" of its slot
    kJobConverting,  // its converter runs, not answered yet
    kJobGrowing,     // answered, its converter still writes the slot's source
    kJobDropped,     // its converter ended by the server, to be reaped
};

struct LiveJob {
    LiveJobState state;
    long long order;  // the order of the "REGS" commands
    int slot;
    int loopFlag;
    float pitch;
    int rate;
    char name[kRegsNameLimit + 1];
    double seconds;  // the length told by the file itself, -1 when the header is to tell it
    ConverterLines lines;
    int lineCount;
    int lineAt;
    pid_t pid;              // the converter running, 0 when none
    bool starting;          // its start asked of the spawner thread, the result not taken yet
    ConversionWatch watch;  // its files, against the bounds of every conversion
    SlotFile output;
    SlotFile between;
    SoundSource* source;  // opened while the converter writes it; the slot's once answered
    // The last "AMPL" and "ACTV" sent for the slot since this "REGS", before its answer.
    bool hasLevel;
    double amplitude;
    double balance;
    bool hasSwitch;
    int value;
};

LiveJob jobs[kLiveJobs];
long long nextOrder;
int processors = 1;
LiveInstalled installed[kLiveJobs];
int installedFirst, installedCount;

void liveSay(const LiveJob* job) {
    memcpy(sourceName, job->name, strlen(job->name) + 1);
}

void liveReply(int slot, double duration) {
    char reply[128];
    snprintf(reply, sizeof reply, "REGS %d %f", slot, static_cast<double>(static_cast<float>(duration)));
    sendReply(reply);
}

// Removes a file of the job's if its path still names it, and keeps holding it.
void liveUnlink(const SlotFile* file) {
    struct stat atPath, held;
    if (file->fd >= 0 && lstat(file->path, &atPath) == 0 && fstat(file->fd, &held) == 0 &&
        atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino)
        unlink(file->path);
}

// The same, and lets it go. The spawner thread closes it: this may be the file's last descriptor, and the
// last close of a removed file frees its blocks, which may wait for the disk.
void liveDropFile(SlotFile* file) {
    liveUnlink(file);
    liveSpawnerClose(file->fd);
    file->fd = -1;
}

// Closes a source whose file may be a removed one this server converted: the spawner thread makes the last
// close, as above.
void liveCloseSource(SoundSource* source) {
    if (source == nullptr)
        return;
    int held = fcntl(fileno(source->file), F_DUPFD_CLOEXEC, 0);
    closeSoundFile(source);
    liveSpawnerClose(held);
}

void liveFree(LiveJob* job) {
    liveDropFile(&job->output);
    liveDropFile(&job->between);
    job->state = kJobFree;
    job->source = nullptr;
    job->pid = 0;
}

void liveEndConverter(LiveJob* job) {
    if (job->pid > 0)
        kill(job->pid, SIGKILL);
}

// The job whose converter still writes source, which a new sound of its slot replaces: its converter is
// ended, and the job reaped at a later poll.
void liveDropWriterOf(const SoundSource* source) {
    if (source == nullptr)
        return;
    for (LiveJob& job : jobs) {
        if (job.state == kJobGrowing && job.source == source) {
            liveEndConverter(&job);
            job.source = nullptr;
            job.state = kJobDropped;
        }
    }
}

void livePushInstalled(const LiveJob* job) {
    LiveInstalled* next = &installed[(installedFirst + installedCount) % kLiveJobs];
    next->slot = job->slot;
    next->hasLevel = job->hasLevel;
    next->amplitude = job->amplitude;
    next->balance = job->balance;
    next->hasSwitch = job->hasSwitch;
    next->value = job->value;
    if (installedCount < kLiveJobs)
        installedCount++;
    else
        installedFirst = (installedFirst + 1) % kLiveJobs;
}

// The registration's answer: the slot takes source (none when it failed), as the exact way's "REGS" sets it.
void liveAnswer(LiveJob* job, SoundSource* source) {
    int slot = job->slot;
    if (slot > maxSource)
        maxSource = slot;
    SoundSource* replaced = sources[slot];
    sources[slot] = source;
    liveDropWriterOf(replaced);
    liveCloseSource(replaced);
    double duration = 1.0;
    if (source) {
        registered[slot] = 1;
        looping[slot] = job->loopFlag;
        source->amplitude = 0;
        source->balance = 50;
        source->pitch = job->pitch;
        duration = static_cast<double>(source->dataSize) / static_cast<double>(sourceByteRate(source));
    } else {
        liveSay(job);
        printf(SOUND_SAYS_OPEN_PROBLEM "\n\t %s\n", sourceName);
    }
    liveReply(slot, duration);
    livePushInstalled(job);
}

void liveFail(LiveJob* job) {
    liveEndConverter(job);
    if (job->source)
        liveCloseSource(job->source);
    job->source = nullptr;
    liveAnswer(job, nullptr);
    if (job->pid > 0) {
        job->state = kJobDropped;
        return;
    }
    liveFree(job);
}

// The path of a job's file in this run's own directory: no other user's or server's file is ever in the
// way, and none of this server's other jobs, also of the same slot.
bool livePath(char* path, size_t size, const LiveJob* job, const char* ending) {
    char dir[kSlotFilePathSize];
    if (ownPlaceDirectory(dir, sizeof dir) < 0)
        return false;
    // The directory is this run's own: the slot and the order of the "REGS" (at most 256 of them are under
    // way at once) tell the job's files apart, and the longest path fits into kSlotFilePathSize.
    int n = snprintf(path, size, "%s/live%d-%lld%s", dir, job->slot, job->order % 1000000LL, ending);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        printf(SOUND_PREFIX_SERVER "cannot create the converter's output file in %s: %s\n", dir,
               strerror(ENAMETOOLONG));
        return false;
    }
    return true;
}

// The program of the job's current line: its first word.
void liveProgram(char* program, size_t size, const LiveJob* job) {
    const char* line = job->lines.line[job->lineAt];
    snprintf(program, size, "%.*s", static_cast<int>(strcspn(line, " ")), line);
}

void liveSayBound(const LiveJob* job, ConversionBound bound) {
    char program[kConverterLineSize];
    liveProgram(program, sizeof program, job);
    liveSay(job);
    conversionBoundPrint(bound, program);
}

// What became of a start: true when the program runs.
bool liveStarted(LiveJob* job, pid_t pid, RunnerStart start, int error) {
    if (pid > 0 && start == kRunnerStarted) {
        job->pid = pid;
        conversionWatchProcess(&job->watch, pid);
        return true;
    }
    // A child that could not start the program has ended already.
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    job->pid = 0;
    char program[kConverterLineSize];
    liveProgram(program, sizeof program, job);
    liveSay(job);
    printf(SOUND_PREFIX_SERVER "cannot %s the converter %s: %s\n", start == kRunnerNoExec ? "run" : "start",
           program, strerror(error));
    return false;
}

// Starts the job's current line: through the spawner thread, whose answer a later poll takes, or here when
// there is none.
bool liveRunLine(LiveJob* job) {
    int fds[kConversionWatchFiles] = {job->between.fd, job->output.fd};
    conversionWatchStart(&job->watch, fds, kConversionWatchFiles, conversionNowMs());
    const char* line = job->lines.line[job->lineAt];
    if (liveSpawnerReady() && liveSpawnerAsk(static_cast<int>(job - jobs), line)) {
        job->starting = true;
        return true;
    }
    pid_t pid = runnerStart(line);
    return liveStarted(job, pid, runnerLastStart, pid < 0 ? errno : runnerLastStartError);
}

// The starts the spawner thread has made since the last poll.
void liveTakeStarts(int waitMs) {
    LiveSpawned spawned;
    while (liveSpawnerTake(&spawned, waitMs)) {
        if (spawned.token < 0 || spawned.token >= kLiveJobs)
            continue;
        LiveJob* job = &jobs[spawned.token];
        job->starting = false;
        if (!liveStarted(job, spawned.pid, spawned.start, spawned.error))
            liveFail(job);
    }
}

// A converter past a bound is ended: a registration not answered yet is answered as failed, an answered one
// keeps what was converted. True when the job was so ended.
bool liveBounded(LiveJob* job, ConversionBound bound) {
    if (bound == kBoundKept)
        return false;
    liveEndConverter(job);
    liveSayBound(job, bound);
    if (job->state == kJobConverting) {
        liveFail(job);
    } else if (job->state == kJobGrowing) {
        // Reaped at a later poll; the slot's source is made whole from what was written.
        if (job->source)
            growingSourceComplete(job->source);
        job->source = nullptr;
        job->state = kJobDropped;
    }
    return true;
}

// Sets the job's converter going; false when nothing could be started (said why).
bool liveBegin(LiveJob* job) {
    liveSay(job);
    SoundContent content;
    if (!converterCanConvert(job->name, &content))
        return false;
    char path[kSlotFilePathSize];
    if (!livePath(path, sizeof path, job, ".wav") || slotFileCreate(&job->output, path) != 0)
        return false;
    if (converterFirstRate(content, job->rate) != job->rate &&
        (!livePath(path, sizeof path, job, "-first.wav") || slotFileCreate(&job->between, path) != 0))
        return false;
    job->lineCount = converterBuildLiveLines(&job->lines, content, job->name, job->rate, job->output.path,
                                             job->between.path);
    if (job->lineCount == 0)
        return false;
    job->seconds = liveLengthOf(content, job->name);
    job->lineAt = 0;
    return liveRunLine(job);
}

bool liveSameFile(const SlotFile* file, const SoundSource* source) {
    struct stat opened, held;
    return file->fd >= 0 && fstat(fileno(source->file), &opened) == 0 && fstat(file->fd, &held) == 0 &&
           opened.st_dev == held.st_dev && opened.st_ino == held.st_ino;
}

// While the last converter writes: opens its file once the header is there, gives it the length the file
// told where the header does not, and answers once the start is converted.
void liveFollow(LiveJob* job) {
    if (job->lineAt != job->lineCount - 1)
        return;
    if (job->source == nullptr) {
        struct stat st;
        if (fstat(job->output.fd, &st) != 0 || st.st_size < kLiveHeaderBytes)
            return;
        job->source = growingSourceOpen(job->output.path);
        if (job->source && !liveSameFile(&job->output, job->source)) {
            liveCloseSource(job->source);
            job->source = nullptr;
        }
        if (job->source == nullptr)
            return;
    }
    SoundSource* source = job->source;
    if (!growingSizeKnown(source->dataSize)) {
        // Without a length the answer waits for the converter's end, as in the exact way.
        if (job->seconds <= 0)
            return;
        long long frames = static_cast<long long>(job->seconds * job->rate + 0.5);
        int frame = source->format[20] | (source->format[21] << 8);
        long long bytes = frames * (frame > 0 ? frame : 1);
        if (bytes <= 0 || !growingSizeKnown(bytes > 0x7FFFFFFF ? 0 : static_cast<int32_t>(bytes))) {
            job->seconds = -1;
            return;
        }
        growingSourceExpect(source, static_cast<int32_t>(bytes));
    }
    long long start = static_cast<long long>(sourceByteRate(source)) * kLiveStartMs / 1000;
    if (start > source->dataSize)
        start = source->dataSize;
    if (growingSourceFollow(source) < start)
        return;
    job->state = kJobGrowing;
    liveAnswer(job, source);
    // The first step's file is only read now, its name no longer needed. The output's name goes when its
    // converter has ended (liveFree): removing a file takes the file's own lock, which the converter holds
    // through each of its writes, also while a busy machine keeps it (at its lower priority) off the
    // processors, or while the system holds it back for the dirty pages it made. The loop waited up to 34 ms
    // there under busy loops, blocks lost. A server killed meanwhile leaves that file in its own directory.
    liveUnlink(&job->between);
}

// The job's converter ended with status.
void liveEnded(LiveJob* job, int status) {
    job->pid = 0;
    if (job->state == kJobDropped) {
        liveFree(job);
        return;
    }
    ConversionBound bound = conversionWatchEnded(&job->watch);
    if (job->state == kJobGrowing) {
        if (bound != kBoundKept)
            liveSayBound(job, bound);
        if (job->source)
            growingSourceComplete(job->source);
        liveFree(job);
        return;
    }
    if (bound != kBoundKept) {
        liveSayBound(job, bound);
        liveFail(job);
        return;
    }
    // A first step that failed leaves nothing to resample, and the empty output file is refused below.
    if (job->lineAt + 1 < job->lineCount && status == 0) {
        job->lineAt++;
        if (!liveRunLine(job))
            liveFail(job);
        return;
    }
    liveSay(job);
    SoundSource* source = job->source;
    job->source = nullptr;
    if (source && !growingSourceComplete(source)) {
        liveCloseSource(source);
        source = nullptr;
    }
    if (source && !growingSizeKnown(source->dataSize)) {
        liveCloseSource(source);
        source = nullptr;
    }
    if (source == nullptr) {
        source = openSoundFile(job->output.path);
        if (source && !slotFileIsOpened(&job->output, source->file, sourceName)) {
            liveCloseSource(source);
            source = nullptr;
        }
    }
    liveAnswer(job, source);
    liveFree(job);
}

bool liveSlotConverting(int slot, long long before) {
    for (const LiveJob& job : jobs)
        if (job.slot == slot && job.order < before &&
            (job.state == kJobConverting || job.state == kJobWaiting))
            return true;
    return false;
}

int liveRunning() {
    int running = 0;
    for (const LiveJob& job : jobs)
        if (job.state == kJobConverting || job.state == kJobGrowing)
            running++;
    return running;
}

// Starts waiting jobs in the order sent while processors are free; one waits behind an earlier "REGS" of its
// slot that is not answered yet.
void liveStartWaiting() {
    int running = liveRunning();
    while (running < processors) {
        LiveJob* next = nullptr;
        for (LiveJob& job : jobs)
            if (job.state == kJobWaiting && (next == nullptr || job.order < next->order) &&
                !liveSlotConverting(job.slot, job.order))
                next = &job;
        if (next == nullptr)
            return;
        next->state = kJobConverting;
        if (liveBegin(next)) {
            running++;
        } else {
            liveFail(next);
        }
    }
}

LiveJob* liveNewest(int slot) {
    LiveJob* newest = nullptr;
    for (LiveJob& job : jobs)
        if (job.slot == slot && (job.state == kJobWaiting || job.state == kJobConverting) &&
            (newest == nullptr || job.order > newest->order))
            newest = &job;
    return newest;
}

}  // namespace

void liveConversionReset() {
    for (LiveJob& job : jobs) {
        memset(&job, 0, sizeof job);
        job.state = kJobFree;
        job.output.fd = job.between.fd = -1;
    }
    nextOrder = 0;
    installedFirst = installedCount = 0;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    processors = online > 0 ? static_cast<int>(online) : 1;
}

void liveConversionStart(int slot, const char* name, int loopFlag, float pitch, int rate) {
    if (slot < 0 || slot >= kSlotCount) {
        printf(SOUND_PREFIX_SERVER "slot %d outside 0..%d" SOUND_SAYS_NOTHING_REGISTERED "\n\t %s\n", slot,
               kSlotCount - 1, name);
        liveReply(slot, 1.0);
        return;
    }
    LiveJob* job = nullptr;
    for (LiveJob& free : jobs)
        if (free.state == kJobFree) {
            job = &free;
            break;
        }
    if (job == nullptr) {
        printf(SOUND_PREFIX_SERVER "%d registrations under way already" SOUND_SAYS_NOTHING_REGISTERED
                                   "\n\t %s\n",
               kLiveJobs, name);
        liveReply(slot, 1.0);
        return;
    }
    memset(job, 0, sizeof *job);
    job->output.fd = job->between.fd = -1;
    job->state = kJobWaiting;
    job->order = nextOrder++;
    job->slot = slot;
    job->loopFlag = loopFlag;
    job->pitch = pitch;
    job->rate = rate;
    snprintf(job->name, sizeof job->name, "%s", name);
    job->seconds = -1;
    liveStartWaiting();
}

bool liveConversionBusy(int slot) {
    return liveNewest(slot) != nullptr;
}

void liveConversionKeepLevel(int slot, double amplitude, double balance) {
    LiveJob* job = liveNewest(slot);
    if (job == nullptr)
        return;
    job->hasLevel = true;
    job->amplitude = amplitude;
    job->balance = balance;
}

void liveConversionKeepSwitch(int slot, int value) {
    LiveJob* job = liveNewest(slot);
    if (job == nullptr)
        return;
    job->hasSwitch = true;
    job->value = value;
}

void liveConversionPoll() {
    liveTakeStarts(0);
    for (LiveJob& job : jobs) {
        if (job.pid <= 0)
            continue;
        int status = 0;
        pid_t waited = waitpid(job.pid, &status, WNOHANG);
        if (waited == job.pid || (waited < 0 && errno == ECHILD)) {
            liveEnded(&job, waited == job.pid ? status : -1);
            continue;
        }
        if ((job.state == kJobConverting || job.state == kJobGrowing) &&
            liveBounded(&job, conversionWatchCheck(&job.watch, conversionNowMs())))
            continue;
        if (job.state == kJobConverting)
            liveFollow(&job);
        else if (job.state == kJobGrowing && job.source)
            growingSourceFollow(job.source);
    }
    liveStartWaiting();
}

bool liveConversionTakeInstalled(LiveInstalled* next) {
    if (installedCount == 0)
        return false;
    *next = installed[installedFirst];
    installedFirst = (installedFirst + 1) % kLiveJobs;
    installedCount--;
    return true;
}

void liveConversionQuit() {
    // A start under way is waited for, so that its converter is ended too.
    for (bool waiting = true; waiting;) {
        waiting = false;
        for (const LiveJob& job : jobs)
            waiting = waiting || job.starting;
        if (waiting) {
            LiveSpawned spawned;
            if (!liveSpawnerTake(&spawned, 1000))
                break;
            if (spawned.token >= 0 && spawned.token < kLiveJobs) {
                jobs[spawned.token].starting = false;
                jobs[spawned.token].pid = spawned.pid > 0 ? spawned.pid : 0;
            }
        }
    }
    for (LiveJob& job : jobs) {
        if (job.state == kJobFree)
            continue;
        if (job.pid > 0) {
            kill(job.pid, SIGKILL);
            while (waitpid(job.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        // The source of an answered job is the slot's, closed with the process.
        if (job.state != kJobGrowing && job.source)
            closeSoundFile(job.source);
        liveFree(&job);
    }
}
