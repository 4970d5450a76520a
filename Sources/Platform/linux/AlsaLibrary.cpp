// The ALSA library is loaded when the first sequencer call is made, not with the program: most machines
// the agent runs on have no sequencer device, and a library that is never called would still cost the
// agent its resident pages. Every ALSA function the MIDI system calls is defined here with ALSA's own
// declaration and forwards to the library's function; when the library cannot be loaded each call fails
// with -ENOSYS (or returns nothing), which the MIDI system already treats as any other failure.

#include "Platform/linux/AlsaLibrary.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cerrno>
#include <mutex>

namespace roomtrace::alsalib {

namespace {

// Gives the handle of the loaded library, or null when loading failed. The handle is never closed,
// because the forwarders below keep pointers into the library for the rest of the process and
// unloading would leave them dangling.
void* library() {
    // The initializer of a local static runs once, even when several threads make the first call
    // together. A failed load is remembered too: the null stays and later calls do not try again,
    // so a library installed meanwhile is found only after a restart.
    static void* handle = [] {
        // RTLD_LOCAL: the library's own calls between its functions stay inside it.
        return ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    }();
    return handle;
}

// Finds a library function by name and gives it the type `Function`, a plain function type such as
// `int(snd_seq_t*)`. The lookup must go through the library's own handle: the program defines
// functions of the same names, and a search of the whole process could find the forwarder itself,
// which would then call itself without end.
template <typename Function>
Function* symbol(const char* name) {
    void* handle = library();
    // Null means either no library or a library without this function; the forwarders treat both
    // alike.
    return handle ? reinterpret_cast<Function*>(::dlsym(handle, name)) : nullptr;
}

}  // namespace

// True says only that the library loaded: a single function may still be missing from it, and
// opening the sequencer may still fail.
bool available() { return library() != nullptr; }

}  // namespace roomtrace::alsalib

using roomtrace::alsalib::symbol;

