// The hotkey facility on X11: key grabs on the root window from a connection of our own.
// A grab is exact about modifiers, so each combination is also grabbed with Caps Lock and
// Num Lock on; otherwise the keys would do nothing while either lock is on.
// The connection is opened through Xlib for its XKB calls (the keymap's server actions,
// detectable auto-repeat); the grabs and events go through its XCB side.

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "hotkeys/hotkey_manager.hpp"

namespace parlowind::hotkeys {
namespace {

constexpr xcb_keysym_t kKeysymF9 = 0xffc6, kKeysymF10 = 0xffc7, kKeysymF11 = 0xffc8, kKeysymNumLock = 0xff7f;

const char* key_name(FunctionKey key) {
    switch (key) {
        case FunctionKey::F9: return "Ctrl+Alt+F9";
        case FunctionKey::F10: return "Ctrl+Alt+F10";
        case FunctionKey::F11: return "Ctrl+Alt+F11";
    }
    return "?";
}

xcb_keysym_t keysym_of(FunctionKey key) {
    switch (key) {
        case FunctionKey::F9: return kKeysymF9;
        case FunctionKey::F10: return kKeysymF10;
        case FunctionKey::F11: return kKeysymF11;
    }
    return 0;
}

// A lost X server must not end the program from this connection: the window's own
// connection notices the loss and the program stops the orderly way.
void keep_running_on_io_error(Display*, void*) {}

// The X server acts on some key combinations itself (switching to a text console, ending the
// server) and never passes them on, grab or no grab. Whether Ctrl+Alt+`keycode` is one of them:
// the action the keymap binds at the level Ctrl+Alt selects, with its keysym's name.
std::optional<std::string> server_action(Display* dpy, xcb_keycode_t keycode) {
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd);
    if (xkb == nullptr) return std::nullopt;
    std::optional<std::string> found;
    if (keycode >= xkb->min_key_code && keycode <= xkb->max_key_code && XkbKeyNumGroups(xkb, keycode) > 0) {
        const int group = 0;
        XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
        const unsigned wanted = (ControlMask | Mod1Mask) & type->mods.mask;
        int level = 0;
        for (int i = 0; i < type->map_count; ++i) {
            if (type->map[i].active && type->map[i].mods.mask == wanted) level = type->map[i].level;
        }
        XkbAction* action = XkbKeyActionEntry(xkb, keycode, level, group);
        if (action != nullptr && (action->type == XkbSA_SwitchScreen || action->type == XkbSA_Terminate ||
                                  action->type == XkbSA_XFree86Private)) {
            const char* name = XKeysymToString(XkbKeySymEntry(xkb, keycode, level, group));
            found = name != nullptr ? name : "a server action";
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return found;
}

class X11HotkeyManager final : public HotkeyManager {
public:
    X11HotkeyManager(Display* dpy, xcb_window_t root) : dpy_(dpy), c_(XGetXCBConnection(dpy)), root_(root) {
        syms_ = xcb_key_symbols_alloc(c_);
        numlock_mask_ = find_numlock_mask();
        // A held key then repeats as presses alone, without a release between them.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    }

    ~X11HotkeyManager() override {
        for (const auto& [keycode, grab] : grabs_) {
            for (uint16_t mods : grab.variants) xcb_ungrab_key(c_, keycode, root_, mods);
        }
        xcb_flush(c_);
        if (syms_ != nullptr) xcb_key_symbols_free(syms_);
        XCloseDisplay(dpy_);
    }

    Registration register_ctrl_alt(FunctionKey key) override {
        Registration reg;
        reg.id = next_id_++;
        xcb_keycode_t keycode = keycode_of(keysym_of(key));
        if (keycode == 0) {
            reg.error = fmt::format("{}: the keyboard map has no such key", key_name(key));
            return reg;
        }
        if (auto action = server_action(dpy_, keycode)) {
            reg.error = fmt::format(
                "{}: the key is taken by the X server ({}) and never reaches a program; "
                "free it with setxkbmap -option srvrkeys:none",
                key_name(key), *action);
            return reg;
        }
        const uint16_t base = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
        std::vector<uint16_t> variants{base, static_cast<uint16_t>(base | XCB_MOD_MASK_LOCK)};
        if (numlock_mask_ != 0) {
            variants.push_back(static_cast<uint16_t>(base | numlock_mask_));
            variants.push_back(static_cast<uint16_t>(base | numlock_mask_ | XCB_MOD_MASK_LOCK));
        }
        std::vector<uint16_t> done;
        for (uint16_t mods : variants) {
            auto cookie = xcb_grab_key_checked(c_, 1, root_, mods, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* err = xcb_request_check(c_, cookie)) {
                int code = err->error_code;
                std::free(err);
                for (uint16_t m : done) xcb_ungrab_key(c_, keycode, root_, m);
                xcb_flush(c_);
                reg.error = code == XCB_ACCESS
                                ? fmt::format("{}: the combination is held by another program (BadAccess)", key_name(key))
                                : fmt::format("{}: the X server refused the key grab (error {})", key_name(key), code);
                return reg;
            }
            done.push_back(mods);
        }
        grabs_[keycode] = Grab{reg.id, std::move(done)};
        return reg;
    }

    // A held key repeats: only its first press counts, until it is released. Without detectable
    // auto-repeat the server puts a release before each repeated press, with the press's time.
    std::vector<HotkeyEvent> take_events() override {
        std::vector<HotkeyEvent> events;
        std::optional<xcb_key_release_event_t> release;  // held back until the next event shows what it is
        auto flush_release = [&] {
            if (!release) return;
            held_.erase(release->detail);
            events.push_back({grabs_[release->detail].id, false});
            release.reset();
        };
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
            uint8_t type = ev->response_type & 0x7f;
            auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
            bool ours = (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) && grabs_.count(key->detail) != 0;
            if (ours && type == XCB_KEY_PRESS && release && release->detail == key->detail &&
                release->time == key->time) {
                release.reset();  // a repeat: the key never went up
            } else if (ours) {
                flush_release();
                if (type == XCB_KEY_RELEASE) release = *key;
                else if (held_.insert(key->detail).second) events.push_back({grabs_[key->detail].id, true});
            }
            std::free(ev);
        }
        flush_release();
        return events;
    }

private:
    struct Grab {
        uint32_t id = 0;
        std::vector<uint16_t> variants;
    };

    xcb_keycode_t keycode_of(xcb_keysym_t sym) {
        if (syms_ == nullptr) return 0;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, sym);
        if (codes == nullptr) return 0;
        xcb_keycode_t first = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
        std::free(codes);
        return first;
    }

    uint16_t find_numlock_mask() {
        xcb_keycode_t numlock = keycode_of(kKeysymNumLock);
        if (numlock == 0) return 0;
        auto* reply = xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
        if (reply == nullptr) return 0;
        uint16_t mask = 0;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        int per = reply->keycodes_per_modifier;
        for (int mod = 0; mod < 8 && mask == 0; ++mod) {
            for (int k = 0; k < per; ++k) {
                if (codes[mod * per + k] == numlock) {
                    mask = static_cast<uint16_t>(1u << mod);
                    break;
                }
            }
        }
        std::free(reply);
        return mask;
    }

    Display* dpy_;
    xcb_connection_t* c_;
    xcb_window_t root_;
    std::set<xcb_keycode_t> held_;  // our keys that are down
    xcb_key_symbols_t* syms_ = nullptr;
    uint16_t numlock_mask_ = 0;
    uint32_t next_id_ = 1;
    std::map<xcb_keycode_t, Grab> grabs_;
};

}  // namespace

Result<std::unique_ptr<HotkeyManager>> create_hotkey_manager() {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        const char* display = std::getenv("DISPLAY");
        return make_error(
            fmt::format("cannot connect to the X server {}", display != nullptr ? display : "(DISPLAY not set)"));
    }
    XSetIOErrorExitHandler(dpy, keep_running_on_io_error, nullptr);
    XSetEventQueueOwner(dpy, XCBOwnsEventQueue);
    xcb_connection_t* c = XGetXCBConnection(dpy);
    int screen_number = DefaultScreen(dpy);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        XCloseDisplay(dpy);
        return make_error("the X server has no such screen");
    }
    return std::unique_ptr<HotkeyManager>(std::make_unique<X11HotkeyManager>(dpy, it.data->root));
}

}  // namespace parlowind::hotkeys
