// A pointer device for a Wayland compositor with no input devices of its own (sway on its headless
// backend), made through wlroots' virtual pointer protocol. It reads commands on standard input, one a
// line, and answers each with "ok" once the compositor has taken it (or "failed"):
//   move X Y W H     puts the pointer at X, Y of a W x H layout
//   press BUTTON     presses a button (272 left, 273 right, as in linux/input-event-codes.h)
//   release BUTTON   releases it
// The device lives as long as the program, so clients keep the pointer they bound for it.
#include <time.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "virtual-pointer-client.h"

namespace {

wl_seat* seat = nullptr;
zwlr_virtual_pointer_manager_v1* manager = nullptr;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener = {global, globalRemove};

uint32_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint32_t(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::cerr << "wayland-pointer: no Wayland display" << std::endl;
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!manager) {
        std::cerr << "wayland-pointer: the compositor has no virtual pointers" << std::endl;
        return 1;
    }
    zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    wl_display_roundtrip(display);
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        uint32_t a = 0, b = 0, w = 0, h = 0;
        if (command == "move" && words >> a >> b >> w >> h) {
            zwlr_virtual_pointer_v1_motion_absolute(pointer, nowMs(), a, b, w, h);
        } else if ((command == "press" || command == "release") && words >> a) {
            zwlr_virtual_pointer_v1_button(pointer, nowMs(), a, command == "press" ? 1 : 0);
        } else {
            std::cout << "failed" << std::endl;
            continue;
        }
        zwlr_virtual_pointer_v1_frame(pointer);
        std::cout << (wl_display_roundtrip(display) >= 0 ? "ok" : "failed") << std::endl;
    }
    zwlr_virtual_pointer_v1_destroy(pointer);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
