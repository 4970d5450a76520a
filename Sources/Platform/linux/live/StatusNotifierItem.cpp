/*
 * Puts a tray icon and its menu on the session bus for a desktop's tray to show. Construction
 * connects, exports the two objects, takes a bus name, adds the signal matches, registers with the
 * watcher while blocking, and only then hands the connection to the event loop. From there the bus
 * calls static functions that get the State as userdata: they answer from its fields and post the
 * application's handlers to the loop. The setters work the other way round, storing new values
 * first and then emitting a signal that makes hosts fetch them again. Whether the item is hosted
 * follows from two flags, the watcher's acceptance and the presence of a host, which the watcher's
 * answers and signals keep up to date.
 */
#include "Platform/linux/live/StatusNotifierItem.hpp"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "Platform/linux/live/SdBus.hpp"
#include "Text.hpp"

namespace roomtrace {

namespace {

constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* watcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";
constexpr const char* menuInterface = "com.canonical.dbusmenu";
// A watcher that takes the registration and never answers must not hold the application's start.
constexpr std::uint64_t callTimeoutUs = 2'000'000;
// The arg0 filter leaves only changes of the watcher's own name, so watcherOwnerChanged need not
// look at which name the signal is about.
constexpr const char* watcherOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";
// No member is named, so hosts coming and hosts going both arrive at watcherSignal, which tells
// them apart by the member.
constexpr const char* hostMatch = "type='signal',interface='org.kde.StatusNotifierWatcher'";
// The desktop's colour scheme changed: KDE's announcement (its first argument 0 for the palette) and the
// settings portal's light/dark preference, which GNOME's and KDE's portals both send.
constexpr const char* paletteMatch =
    "type='signal',path='/KGlobalSettings',interface='org.kde.KGlobalSettings',member='notifyChange'";
// Both arguments are matched by the bus, so schemeChanged can take such a signal as a
// colour-scheme change without reading it.
constexpr const char* colourSchemeMatch =
    "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged',"
    "arg0='org.freedesktop.appearance',arg1='color-scheme'";
constexpr int kdePaletteChanged = 0;

// The menu's entries as the host sees them, the menu itself being the entry 0.
const TrayMenuEntry* findEntry(const std::vector<TrayMenuEntry>& entries, int id) {
    // Depth first: an entry is compared before its children, and its children before its next
    // sibling. Should an id occur twice, the first in that order wins. The pointer leads into the
    // vectors searched, so it is good only until the menu is replaced.
    for (const auto& entry : entries) {
        if (entry.id == id) return &entry;
        if (const TrayMenuEntry* inside = findEntry(entry.children, id)) return inside;
    }
    return nullptr;
}

// Writes an array of (width, height, bytes). Here and in the functions below, r carries the first
// negative status past the remaining steps, so one check at the end is enough. An empty vector
// still yields a valid empty array.
int appendPixmaps(sd_bus_message* m, const std::vector<TrayPixmap>& pixmaps) {
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    for (const auto& p : pixmaps) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
        if (r >= 0) r = sd_bus_message_append(m, "ii", p.width, p.height);
        // sd-bus takes this size in bytes, not in elements, so argb has to hold single bytes.
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Three shapes come out of this: the root has only children-display and visible, a separator has
// its type instead of label and enabled, and other entries have label and enabled, plus
// children-display when they hold a submenu. In the "{sv}" appends the argument after the key is
// the variant's own signature, followed by its value.
int appendEntryProperties(sd_bus_message* m, const TrayMenuEntry& entry, bool root) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (root || !entry.children.empty())
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "children-display", "s", "submenu");
    if (!root && entry.separator) {
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "type", "s", "separator");
    } else if (!root) {
        // D-Bus strings must be valid UTF-8, so the label is cleaned before it is sent. The copy
        // has to be a named variable, because c_str() is used in the next statement.
        const std::string label = sanitizeUtf8(entry.label);
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "label", "s", label.c_str());
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "enabled", "b", int(entry.enabled));
    }
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "visible", "b", 1);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// One entry and, `depth` levels down (all of them when negative), its children: (ia{sv}av).
int appendLayout(sd_bus_message* m, const TrayMenuEntry& entry, bool root, int depth) {
    // The containers must be closed in the reverse order of their opening, and the array of
    // children is written even when it stays empty, since the signature demands it.
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", entry.id);
    if (r >= 0) r = appendEntryProperties(m, entry, root);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (depth != 0)
        for (const auto& child : entry.children) {
            if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            // A negative depth is passed on unchanged and so has no limit. With depth 1 asked of
            // the root, its children are written with depth 0, and their own child arrays stay
            // empty; with depth 0 the root itself comes without children.
            if (r >= 0) r = appendLayout(m, child, false, depth < 0 ? depth : depth - 1);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

}  // namespace

// What the bus callbacks and the posted calls share. Its address is given to sd-bus as userdata
// and captured in lambdas, so it must not move; the item holds it by unique_ptr for that reason.
struct StatusNotifierItem::State {
    explicit State(EventLoop& loop) : loop(loop), context(loop.receiver()) {}

    EventLoop& loop;
    Handlers handlers;
    // These go out as D-Bus strings, so the constructor and the setters pass id, title, toolTip,
    // iconName and themePath through sanitizeUtf8 before storing them. service stays empty until
    // start has obtained a name.
    std::string id, title, service, toolTip, iconName, themePath;
    std::vector<TrayPixmap> pixmaps;
    TrayMenuEntry menu;  // the menu itself: id 0, its entries as children
    // Raised by each setMenu and sent with both LayoutUpdated and the answer to GetLayout, so that
    // a host can tell whether the layout it holds is the current one.
    std::uint32_t revision = 1;
    // registered means the watcher accepted the item, hostThere that the watcher knows of a host.
    // lastHosted is the combined value last settled or announced, against which hostedMaybeChanged
    // compares.
    bool registered = false, hostThere = false, lastHosted = false, watcherThere = false;
    bool needsAttention = false;

    // Declared before the slots and the dispatcher because members are destroyed in reverse order:
    // the users of the connection go before the connection itself.
    sdbus::Bus bus;
    // Each slot owns one registration with sd-bus. Letting go of it withdraws the object or match,
    // and for the two pending ones it cancels the call, so that its answer no longer reaches the
    // State.
    sdbus::Slot itemSlot, menuSlot, ownerSlot, hostSlot, paletteSlot, schemeSlot, pendingRegister,
        pendingHost;
    std::unique_ptr<sdbus::LoopDispatch> dispatch;
    // Handlers run from the event loop, never inside the bus's own dispatch; those still pending when
    // the item goes are dropped with it.
    std::shared_ptr<EventLoop::Receiver> context;

    // Both flags are needed: a host may be announced while the item's registration is still
    // unanswered, and a watcher may accept the item with no host to draw it.
    bool hosted() const { return registered && hostThere; }

    const char* status() const { return needsAttention ? "NeedsAttention" : "Active"; }

    void later(std::function<void()> call) { loop.post(context, std::move(call)); }

    // Call this after any change to registered or hostThere. It is silent unless the combined
    // value differs: when a running watcher is replaced, clearing both flags posts false, the
    // accepted registration alone posts nothing, and the answer that a host is there posts true.
    // The value is copied into the call, so a later change does not alter what an earlier call
    // reports.
    void hostedMaybeChanged() {
        if (hosted() == lastHosted) return;
        lastHosted = hosted();
        if (handlers.hostedChanged) later([this, shown = lastHosted] { handlers.hostedChanged(shown); });
    }

    // For signals without arguments; NewStatus and LayoutUpdated carry some and are emitted where
    // they arise. Without a connection this does nothing, so the setters work on an item that
    // could not reach the bus.
    void emitSignal(const char* path, const char* interface, const char* member) {
        if (bus) sd_bus_emit_signal(bus.get(), path, interface, member, nullptr);
    }

    // ---- the item

    static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void* userdata, sd_bus_error*) {
        // One getter serves the whole item table. What it appends must have the type the table
        // declares for that property; the last return gives an empty string, so a new property of
        // another type needs a branch of its own.
        auto* self = static_cast<State*>(userdata);
        const std::string name = property;
        if (name == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
        if (name == "Id") return sd_bus_message_append(reply, "s", self->id.c_str());
        if (name == "Title") return sd_bus_message_append(reply, "s", self->title.c_str());
        if (name == "Status") return sd_bus_message_append(reply, "s", self->status());
        if (name == "WindowId") return sd_bus_message_append(reply, "i", 0);
        if (name == "Menu") return sd_bus_message_append(reply, "o", menuPath);
        if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
        if (name == "IconPixmap") return appendPixmaps(reply, self->pixmaps);
        if (name == "IconName") return sd_bus_message_append(reply, "s", self->iconName.c_str());
        if (name == "IconThemePath") return sd_bus_message_append(reply, "s", self->themePath.c_str());
        if (name == "IconAccessibleDesc") return sd_bus_message_append(reply, "s", self->toolTip.c_str());
        // These are declared as arrays of pixmaps, so having none means an empty array; the empty
        // string at the end would not fit their type.
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return appendPixmaps(reply, {});
        if (name == "ToolTip") {
            // The fields in order are an icon name, icon pixmaps, a title and a text. The first
            // two are left empty, so only the words are supplied.
            int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
            if (r >= 0) r = sd_bus_message_append(reply, "s", "");
            if (r >= 0) r = appendPixmaps(reply, {});
            if (r >= 0) r = sd_bus_message_append(reply, "ss", self->title.c_str(), self->toolTip.c_str());
            if (r >= 0) r = sd_bus_message_close_container(reply);
            return r;
        }
        // OverlayIconName, AttentionIconName, AttentionMovieName, AttentionAccessibleDesc: the icon never
        // asks for attention nor wears an overlay.
        return sd_bus_message_append(reply, "s", "");
    }

    // A click's position; the handler gets it once the host has its answer.
    static int itemClick(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        int x = 0, y = 0;
        int r = sd_bus_message_read(m, "ii", &x, &y);
        // A negative return from a method's callback makes sd-bus answer the caller with an error,
        // so a malformed call needs no reply built here.
        if (r < 0) return r;
        // The table sends both Activate and ContextMenu here, and the member name is what
        // separates them. A third method routed to this function would be taken for ContextMenu.
        const bool primary = std::strcmp(sd_bus_message_get_member(m), "Activate") == 0;
        auto& handler = primary ? self->handlers.activate : self->handlers.contextMenu;
        // The lambda keeps a reference to the handler inside the State, not a copy. That holds
        // because calls still pending are dropped along with the State.
        if (handler) self->later([&handler, x, y] { handler(x, y); });
        return sd_bus_reply_method_return(m, nullptr);
    }

    static int itemActivationToken(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        const char* token = nullptr;
        int r = sd_bus_message_read(m, "s", &token);
        if (r < 0) return r;
        // The token points into the message, which does not outlive this callback, so the posted
        // call gets its own copy. An empty token is not passed on.
        if (self->handlers.activationToken && token && *token)
            self->later([self, value = std::string(token)] { self->handlers.activationToken(value); });
        return sd_bus_reply_method_return(m, nullptr);
    }

    // Middle clicks and the wheel mean nothing to this icon.
    static int itemIgnored(sd_bus_message* m, void*, sd_bus_error*) {
        // Still answered, so that the caller gets a normal reply instead of an error.
        return sd_bus_reply_method_return(m, nullptr);
    }

    // ---- the menu

    static int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                            void*, sd_bus_error*) {
        // The values are constants, so the State is not needed. The last return is an array of
        // strings with a count of 0, which fits only a property declared as "as".
        const std::string name = property;
        if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
        if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
        if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
        return sd_bus_message_append(reply, "as", 0);  // IconThemePath
    }

    // Id 0 means the menu itself, so an application's entry must not use it: looking up 0 would
    // give the whole menu in its place. The result is null for an unknown id and does not survive
    // the next setMenu.
    const TrayMenuEntry* entry(int which) const {
        return which == 0 ? &menu : findEntry(menu.children, which);
    }

    static int getLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<State*>(userdata);
        int parent = 0, depth = -1;
        // Only the parent and the depth are read. The list of wanted property names that follows
        // is left unread, and the full set is sent for each entry.
        int r = sd_bus_message_read(m, "ii", &parent, &depth);
        if (r < 0) return r;
        const TrayMenuEntry* from = self->entry(parent);
        // sd_bus_error_set returns a negative status, so returning its result is what sends this
        // error to the caller.
        if (!from) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu entry");
        sdbus::Message reply;
        // The owner is filled when the temporary Into is destroyed at the end of this statement,
        // so reply.get() may be used from the next one on.
        r = sd_bus_message_new_method_return(m, sdbus::Into(reply));
        if (r >= 0) r = sd_bus_message_append(reply.get(), "u", self->revision);
        if (r >= 0) r = appendLayout(reply.get(), *from, parent == 0, depth);
        // With no bus given, sd-bus sends the message on the connection it was created for, here
        // that of the call being answered.
        if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
        return r;
    }

    static int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        const void* raw = nullptr;
        size_t size = 0;
        int r = sd_bus_message_read_array(m, 'i', &raw, &size);
        if (r < 0) return r;
        // The size is in bytes, so 12 bytes make three ids. They are copied out of the message
        // before the reply is built.
        std::vector<int> ids(static_cast<const int*>(raw), static_cast<const int*>(raw) + size / sizeof(int));
        sdbus::Message reply;
        r = sd_bus_message_new_method_return(m, sdbus::Into(reply));
        if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'a', "(ia{sv})");
        for (int which : ids) {
            const TrayMenuEntry* found = self->entry(which);
            // An id that is not in the menu is left out of the reply; it does not make the whole
            // call fail, as it does in getProperty.
            if (!found) continue;
            if (r >= 0) r = sd_bus_message_open_container(reply.get(), 'r', "ia{sv}");
            if (r >= 0) r = sd_bus_message_append(reply.get(), "i", which);
            if (r >= 0) r = appendEntryProperties(reply.get(), *found, which == 0);
            if (r >= 0) r = sd_bus_message_close_container(reply.get());
        }
        if (r >= 0) r = sd_bus_message_close_container(reply.get());
        if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
        return r;
    }

    static int getProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<State*>(userdata);
        int which = 0;
        const char* name = nullptr;
        int r = sd_bus_message_read(m, "is", &which, &name);
        if (r < 0) return r;
        const TrayMenuEntry* found = self->entry(which);
        if (!found) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu entry");
        const std::string property = name;
        // Answers for label, enabled and visible only, each wrapped in a variant. Other names,
        // including the type and children-display that the group call sends, get an error.
        if (property == "label") {
            const std::string label = sanitizeUtf8(found->label);
            return sd_bus_reply_method_return(m, "v", "s", label.c_str());
        }
        if (property == "enabled") return sd_bus_reply_method_return(m, "v", "b", int(found->enabled));
        if (property == "visible") return sd_bus_reply_method_return(m, "v", "b", 1);
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such property");
    }

    // One event from the host; says whether the entry exists.
    bool event(int which, const std::string& kind) {
        const TrayMenuEntry* found = entry(which);
        if (!found) return false;
        // Only a click on an enabled entry without children reaches the application. Clicks on the
        // menu itself, a separator, a disabled entry or a submenu's parent, and other kinds of
        // event, are accepted without effect: the entry exists, so the answer is still true.
        if (kind == "clicked" && which != 0 && found->enabled && !found->separator &&
            found->children.empty() && handlers.menuChosen)
            later([this, which] { handlers.menuChosen(which); });
        return true;
    }

    static int menuEvent(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<State*>(userdata);
        int which = 0;
        const char* kind = nullptr;
        int r = sd_bus_message_read(m, "is", &which, &kind);
        if (r < 0) return r;
        if (!self->event(which, kind))
            return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu entry");
        return sd_bus_reply_method_return(m, nullptr);
    }

    static int menuEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        // Ids without an entry are gathered here and returned to the host, and the other events
        // still count. With events for 3 and 99 and only 3 in the menu, 3 is handled and the reply
        // holds 99.
        std::vector<int> unknown;
        int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
        // Entering gives a positive value for each further element, 0 at the end of the array and
        // a negative status on failure. Both of the latter end the loop, and only the failure is
        // returned as an error; events handled before it stay posted.
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
            int which = 0;
            const char* kind = nullptr;
            r = sd_bus_message_read(m, "is", &which, &kind);
            // The event's data and timestamp are not used, but they must be passed over: sd-bus
            // refuses to leave a container that has not been read to its end.
            if (r >= 0) r = sd_bus_message_skip(m, "vu");
            if (r >= 0 && !self->event(which, kind)) unknown.push_back(which);
            if (r >= 0) r = sd_bus_message_exit_container(m);
        }
        if (r < 0) return r;
        sdbus::Message reply;
        r = sd_bus_message_new_method_return(m, sdbus::Into(reply));
        if (r >= 0)
            r = sd_bus_message_append_array(reply.get(), 'i', unknown.data(), unknown.size() * sizeof(int));
        if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
        return r;
    }

    void aboutToShow(int which) {
        // Only the opening of the menu itself is reported to the application, not that of a
        // submenu.
        if (which == 0 && handlers.menuAboutToShow) later([this] { handlers.menuAboutToShow(); });
    }

    static int menuAboutToShow(sd_bus_message* m, void* userdata, sd_bus_error*) {
        int which = 0;
        int r = sd_bus_message_read(m, "i", &which);
        if (r < 0) return r;
        static_cast<State*>(userdata)->aboutToShow(which);
        // The entries never change while the menu is open.
        return sd_bus_reply_method_return(m, "b", 0);
    }

    static int menuAboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const void* raw = nullptr;
        size_t size = 0;
        int r = sd_bus_message_read_array(m, 'i', &raw, &size);
        if (r < 0) return r;
        for (size_t i = 0; i < size / sizeof(int); ++i)
            static_cast<State*>(userdata)->aboutToShow(static_cast<const int*>(raw)[i]);
        // Two empty arrays: no entry needs to be fetched again, and no id is reported as unknown.
        return sd_bus_reply_method_return(m, "aiai", 0, 0);
    }

    // ---- the watcher

    static int hostAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        // The call is finished, so its slot is released before the answer is looked at.
        self->pendingHost.reset();
        // An int rather than a bool, because sd-bus writes a D-Bus boolean through a pointer to
        // int. If the answer is an error or cannot be read, hostThere keeps the value it had.
        int there = 0;
        if (!sd_bus_message_is_method_error(reply, nullptr) &&
            sd_bus_message_read(reply, "v", "b", &there) >= 0)
            self->hostThere = there;
        self->hostedMaybeChanged();
        return 0;
    }

    // Asked without waiting, since this runs inside the bus's dispatch. The property comes back in
    // a variant, which hostAnswer unpacks. Asking again while an answer is outstanding replaces
    // the slot, so only the newest question is heard.
    void askForHost() {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_call_method_async(bus.get(), &slot, watcherService, watcherPath,
                                     "org.freedesktop.DBus.Properties", "Get", hostAnswer, this, "ss",
                                     watcherInterface, "IsStatusNotifierHostRegistered") >= 0)
            pendingHost.reset(slot);
    }

    static int registerAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        self->pendingRegister.reset();
        // A refusal and a call that timed out both arrive as method errors and leave the item
        // unregistered. The host is asked about only after an acceptance, and hosted() turns true
        // no sooner than a host is known.
        self->registered = !sd_bus_message_is_method_error(reply, nullptr);
        if (self->registered) self->askForHost();
        self->hostedMaybeChanged();
        return 0;
    }

    // The counterpart of registerNow for a watcher that appears while the loop is running: the
    // answer comes to registerAnswer. It offers the name that start settled on.
    void registerWithWatcher() {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_call_method_async(bus.get(), &slot, watcherService, watcherPath, watcherInterface,
                                     "RegisterStatusNotifierItem", registerAnswer, this, "s",
                                     service.c_str()) >= 0)
            pendingRegister.reset(slot);
    }

    static int watcherOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
        // A watcher that went keeps nothing of its items; a new one learns of the item afresh.
        self->registered = false;
        self->hostThere = false;
        // The new owner is an empty string when the name was given up and nobody took it.
        const bool running = after && *after;
        if (running) self->registerWithWatcher();
        self->hostedMaybeChanged();
        // A watcher replaced directly by another was running before and still is, so
        // watcherChanged is not called; the item has nevertheless been registered with the new one
        // above.
        if (running != self->watcherThere) {
            self->watcherThere = running;
            if (self->handlers.watcherChanged)
                self->later([self, running] { self->handlers.watcherChanged(running); });
        }
        return 0;
    }

    static int watcherSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        const char* member = sd_bus_message_get_member(m);
        if (member && std::strcmp(member, "StatusNotifierHostRegistered") == 0) {
            // One host is enough, so this needs no question. When a host leaves, others may
            // remain, so there the watcher is asked instead.
            self->hostThere = true;
            self->hostedMaybeChanged();
        } else if (member && std::strcmp(member, "StatusNotifierHostUnregistered") == 0) {
            self->askForHost();
        }
        return 0;
    }

    // Hosts draw the icon named by IconName in their bar's colours when they fetch it and keep that
    // picture; Plasma's tray redraws it after a colour-scheme switch only when told there is a new icon.
    static int schemeChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        // Only KDE's signal needs a look at its arguments, as its match lets other kinds of
        // settings change through. One that cannot be read is ignored, like one about something
        // other than the palette.
        if (std::strcmp(sd_bus_message_get_member(m), "notifyChange") == 0) {
            int type = -1, argument = 0;
            if (sd_bus_message_read(m, "ii", &type, &argument) < 0 || type != kdePaletteChanged) return 0;
        }
        self->emitSignal(itemPath, itemInterface, "NewIcon");
        return 0;
    }

    // A bus that refuses a match keeps the connection; only the scheme changes go unheard.
    static int matchRefused(sd_bus_message*, void*, sd_bus_error*) { return 0; }

    // At start the answer is awaited, so that the caller knows at once whether a host shows the item.
    void registerNow() {
        sdbus::Error error;
        sdbus::Message reply;
        if (sd_bus_call_method(bus.get(), watcherService, watcherPath, watcherInterface,
                               "RegisterStatusNotifierItem", &error, sdbus::Into(reply), "s",
                               service.c_str()) < 0) {
            // The call fails both when there is no watcher and when one refuses or stays silent,
            // so the bus is asked which it was. The item stays unregistered either way.
            watcherThere = watcherNow();
            return;
        }
        registered = watcherThere = true;
        sdbus::Error hostError;
        int there = 0;
        if (sd_bus_get_property_trivial(bus.get(), watcherService, watcherPath, watcherInterface,
                                        "IsStatusNotifierHostRegistered", &hostError, 'b', &there) >= 0)
            hostThere = there;
        // Settled directly, without a call to the handler: hostedChanged reports changes from here
        // on, and the starting state is read through hosted().
        lastHosted = hosted();
    }

    // Asks the bus itself rather than the watcher, so a watcher that is running but does not
    // answer still counts as there. It blocks for the answer, gives false when the question fails,
    // and leaves watcherThere untouched.
    bool watcherNow() const {
        if (!bus) return false;
        sdbus::Error error;
        sdbus::Message reply;
        int has = 0;
        if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, sdbus::Into(reply), "s",
                               watcherService) < 0)
            return false;
        return sd_bus_message_read(reply.get(), "b", &has) >= 0 && has != 0;
    }

    static const sd_bus_vtable* itemTable() {
        // Static because sd-bus keeps using the table after it has been registered. The offset 0
        // in each property row means the getter receives the State pointer unchanged.
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Category", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("Id", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("Title", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("Status", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, 0),
            SD_BUS_PROPERTY("IconThemePath", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, 0),
            SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, 0),
            SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, 0),
            SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, 0),
            SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0, 0),
            SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("IconAccessibleDesc", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("AttentionAccessibleDesc", "s", itemProperty, 0, 0),
            SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, 0),
            SD_BUS_METHOD("Activate", "ii", "", itemClick, 0),
            SD_BUS_METHOD("ContextMenu", "ii", "", itemClick, 0),
            SD_BUS_METHOD("SecondaryActivate", "ii", "", itemIgnored, 0),
            SD_BUS_METHOD("Scroll", "is", "", itemIgnored, 0),
            SD_BUS_METHOD("ProvideXdgActivationToken", "s", "", itemActivationToken, 0),
            SD_BUS_SIGNAL("NewTitle", "", 0),
            SD_BUS_SIGNAL("NewIcon", "", 0),
            SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
            SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
            SD_BUS_SIGNAL("NewToolTip", "", 0),
            SD_BUS_SIGNAL("NewStatus", "s", 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    static const sd_bus_vtable* menuTable() {
        // Static for the same reason as the item's table. The signatures are the full ones of the
        // interface, though several handlers read only the leading arguments.
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Version", "u", menuProperty, 0, 0),
            SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, 0),
            SD_BUS_PROPERTY("Status", "s", menuProperty, 0, 0),
            SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, 0),
            SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, 0),
            SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, 0),
            SD_BUS_METHOD("GetProperty", "is", "v", getProperty, 0),
            SD_BUS_METHOD("Event", "isvu", "", menuEvent, 0),
            SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menuEventGroup, 0),
            SD_BUS_METHOD("AboutToShow", "i", "b", menuAboutToShow, 0),
            SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menuAboutToShowGroup, 0),
            SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
            SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
            SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    // Connects, exports the item and its menu under a name of their own and offers them to a watcher.
    void start(const std::string& address) {
        bus = sdbus::open(address, sdbus::Which::user, callTimeoutUs);
        // Without a connection the item remains usable but idle: the setters store their values,
        // nothing is emitted and hosted() stays false.
        if (!bus) return;
        sd_bus* b = bus.get();
        sd_bus_slot* slot = nullptr;
        // Exported before the registration, so that a host can query the item as soon as it hears
        // of it. Failure here gives up the connection, whereas an item without its menu object is
        // still offered. The slot variable is reused below, each value being taken over only when
        // its call succeeded.
        if (sd_bus_add_object_vtable(b, &slot, itemPath, itemInterface, itemTable(), this) < 0) {
            bus.reset();
            return;
        }
        itemSlot.reset(slot);
        if (sd_bus_add_object_vtable(b, &slot, menuPath, menuInterface, menuTable(), this) >= 0)
            menuSlot.reset(slot);
        // The name hosts expect; the connection's own name serves when it is taken.
        const std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        // For process 4242 the wanted name is org.kde.StatusNotifierItem-4242-1. The last number
        // is fixed, so a second item in the same process, with a connection of its own, finds the
        // name taken and is registered under its connection's unique name.
        const char* unique = nullptr;
        if (sd_bus_request_name(b, wanted.c_str(), 0) >= 0)
            service = wanted;
        else if (sd_bus_get_unique_name(b, &unique) >= 0)
            service = unique;
        // In place before the registration, so that a watcher that starts or goes during it is
        // noticed once the loop dispatches the queued signal.
        if (sd_bus_add_match(b, &slot, watcherOwnerMatch, watcherOwnerChanged, this) >= 0)
            ownerSlot.reset(slot);
        if (sd_bus_add_match(b, &slot, hostMatch, watcherSignal, this) >= 0) hostSlot.reset(slot);
        // Not awaited: the icon is shown whether or not the bus takes them.
        if (sd_bus_add_match_async(b, &slot, paletteMatch, schemeChanged, matchRefused, this) >= 0)
            paletteSlot.reset(slot);
        if (sd_bus_add_match_async(b, &slot, colourSchemeMatch, schemeChanged, matchRefused, this) >= 0)
            schemeSlot.reset(slot);
        // Blocks until the watcher answers or callTimeoutUs has passed. It comes after the
        // exports, the name and the matches because it sends service and invites hosts to look at
        // the item.
        registerNow();
        // Made last, after the blocking calls: the dispatcher starts with a run from the loop,
        // which picks up what arrived while they were waiting.
        dispatch = std::make_unique<sdbus::LoopDispatch>(loop, b, [this](int) {
            // The session bus went away: no host can show the item any more.
            registered = hostThere = false;
            // The handler is posted rather than called here, which matters because the dispatcher
            // must not be destroyed from inside this callback and the application may react by
            // dropping the item.
            hostedMaybeChanged();
        });
    }
};

