// Support for the JACK backend's tests: real processes (a JACK server on the
// dummy driver under a name of its own, JACK's example clients), started
// here and stopped by process id, and a read callback that records what
// arrives.
#pragma once

#include <CoreMIDI/CoreMIDI.h>

#include "../support/SharedSupport.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jacktest {

// A child process. Stopped (SIGTERM, then SIGKILL) when destroyed.
class Child {
public:
    // `output`: file that receives the child's standard output, or empty.
    // `environment`: variables to set for it ("NAME=value").
    Child(const std::vector<std::string>& argv, const std::string& output = "",
          const std::vector<std::string>& environment = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int signal);  // and reap it
    bool running();

private:
    pid_t pid_ = -1;
};

// Runs a command to its end; returns its exit status (-1 if it could not run).
int run(const std::vector<std::string>& argv, const std::string& output = "",
        const std::vector<std::string>& environment = {});

// The JACK server that the tests of one process use. Its name is unique to
// the process and is put in JACK_DEFAULT_SERVER before the layer starts.
// With TESSMIDI_TEST_SERVER=pipewire it is a headless PipeWire instead (the
// process then runs with PipeWire's libjack first on LD_LIBRARY_PATH), in a
// runtime folder of its own, at a quantum of 256 frames.
class JackServer {
public:
    static JackServer& instance();
    static bool pipewire();
    const std::string& name() const { return name_; }
    // Environment under which a new process finds no server at all.
    std::vector<std::string> absentEnvironment() const;
    void start();  // waits until it answers
    // Starts it and waits for its socket, without a JACK client of its own
    // (jack_wait). jackd2's libjack can hand a client of ours that joins
    // while another client leaves the semaphore of the one that left, and
    // that client then never runs a cycle: where a program joins by itself
    // as the server comes up, the test starts it this way.
    void startWithoutClients();
    void kill(int signal);    // stop it, by process id
    void signal(int signal);  // send it a signal and leave it be (SIGSTOP, SIGCONT)

private:
    JackServer();
    void launchJackd();
    std::string name_;
    std::unique_ptr<Child> process_;
};

// Waits until `condition` holds or the timeout passes; returns whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What jack_lsp lists now, for failure messages; with "-c", each port's
// connections below it.
std::string jackPorts(const std::vector<std::string>& options = {});

// Waits until jack_lsp lists the port; returns whether it did. A send opens
// the layer's output port on a thread of its own, a moment after it returned.
bool waitForPort(const std::string& port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts one of JACK's example clients and waits until its port `port` is
// on the server. JACK clients that open at the same moment as others
// sometimes fail to join a loaded server; such a client is started again.
std::unique_ptr<Child> startJackClient(const std::vector<std::string>& argv, const std::string& port,
                                       const std::string& output = "");

// Endpoints by their "model" property (a JACK port's full name); 0 if none.
MIDIEndpointRef findSource(const std::string& model);
MIDIEndpointRef findDestination(const std::string& model);
std::string stringProperty(MIDIObjectRef object, CFStringRef key);

// What arrives at an input port: every packet list as a list of packets.
class Recorder {
public:
    using Packet = std::vector<Byte>;
    using List = std::vector<Packet>;

    static void readProc(const MIDIPacketList* list, void* refCon, void*);

    std::vector<List> lists();
    std::vector<Byte> bytes();  // all data bytes, in order
    size_t byteCount();
    std::vector<std::thread::id> threads();
    void clear();

private:
    std::mutex mutex_;
    std::vector<List> lists_;
    std::vector<std::thread::id> threads_;
    size_t bytes_ = 0;
};

// Sends `bytes` to a destination the way the Java side does: one packet per
// list, at most `piece` bytes in each.
void sendInPieces(MIDIPortRef port, MIDIEndpointRef destination, const std::vector<Byte>& bytes, size_t piece = 32986);
OSStatus sendMessage(MIDIPortRef port, MIDIEndpointRef destination, std::initializer_list<int> bytes);

CFStringRef cfString(const char* text);  // for names; the caller releases it

}  // namespace jacktest
