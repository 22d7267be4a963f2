#include "JackTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace jacktest {

namespace {

// Starts a program found through PATH and returns its pid, or -1 on failure. The argument and
// environment arrays only point into argv, extra and environ, so these must stay unchanged until
// posix_spawnp returns. argv needs at least the program name.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output, const std::vector<std::string>& extra) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string entry = *variable;
        bool replaced = false;
        // The comparison takes in the '=', so a given "A=1" replaces "A=2" but leaves "AB=2"
        // alone. Every given entry must contain an '=': without one, npos + 1 wraps to 0 and the
        // empty comparison matches every variable.
        for (const auto& given : extra)
            replaced = replaced || entry.compare(0, given.find('=') + 1, given, 0, given.find('=') + 1) == 0;
        if (!replaced) environment.push_back(*variable);
    }
    for (const auto& given : extra) environment.push_back(const_cast<char*>(given.c_str()));
    environment.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number and does not promise a usable pid on failure, so pid is
    // set back to -1.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool reap(pid_t pid, std::chrono::milliseconds timeout) {
    return testsupport::pollUntil(
        [pid] {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            return done == pid || done < 0;
        },
        timeout, std::chrono::milliseconds(10));
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& output,
             const std::vector<std::string>& environment)
    : pid_(spawn(argv, output, environment)) {}

Child::~Child() {
    if (pid_ > 0) kill(SIGTERM);
}

// Sends the signal and blocks until the process is gone, so it suits only signals meant to end it.
// The wait can take 20 seconds, plus 5 more after the fallback to SIGKILL.
void Child::kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    // A JACK server that is killed hard keeps its slot in JACK's registry of
    // servers until one of the same name starts again: give it time to go.
    if (!reap(pid_, std::chrono::seconds(20))) {
        ::kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
    }
    // Forgetting the pid makes later calls and the destructor do nothing; the system may give the
    // number to another process once it has been reaped.
    pid_ = -1;
}

// Asking also reaps: when the process has ended, waitpid collects it here and pid_ is cleared, so
// its exit status is lost.
bool Child::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Waits without a time limit. The result is the program's exit code, or -1 if it could not start
// or was ended by a signal.
int run(const std::vector<std::string>& argv, const std::string& output, const std::vector<std::string>& environment) {
    pid_t pid = spawn(argv, output, environment);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static std::string serverNamePrefix() {
    const char* prefix = std::getenv("TESSMIDI_TEST_JACK_PREFIX");
    return prefix != nullptr && *prefix != '\0' ? prefix : "tessmidi";
}

JackServer& JackServer::instance() {
    // Allocated and never deleted, so the object is still there for the exit handler, whatever the
    // order in which statics are destroyed.
    static JackServer* server = new JackServer();
    return *server;
}

bool JackServer::pipewire() {
    const char* server = std::getenv("TESSMIDI_TEST_SERVER");
    return server != nullptr && std::strcmp(server, "pipewire") == 0;
}

// Passed as the extra environment of a child, this overrides the inherited server choice and
// points that child at a name no server here uses.
std::vector<std::string> JackServer::absentEnvironment() const {
    if (pipewire()) return {"PIPEWIRE_REMOTE=tessmidi-test-no-server-here"};
    return {"JACK_DEFAULT_SERVER=tessmidi-test-no-server-here"};
}

// One fixed name for every test process: the tests hold the server one at a
// time, and JACK frees the registry slot of a server that was killed only
// when one of the same name starts again. A name per process would fill the
// registry's few slots after a few kills. TESSMIDI_TEST_JACK_PREFIX gives
// runs side by side on one machine names of their own (by default "tessmidi").
JackServer::JackServer() : name_(serverNamePrefix() + "-test") {
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    if (pipewire()) {
        // PipeWire's socket lives in the runtime folder: one of our own.
        char folder[] = "/tmp/tessmidi-pipewire.XXXXXX";
        if (mkdtemp(folder) != nullptr) setenv("XDG_RUNTIME_DIR", folder, 1);
        // By default PipeWire's libjack turns a note-on of velocity 0 into a
        // note-off: the tests check bytes as they were sent.
        setenv("PIPEWIRE_PROPS", "{ jack.fix-midi-events = false }", 1);
    }
    // No realtime here, and no D-Bus device reservation either.
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // Stop whatever is still running when the test process ends.
    std::atexit([] {
        auto& server = JackServer::instance();
        if (server.process_) server.process_->kill(SIGTERM);
        if (pipewire()) run({"rm", "-rf", std::getenv("XDG_RUNTIME_DIR")});
    });
}

void JackServer::start() {
    if (process_ && process_->running()) return;
    if (pipewire()) {
        std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/pipewire-0";
        unlink(socket.c_str());
        process_ = std::make_unique<Child>(std::vector<std::string>{"pipewire"});
        waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(20));
        run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "256"});
        return;
    }
    // Synchronous mode (-S): each cycle the server waits for every client,
    // up to the timeout (-t, in ms), before it goes on. A client that the
    // machine runs late then makes the cycle late instead of being run
    // beside the next one, which would lose what the clients before it
    // wrote (a loop from one of our clients into the other, as in the
    // loop tests and the soak, takes that road). The timeout is long for a
    // loaded machine without real-time scheduling, and short because a
    // server waits that long for a client that was killed, cycle after
    // cycle, until it notices.
    launchJackd();
    run({"jack_wait", "-s", name_, "-w", "-t", "20"});
}