// May block, as start waits for the bus and the watcher. It reports no failure by itself; hosted()
// and watcherRunning() tell afterwards how it went.
StatusNotifierItem::StatusNotifierItem(EventLoop& loop, const std::string& address, std::string id,
                                       std::string title, Handlers handlers)
    : state_(std::make_unique<State>(loop)) {
    state_->handlers = std::move(handlers);
    state_->id = sanitizeUtf8(id);
    state_->title = sanitizeUtf8(title);
    state_->start(address);
}

StatusNotifierItem::~StatusNotifierItem() {
    // The dispatcher goes first: nothing may reach the state while it is taken down.
    state_->dispatch.reset();
}

bool StatusNotifierItem::hosted() const { return state_->hosted(); }

// Empty when there was no connection or no name could be had.
std::string StatusNotifierItem::service() const { return state_->service; }

// The state as last learned from the registration or the watcher's signals, without asking;
// watcherRunningNow asks the bus and waits for it.
bool StatusNotifierItem::watcherRunning() const { return state_->watcherThere; }

bool StatusNotifierItem::watcherRunningNow() const { return state_->watcherNow(); }

void StatusNotifierItem::setIconName(const std::string& name, const std::string& themePath) {
    const std::string clean = sanitizeUtf8(name), path = sanitizeUtf8(themePath);
    // Setting the same name and folder again emits nothing, which spares hosts a needless fetch.
    if (clean == state_->iconName && path == state_->themePath) return;
    state_->iconName = clean;
    state_->themePath = path;
    state_->emitSignal(itemPath, itemInterface, "NewIcon");
}

