// What scripts/desktop-check needs from inside GNOME Shell, on the shell's session-bus connection at
// /org/stagewarden/DesktopCheck: a virtual pointer and keyboard (the headless shell has no input
// devices), the windows with their places and focus, whether the overview is shown (it leaves the one the
// shell opens at start), the tray icons' places, the open tray menu's entries, the top bar's style, and
// screenshots of an area.
const { Clutter, Gio, GLib, Shell } = imports.gi;
const Main = imports.ui.main;

const iface = `
<node>
  <interface name="org.stagewarden.DesktopCheck">
    <method name="Move"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Button"><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
    <method name="Key"><arg type="u" direction="in"/></method>
    <method name="Windows"><arg type="s" direction="out"/></method>
    <method name="TrayIcons"><arg type="s" direction="out"/></method>
    <method name="MenuItems"><arg type="s" direction="out"/></method>
    <method name="PanelStyle"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Env"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="Screenshot">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="i" direction="in"/>
      <arg type="i" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>`;

function now() {
    return GLib.get_monotonic_time();
}

function place(actor) {
    const [x, y] = actor.get_transformed_position();
    const [w, h] = actor.get_transformed_size();
    return { x: Math.round(x), y: Math.round(y), w: Math.round(w), h: Math.round(h) };
}

class Check {
    constructor() {
        const seat = Clutter.get_default_backend().get_default_seat();
        this._pointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
        this._keyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
    }

    Move(x, y) {
        this._pointer.notify_absolute_motion(now(), x, y);
    }

    Button(button, press) {
        this._pointer.notify_button(now(), button,
            press ? Clutter.ButtonState.PRESSED : Clutter.ButtonState.RELEASED);
    }

    Key(keyval) {
        this._keyboard.notify_keyval(now(), keyval, Clutter.KeyState.PRESSED);
        this._keyboard.notify_keyval(now(), keyval, Clutter.KeyState.RELEASED);
    }

    Windows() {
        const focus = global.display.focus_window;
        return JSON.stringify(global.get_window_actors().map(a => {
            const w = a.meta_window;
            const r = w.get_frame_rect();
            return {
                title: w.get_title(), x: r.x, y: r.y, w: r.width, h: r.height,
                shown: a.visible && !w.minimized, focus: w === focus,
                x11: w.get_client_type() === 1,
            };
        }).concat([{ title: '(keyboard focus)', focus: focus ? focus.get_title() : 'none',
            overview: Main.overview.visible }]));
    }

    TrayIcons() {
        const icons = [];
        for (const [role, button] of Object.entries(Main.panel.statusArea)) {
            if (!role.toLowerCase().includes('appindicator') && !role.includes('StatusNotifier')) continue;
            if (!button || !button.visible) continue;
            icons.push(Object.assign({ role }, place(button)));
        }
        return JSON.stringify(icons);
    }

    MenuItems() {
        const items = [];
        for (const [role, button] of Object.entries(Main.panel.statusArea)) {
            if (!button || !button.menu || !button.menu.isOpen) continue;
            for (const item of button.menu._getMenuItems()) {
                const label = item.label ? item.label.text : '';
                if (item.actor && item.actor.visible) items.push(Object.assign({ role, label }, place(item.actor)));
            }
        }
        return JSON.stringify(items);
    }

    // A bar of another colour, as a light theme has: the top bar's style and its buttons'.
    PanelStyle(bar, buttons) {
        Main.panel.set_style(bar || null);
        for (const button of Object.values(Main.panel.statusArea))
            if (button && button.set_style) button.set_style(buttons || null);
    }

    Env(name) {
        return GLib.getenv(name) || '';
    }

    Screenshot(x, y, w, h, path) {
        const file = Gio.File.new_for_path(path);
        const stream = file.replace(null, false, Gio.FileCreateFlags.NONE, null);
        new Shell.Screenshot().screenshot_area(x, y, w, h, stream, (o, res) => {
            try {
                o.screenshot_area_finish(res);
            } catch (e) {
                logError(e, 'desktop-check screenshot');
            }
            stream.close(null);
        });
    }
}

class Extension {
    enable() {
        this._check = new Check();
        this._dbus = Gio.DBusExportedObject.wrapJSObject(iface, this._check);
        this._dbus.export(Gio.DBus.session, '/org/stagewarden/DesktopCheck');
        // The shell opens its overview when the session starts; while it is shown the shell holds the
        // pointer and keyboard, and mutter gives no window the keyboard (it drops _NET_ACTIVE_WINDOW). A
        // user sets to work on the desktop, so the check leaves the overview first.
        const leave = () => Main.overview.hide();
        if (Main.layoutManager._startingUp)
            this._startup = Main.layoutManager.connect('startup-complete', leave);
        else
            leave();
    }

    disable() {
        if (this._startup)
            Main.layoutManager.disconnect(this._startup);
        this._startup = null;
        this._dbus.unexport();
        this._dbus = null;
        this._check = null;
    }
}

function init() {
    return new Extension();
}