void JackServer::launchJackd() {
    process_ = std::make_unique<Child>(std::vector<std::string>{"jackd", "--no-realtime", "-S", "-t", "250", "-n",
                                                                name_, "-d", "dummy", "-r", "48000", "-p", "64"});
}

void JackServer::startWithoutClients() {
    if (pipewire() || (process_ && process_->running())) {
        start();  // PipeWire's start makes no JACK client
        return;
    }
    // jackd2's socket in /dev/shm, jack_NAME_UID_0: one that a killed
    // server left behind goes first, so that only the new one's counts.
    std::string socket = "/dev/shm/jack_" + name_ + "_" + std::to_string(getuid()) + "_0";
    unlink(socket.c_str());
    launchJackd();
    waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(20));
}

// Unlike kill(), this neither waits nor drops the process, so it also suits signals that the
// server survives, such as SIGSTOP and SIGCONT.
void JackServer::signal(int signal) {
    if (process_ && process_->pid() > 0) ::kill(process_->pid(), signal);
}

void JackServer::kill(int signal) {
    if (process_) process_->kill(signal);
    process_.reset();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return testsupport::pollUntil(condition, timeout, std::chrono::milliseconds(20));
}

// Returns the output of jack_lsp, or an empty string if no temporary file can be made. The output
// goes through a file because spawn() redirects to a path; the descriptor from mkstemp is closed
// since only the name is needed.
std::string jackPorts(const std::vector<std::string>& options) {
    char path[] = "/tmp/jack_lsp.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    close(fd);
    std::vector<std::string> argv = {"jack_lsp"};
    argv.insert(argv.end(), options.begin(), options.end());
    run(argv, path);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    unlink(path);
    return text.str();
}

bool waitForPort(const std::string& port, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return ("\n" + jackPorts()).find("\n" + port + "\n") != std::string::npos; }, timeout);
}

// Makes up to three attempts of about 10 seconds each to start the client and see its port. The
// result is never null, but after the last attempt it may hold a client that has ended or has no
// port, so callers should check.
std::unique_ptr<Child> startJackClient(const std::vector<std::string>& argv, const std::string& port,
                                       const std::string& output) {
    std::unique_ptr<Child> client;
    for (int attempt = 0; attempt < 3; ++attempt) {
        client = std::make_unique<Child>(argv, output);
        bool there = waitUntil(
            [&] {
                // Newlines on both sides make the match cover a whole line: "a:in_1" is not found
                // in "a:in_10".
                std::string ports = "\n" + jackPorts();
                // A client that has died also ends the wait, so that the next attempt starts at
                // once; this is why running() is asked again afterwards.
                return ports.find("\n" + port + "\n") != std::string::npos || !client->running();
            },
            std::chrono::seconds(10));
        if (there && client->running()) return client;
    }
    return client;
}

