#include "NClientRunLoop.h"

#include "NMidiBuffer.h"

#include <CoreFoundation/CoreFoundation.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// What the first caller asks of the thread, on the caller's stack until the
// client is made.
struct FirstClient {
    CFStringRef name;
    MIDINotifyProc notifyProc;
    void* notifyRefCon;
    MIDIClientRef client = 0;
    OSStatus status = 0;
    bool made = false;
    std::mutex mutex;
    std::condition_variable madeCondition;
};

// Held by the first caller until its client is made, so that no client of
// another thread comes before it. It is never destroyed, since a caller may
// come while the process exits.
std::mutex& firstClientMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}
bool firstClientDone = false;

void sayOnce(const char* line) {
    static std::once_flag said;
    std::call_once(said, [line] { writeDiagnosticLine(line, static_cast<int>(std::char_traits<char>::length(line))); });
}

const char NO_THREAD[] =
    "tessmidi: the library's run-loop thread could not start; CoreMIDI's notifications of devices that come and "
    "go will not arrive, and devices are listed once a second instead\n";

void neverSignalled(void*) {}

void runLoopThread(FirstClient* first) {
    CFRunLoopRef runLoop = CFRunLoopGetCurrent();
    // A run loop without a source returns from CFRunLoopRun at once. This
    // one is never signalled, and it keeps the loop running whatever sources
    // CoreMIDI adds or takes away.
    CFRunLoopSourceContext context = {};
    context.perform = neverSignalled;
    CFRunLoopSourceRef keepRunning = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    if (keepRunning != nullptr) CFRunLoopAddSource(runLoop, keepRunning, kCFRunLoopDefaultMode);

    MIDIClientRef client = 0;
    OSStatus status = MIDIClientCreate(first->name, first->notifyProc, first->notifyRefCon, &client);
    {
        std::lock_guard<std::mutex> lock(first->mutex);
        first->client = client;
        first->status = status;
        first->made = true;
        first->madeCondition.notify_all();
    }
    // `first` belongs to its caller again from here on.
    if (keepRunning == nullptr) {
        sayOnce(NO_THREAD);
        return;
    }
    // Only someone else's CFRunLoopStop ends a run, and then the loop runs again.
    for (;;) CFRunLoopRun();
}

}  // namespace

OSStatus NClientRunLoop::clientCreate(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon,
                                      MIDIClientRef* outClient) {
    if (outClient == nullptr) return MIDIClientCreate(name, notifyProc, notifyRefCon, outClient);
    std::unique_lock<std::mutex> lock(firstClientMutex());
    if (!firstClientDone) {
        firstClientDone = true;
        FirstClient first;
        first.name = name;
        first.notifyProc = notifyProc;
        first.notifyRefCon = notifyRefCon;
        bool started = true;
        try {
            std::thread(runLoopThread, &first).detach();
        } catch (...) {
            started = false;
        }
        if (started) {
            std::unique_lock<std::mutex> made(first.mutex);
            first.madeCondition.wait(made, [&first] { return first.made; });
            *outClient = first.client;
            return first.status;
        }
        sayOnce(NO_THREAD);
    }
    lock.unlock();
    return MIDIClientCreate(name, notifyProc, notifyRefCon, outClient);
}
