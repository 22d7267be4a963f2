// The ALSA backend's sequencer client. This file opens it and makes its port
// and its input thread, and it frees them again. AlsaBackend.h describes the
// whole backend.
#include "AlsaBackend.h"

#include "../Diagnostics.h"

#include <mach/mach_time.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace midiplatform::alsa {

namespace {

constexpr const char* kSequencerDevice = "/dev/snd/seq";
constexpr int kInputPoolCells = 2000;  // The most that a client may ask for.
constexpr const char* kNoPorts = "no ALSA sequencer ports: ";

// The backend that says at exit what its queue still holds.
std::atomic<AlsaBackend*> backendAtExit{nullptr};
std::once_flag exitHandlerRegistered;

}  // namespace

AlsaBackend::~AlsaBackend() {
    AlsaBackend* self = this;
    backendAtExit.compare_exchange_strong(self, nullptr);
    stopping_ = true;
    if (stopEvent_ >= 0) {
        uint64_t one = 1;
        ssize_t written = ::write(stopEvent_, &one, sizeof one);
        (void)written;  // An eventfd's counter takes it, and nothing can be done if not.
    }
    if (inputThread_.joinable()) inputThread_.join();
    if (stopEvent_ >= 0) ::close(stopEvent_);
    if (lib_) {
        for (auto& entry : links_)
            if (entry.second->parser != nullptr) lib_->snd_midi_event_free(entry.second->parser);
        for (auto& entry : virtualPorts_)
            if (entry.second->link.parser != nullptr) lib_->snd_midi_event_free(entry.second->link.parser);
        if (decoder_ != nullptr) lib_->snd_midi_event_free(decoder_);
        if (seq_ != nullptr) lib_->snd_seq_close(seq_);
    }
}

void AlsaBackend::report(const std::string& what, int error) const {
    midiplatform::report(Severity::Warning, name(), "%s: %s", what.c_str(), lib_->snd_strerror(error));
}

bool AlsaBackend::start(Layer& layer) {
    layer_ = &layer;
    std::string why;
    lib_ = AlsaLibrary::open(soname_, why);
    // Each way of stepping aside says why in one line, at the only time this
    // backend starts, so that someone who finds no ALSA ports learns what to do.
    // Such a line reads "no ALSA sequencer ports: WHY", a shape that the
    // command-line tool picks out to print under its list.
    if (!lib_) {
        midiplatform::report(Severity::Info, name(), "%s%s (install libasound2)", kNoPorts, why.c_str());
        return false;
    }
    // Asked to open a missing device, libasound would print its complaint
    // through its error handler, which is the process's (a JVM's own sound
    // code may have set it). So this looks first.
    if (access(kSequencerDevice, F_OK) != 0) {
        midiplatform::report(Severity::Info, name(),
                             "%sthere is no %s (load the kernel module snd-seq: sudo modprobe snd-seq)", kNoPorts,
                             kSequencerDevice);
        return false;
    }
    int opened = lib_->snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    if (opened < 0) {
        seq_ = nullptr;
        bool denied = opened == -EACCES || opened == -EPERM;
        midiplatform::report(Severity::Info, name(), "%scannot open %s: %s%s", kNoPorts, kSequencerDevice,
                             lib_->snd_strerror(opened), denied ? " (the user needs access to it: group audio)" : "");
        return false;
    }
    int error = lib_->snd_seq_set_client_name(seq_, kClientName);
    if (error < 0) report("snd_seq_set_client_name", error);
    ownClient_ = lib_->snd_seq_client_id(seq_);
    // A larger input pool lets a burst of input wait while this thread is
    // not scheduled. The default is a few hundred cells.
    error = lib_->snd_seq_set_client_pool_input(seq_, kInputPoolCells);
    if (error < 0) report("snd_seq_set_client_pool_input", error);
    // Room in libasound's buffer for the longest event the pool can hold, so
    // that every event that reaches us can be read.
    error = lib_->snd_seq_set_input_buffer_size(seq_, (kInputPoolCells + 1) * sizeof(snd_seq_event_t));
    if (error < 0) report("snd_seq_set_input_buffer_size", error);
    // Others cannot subscribe to this port (no SUBS caps), nor do they list it.
    // It is ours for reading the sources we subscribe it to, and for sending.
    ownPort_ = lib_->snd_seq_create_simple_port(seq_, kClientName, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (ownPort_ < 0) {
        report("snd_seq_create_simple_port", ownPort_);
        return false;
    }
    startQueue();
    stampPort(ownPort_);
    if (queue_ >= 0) {
        // The sequencer drops the events that wait in our queue when the
        // process ends, without a word, so we say how many.
        backendAtExit = this;
        std::call_once(exitHandlerRegistered, [] {
            std::atexit([] {
                if (AlsaBackend* backend = backendAtExit.load()) backend->reportScheduledAtExit();
            });
        });
    }
    error = lib_->snd_seq_connect_from(seq_, ownPort_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    if (error < 0) {
        report("snd_seq_connect_from the announce port", error);
        return false;
    }
    int count = lib_->snd_seq_poll_descriptors_count(seq_, POLLIN);
    if (count < 1) {
        report("snd_seq_poll_descriptors_count", count < 0 ? count : -ENODEV);
        return false;
    }
    pollFds_.resize(size_t(count));
    lib_->snd_seq_poll_descriptors(seq_, pollFds_.data(), unsigned(count), POLLIN);
    error = lib_->snd_midi_event_new(0, &decoder_);
    if (error < 0) {
        decoder_ = nullptr;
        report("snd_midi_event_new", error);
        return false;
    }
    // Every event decodes with its status byte, so that the bytes of one event
    // are a whole message whatever came before.
    lib_->snd_midi_event_no_status(decoder_, 1);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        enumerateLocked();
    }
    stopEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent_ < 0) {
        report("eventfd for the input thread", -errno);
        return false;
    }
    try {
        inputThread_ = std::thread(&AlsaBackend::inputLoop, this);
    } catch (...) {
        midiplatform::report(Severity::Warning, name(), "no input thread");
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (auto& entry : published_) layer_->removeEndpoint(entry.second.ref);
        published_.clear();
        return false;
    }
    return true;
}

void AlsaBackend::reportScheduledAtExit() {
    // Our queue holds only the events sent for a later time. Input is
    // stamped with the queue's time, never scheduled on it.
    snd_seq_queue_status_t* status = nullptr;
    if (seq_ == nullptr || queue_ < 0 || lib_->snd_seq_queue_status_malloc(&status) < 0) return;
    int waiting = 0;
    if (lib_->snd_seq_get_queue_status(seq_, queue_, status) >= 0)
        waiting = lib_->snd_seq_queue_status_get_events(status);
    lib_->snd_seq_queue_status_free(status);
    {
        std::lock_guard<std::mutex> lock(virtualMutex_);
        waiting -= static_cast<int>(
            std::distance(withdrawnScheduled_.upper_bound(mach_absolute_time()), withdrawnScheduled_.end()));
    }
    if (waiting > 0)
        midiplatform::report(Severity::Warning, name(),
                             "%d MIDI events sent for a later time were not sent: the program exited before their time",
                             waiting);
}

}  // namespace midiplatform::alsa

namespace midiplatform {

std::unique_ptr<Backend> makeAlsaBackend(const char* soname) { return std::make_unique<alsa::AlsaBackend>(soname); }

std::unique_ptr<Backend> makeAlsaBackend() { return makeAlsaBackend("libasound.so.2"); }

}  // namespace midiplatform