void StatusNotifierItem::setIcon(std::vector<TrayPixmap> pixmaps, const std::string& toolTip) {
    // Pixmaps are not compared with the old ones, so NewIcon goes out on each call; the tooltip is
    // compared and announced only when its text changed.
    state_->pixmaps = std::move(pixmaps);
    const std::string tip = sanitizeUtf8(toolTip);
    const bool newTip = tip != state_->toolTip;
    state_->toolTip = tip;
    state_->emitSignal(itemPath, itemInterface, "NewIcon");
    if (newTip) state_->emitSignal(itemPath, itemInterface, "NewToolTip");
}

void StatusNotifierItem::setNeedsAttention(bool needsAttention) {
    if (needsAttention == state_->needsAttention) return;
    state_->needsAttention = needsAttention;
    // This signal carries the new status itself, so the field has to be set before status() is
    // read here.
    if (state_->bus)
        sd_bus_emit_signal(state_->bus.get(), itemPath, itemInterface, "NewStatus", "s", state_->status());
}

void StatusNotifierItem::setMenu(std::vector<TrayMenuEntry> entries) {
    // Replaces the whole tree, which ends the life of pointers that entry() gave out. The root
    // keeps its id 0.
    state_->menu.children = std::move(entries);
    ++state_->revision;
    // The 0 names the root as the part that changed, so hosts fetch the whole layout. The revision
    // starts at 1, so the first menu set is announced as 2.
    if (state_->bus)
        sd_bus_emit_signal(state_->bus.get(), menuPath, menuInterface, "LayoutUpdated", "ui",
                           state_->revision, 0);
}

}  // namespace roomtrace
