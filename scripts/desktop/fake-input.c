/* A pointer and keyboard for KWin on its virtual backend, which has no input devices of its own and takes
 * input from clients only through its fake-input protocol. scripts/desktop/kde.sh builds it with
 * wayland-scanner. It reads commands on standard input, one a line, and answers each with "ok" once the
 * compositor has taken it (or "failed"):
 *   move X Y         puts the pointer at X, Y of the compositor's layout
 *   press BUTTON     presses a button (272 left, 273 right, as in linux/input-event-codes.h)
 *   release BUTTON   releases it
 *   key CODE         presses and releases a key (an evdev code: 1 is Escape) */
#include <stdio.h>
#include <string.h>
#include <wayland-client.h>

#include "fake-input-client.h"

static struct org_kde_kwin_fake_input* input;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
    (void)data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void) {
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "fake-input: no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!input) {
        fprintf(stderr, "fake-input: the compositor offers no fake input (version 4) to this client\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(input, "desktop-check", "clicks and keys of a desktop check");
    wl_display_roundtrip(display);
    printf("ready\n");
    fflush(stdout);
    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        int a = 0, b = 0;
        if (sscanf(line, "move %d %d", &a, &b) == 2) {
            org_kde_kwin_fake_input_pointer_motion_absolute(input, wl_fixed_from_int(a), wl_fixed_from_int(b));
        } else if (sscanf(line, "press %d", &a) == 1) {
            org_kde_kwin_fake_input_button(input, (uint32_t)a, 1);
        } else if (sscanf(line, "release %d", &a) == 1) {
            org_kde_kwin_fake_input_button(input, (uint32_t)a, 0);
        } else if (sscanf(line, "key %d", &a) == 1) {
            org_kde_kwin_fake_input_keyboard_key(input, (uint32_t)a, 1);
            org_kde_kwin_fake_input_keyboard_key(input, (uint32_t)a, 0);
        } else {
            printf("failed\n");
            fflush(stdout);
            continue;
        }
        printf("%s\n", wl_display_roundtrip(display) >= 0 ? "ok" : "failed");
        fflush(stdout);
    }
    org_kde_kwin_fake_input_destroy(input);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