// One forwarder: `failed` is what the call gives when the library or the function is missing.
#define ALSA_FORWARD(result, name, params, args, failed)      \
    extern "C" result name params {                           \
        static auto* function = symbol<result params>(#name); \
        if (!function) return failed;                         \
        return function args;                                 \
    }
// Without a result there is no failure to report: the call does nothing and the caller's object
// stays as it was. In both macros the static pointer is looked up on the function's first call and
// kept, even when null. For example, the line for `snd_midi_event_free` defines that function,
// looks up the string "snd_midi_event_free" and passes `dev` on. The parameters must match ALSA's
// header, which is included above, or the definition conflicts with its declaration and does not
// compile.
#define ALSA_FORWARD_VOID(name, params, args)               \
    extern "C" void name params {                           \
        static auto* function = symbol<void params>(#name); \
        if (function) function args;                        \
    }

// The last argument of each line must be a value that callers read as failure or as nothing there:
// a negative number for requests and ids, 0 for counts and sizes, and an empty string for names,
// so that nobody reads through a null pointer. For example, without the library
// `snd_midi_event_new` gives -ENOSYS, the codec's `makeCoder` sees a negative result and returns
// null, and `encode` then gives no events.
ALSA_FORWARD(int, snd_lib_error_set_handler, (snd_lib_error_handler_t handler), (handler), -ENOSYS)

ALSA_FORWARD(int, snd_seq_open, (snd_seq_t * *handle, const char* name, int streams, int mode),
             (handle, name, streams, mode), -ENOSYS)
ALSA_FORWARD(int, snd_seq_close, (snd_seq_t * handle), (handle), -ENOSYS)
ALSA_FORWARD(int, snd_seq_client_id, (snd_seq_t * handle), (handle), -ENOSYS)
ALSA_FORWARD(int, snd_seq_set_client_name, (snd_seq_t * seq, const char* name), (seq, name), -ENOSYS)
ALSA_FORWARD(int, snd_seq_poll_descriptors_count, (snd_seq_t * handle, short events), (handle, events), 0)
ALSA_FORWARD(int, snd_seq_poll_descriptors,
             (snd_seq_t * handle, struct pollfd* pfds, unsigned int space, short events),
             (handle, pfds, space, events), 0)
ALSA_FORWARD(int, snd_seq_create_simple_port,
             (snd_seq_t * seq, const char* name, unsigned int caps, unsigned int type),
             (seq, name, caps, type), -ENOSYS)
ALSA_FORWARD(int, snd_seq_delete_simple_port, (snd_seq_t * seq, int port), (seq, port), -ENOSYS)
ALSA_FORWARD(int, snd_seq_connect_from, (snd_seq_t * seq, int myPort, int srcClient, int srcPort),
             (seq, myPort, srcClient, srcPort), -ENOSYS)
ALSA_FORWARD(int, snd_seq_disconnect_from, (snd_seq_t * seq, int myPort, int srcClient, int srcPort),
             (seq, myPort, srcClient, srcPort), -ENOSYS)
ALSA_FORWARD(int, snd_seq_event_output_direct, (snd_seq_t * handle, snd_seq_event_t* ev), (handle, ev),
             -ENOSYS)
ALSA_FORWARD(int, snd_seq_event_input, (snd_seq_t * handle, snd_seq_event_t** ev), (handle, ev), -ENOSYS)
ALSA_FORWARD(int, snd_seq_query_next_client, (snd_seq_t * handle, snd_seq_client_info_t* info),
             (handle, info), -ENOSYS)
ALSA_FORWARD(int, snd_seq_query_next_port, (snd_seq_t * handle, snd_seq_port_info_t* info), (handle, info),
             -ENOSYS)
ALSA_FORWARD(int, snd_seq_get_any_client_info, (snd_seq_t * handle, int client, snd_seq_client_info_t* info),
             (handle, client, info), -ENOSYS)
ALSA_FORWARD(int, snd_seq_get_any_port_info,
             (snd_seq_t * handle, int client, int port, snd_seq_port_info_t* info),
             (handle, client, port, info), -ENOSYS)

ALSA_FORWARD(size_t, snd_seq_client_info_sizeof, (void), (), 0)
ALSA_FORWARD_VOID(snd_seq_client_info_set_client, (snd_seq_client_info_t * info, int client), (info, client))
ALSA_FORWARD(int, snd_seq_client_info_get_client, (const snd_seq_client_info_t* info), (info), -1)
ALSA_FORWARD(snd_seq_client_type_t, snd_seq_client_info_get_type, (const snd_seq_client_info_t* info), (info),
             SND_SEQ_USER_CLIENT)
ALSA_FORWARD(const char*, snd_seq_client_info_get_name, (snd_seq_client_info_t * info), (info), "")
ALSA_FORWARD(int, snd_seq_client_info_get_pid, (const snd_seq_client_info_t* info), (info), -1)
ALSA_FORWARD(int, snd_seq_client_info_get_card, (const snd_seq_client_info_t* info), (info), -1)

ALSA_FORWARD(size_t, snd_seq_port_info_sizeof, (void), (), 0)
ALSA_FORWARD_VOID(snd_seq_port_info_set_client, (snd_seq_port_info_t * info, int client), (info, client))
ALSA_FORWARD_VOID(snd_seq_port_info_set_port, (snd_seq_port_info_t * info, int port), (info, port))
ALSA_FORWARD(int, snd_seq_port_info_get_client, (const snd_seq_port_info_t* info), (info), -1)
ALSA_FORWARD(int, snd_seq_port_info_get_port, (const snd_seq_port_info_t* info), (info), -1)
ALSA_FORWARD(const char*, snd_seq_port_info_get_name, (const snd_seq_port_info_t* info), (info), "")
ALSA_FORWARD(unsigned int, snd_seq_port_info_get_capability, (const snd_seq_port_info_t* info), (info), 0)

ALSA_FORWARD(int, snd_midi_event_new, (size_t bufsize, snd_midi_event_t** rdev), (bufsize, rdev), -ENOSYS)
ALSA_FORWARD_VOID(snd_midi_event_free, (snd_midi_event_t * dev), (dev))
ALSA_FORWARD_VOID(snd_midi_event_no_status, (snd_midi_event_t * dev, int on), (dev, on))
ALSA_FORWARD(long, snd_midi_event_encode,
             (snd_midi_event_t * dev, const unsigned char* buf, long count, snd_seq_event_t* ev),
             (dev, buf, count, ev), -ENOSYS)
ALSA_FORWARD(long, snd_midi_event_decode,
             (snd_midi_event_t * dev, unsigned char* buf, long count, const snd_seq_event_t* ev),
             (dev, buf, count, ev), -ENOSYS)

ALSA_FORWARD(int, snd_ctl_open, (snd_ctl_t * *ctl, const char* name, int mode), (ctl, name, mode), -ENOSYS)
ALSA_FORWARD(int, snd_ctl_close, (snd_ctl_t * ctl), (ctl), -ENOSYS)
ALSA_FORWARD(size_t, snd_ctl_card_info_sizeof, (void), (), 0)
ALSA_FORWARD(int, snd_ctl_card_info, (snd_ctl_t * ctl, snd_ctl_card_info_t* info), (ctl, info), -ENOSYS)
ALSA_FORWARD(const char*, snd_ctl_card_info_get_driver, (const snd_ctl_card_info_t* obj), (obj), "")