// The caller owns the result and must release it with CFRelease.
CFStringRef cfString(const char* text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

std::string stringProperty(MIDIObjectRef object, CFStringRef key) { return testsupport::utf8Property(object, key); }

// Returns the first source whose model matches exactly, or 0, the null endpoint, if there is none.
MIDIEndpointRef findSource(const std::string& model) {
    for (ItemCount i = 0, n = MIDIGetNumberOfSources(); i < n; ++i) {
        MIDIEndpointRef source = MIDIGetSource(i);
        if (stringProperty(source, kMIDIPropertyModel) == model) return source;
    }
    return 0;
}

MIDIEndpointRef findDestination(const std::string& model) {
    for (ItemCount i = 0, n = MIDIGetNumberOfDestinations(); i < n; ++i) {
        MIDIEndpointRef destination = MIDIGetDestination(i);
        if (stringProperty(destination, kMIDIPropertyModel) == model) return destination;
    }
    return 0;
}

// CoreMIDI calls this on its own thread, with refCon being the Recorder, which must outlive the
// connection. The packets are copied because the list is valid only during the call, and the lock
// is taken only once the copy is complete.
void Recorder::readProc(const MIDIPacketList* list, void* refCon, void*) {
    auto* recorder = static_cast<Recorder*>(refCon);
    List packets;
    size_t bytes = 0;
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i) {
        packets.emplace_back(packet->data, packet->data + packet->length);
        bytes += packet->length;
        // Packets vary in length, so the next one is found with MIDIPacketNext and not by array
        // index.
        packet = MIDIPacketNext(packet);
    }
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    recorder->lists_.push_back(std::move(packets));
    // One thread id per list, in the same order, so threads_[i] received lists_[i].
    recorder->threads_.push_back(std::this_thread::get_id());
    recorder->bytes_ += bytes;
}

std::vector<Recorder::List> Recorder::lists() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_;
}

// Joins all packets in order of arrival; where one packet or list ended is no longer visible.
std::vector<Byte> Recorder::bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Byte> all;
    all.reserve(bytes_);
    for (const auto& list : lists_)
        for (const auto& packet : list) all.insert(all.end(), packet.begin(), packet.end());
    return all;
}

size_t Recorder::byteCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::vector<std::thread::id> Recorder::threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

void Recorder::clear() {
    // All three fields are reset under one lock, so they keep describing the same lists.
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.clear();
    threads_.clear();
    bytes_ = 0;
}

// Sends each piece as a list of its own with one packet and timestamp 0, meaning now: 10 bytes in
// pieces of 4 go out as 4, 4 and 2. piece must be above 0, or the loop would not advance.
void sendInPieces(MIDIPortRef port, MIDIEndpointRef destination, const std::vector<Byte>& bytes, size_t piece) {
    // The 14 bytes are what precedes the data: 4 for the packet count, 8 for the timestamp and 2
    // for the length.
    std::vector<Byte> storage(piece + 14);
    auto* list = reinterpret_cast<MIDIPacketList*>(storage.data());
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t length = std::min(piece, bytes.size() - at);
        MIDIPacket* packet = MIDIPacketListInit(list);
        MIDIPacketListAdd(list, static_cast<ByteCount>(storage.size()), packet, 0, static_cast<ByteCount>(length),
                          bytes.data() + at);
        MIDISend(port, destination, list);
    }
}

OSStatus sendMessage(MIDIPortRef port, MIDIEndpointRef destination, std::initializer_list<int> bytes) {
    std::vector<Byte> data;
    for (int b : bytes) data.push_back(static_cast<Byte>(b));
    // After the same 14 bytes of header, 50 remain for the message, so this is for short messages;
    // longer data belongs in sendInPieces().
    Byte storage[64];
    auto* list = reinterpret_cast<MIDIPacketList*>(storage);
    MIDIPacket* packet = MIDIPacketListInit(list);
    MIDIPacketListAdd(list, sizeof storage, packet, 0, static_cast<ByteCount>(data.size()), data.data());
    return MIDISend(port, destination, list);
}

}  // namespace jacktest
