// The X11 capture thread: MIT-SHM (or plain GetImage) for the pixels, Composite for a
// window's own pixels, Damage to learn of changes, XFixes for the cursor, RandR to notice a
// monitor going away. Every request's error comes back to us through xcb; nothing here can
// end the process.
#include "media/capture_x11.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include "common/thread_name.hpp"
#include "media/x11_common.hpp"

namespace parlowind::media::x11 {

using Clock = std::chrono::steady_clock;

namespace {

bool extension_present(xcb_connection_t* c, xcb_extension_t* ext) {
    const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
    return r != nullptr && r->present;
}

Result<void> checked(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    Reply<xcb_generic_error_t> err(xcb_request_check(c, cookie));
    if (err) return make_error(error_text(err.get()));
    return ok_result();
}

// A shared-memory segment attached to the X server.
struct ShmSegment {
    xcb_shm_seg_t seg = 0;
    uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The segments frames are grabbed into. A frame may keep the segment it was grabbed into, so
// the server writes straight into memory the frame then owns; the segment comes back here
// when the last holder lets go, on whichever thread that is, and the next grabs use other
// segments meanwhile. Only the capture thread talks to the server about segments; one that
// comes back after the capture has ended is only unmapped (the server let go of it when our
// connection closed).
class ShmPool : public std::enable_shared_from_this<ShmPool> {
public:
    explicit ShmPool(xcb_connection_t* c) : c_(c) {}

    // An idle segment of at least `size` bytes, or a new one; none when the server refuses
    // ours. Capture thread only.
    std::optional<ShmSegment> take(std::size_t size) {
        std::vector<ShmSegment> unfit;
        std::optional<ShmSegment> found;
        {
            std::lock_guard lock(mutex_);
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (it->size < size) {  // from before the frame grew
                    unfit.push_back(*it);
                    it = idle_.erase(it);
                } else if (!found) {
                    found = *it;
                    it = idle_.erase(it);
                } else {
                    ++it;
                }
            }
            while (idle_.size() > kIdleSegments) {
                unfit.push_back(idle_.back());
                idle_.pop_back();
            }
        }
        for (const ShmSegment& s : unfit) detach(s);
        if (found) return found;
        return create(size);
    }

    // A segment the grab did not hand out. Capture thread only.
    void put_back(const ShmSegment& s) {
        std::lock_guard lock(mutex_);
        idle_.push_back(s);
    }

    // Keeps the segment out of further grabs until the returned holder and its copies are gone.
    std::shared_ptr<const void> lend(const ShmSegment& s) {
        auto self = shared_from_this();
        return std::shared_ptr<const uint8_t>(s.data, [self, s](const uint8_t*) { self->came_back(s); });
    }

    // At the capture's end (connection still open): the idle segments go now, the lent ones
    // when they come back.
    void close() {
        std::vector<ShmSegment> idle;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            idle.swap(idle_);
        }
        for (const ShmSegment& s : idle) detach(s);
    }

private:
    static constexpr std::size_t kIdleSegments = 4;

    std::optional<ShmSegment> create(std::size_t size) {
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return std::nullopt;
        void* p = shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return std::nullopt;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(c_);
        const bool attached = checked(c_, xcb_shm_attach_checked(c_, seg, uint32_t(id), 0)).ok();
        // Marked for removal now: it goes away with the last of us and the server.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(p);
            return std::nullopt;
        }
        return ShmSegment{seg, static_cast<uint8_t*>(p), size};
    }

    void detach(const ShmSegment& s) {
        if (xcb_connection_has_error(c_) == 0) xcb_shm_detach(c_, s.seg);
        shmdt(s.data);
    }

    void came_back(const ShmSegment& s) {
        std::unique_lock lock(mutex_);
        if (!closed_) {
            idle_.push_back(s);
            return;
        }
        lock.unlock();
        shmdt(s.data);
    }

    xcb_connection_t* const c_;
    std::mutex mutex_;
    std::vector<ShmSegment> idle_;
    bool closed_ = false;
};

// Where a visual keeps its channels in a 32-bit pixel: each shift brings the channel's top
// 8 bits down to the lowest byte. Frames leave here as 8-bit BGRA whatever the screen's
// depth, so pixels of any other layout (10 bits a channel) are converted on the way.
struct PixelLayout {
    uint8_t r = 16, g = 8, b = 0;
    bool is_bgra() const { return r == 16 && g == 8 && b == 0; }
};

// The layout for pixels of `depth` in `visual`; none when they are not 32-bit true colour
// with at least 8 bits a channel.
std::optional<PixelLayout> pixel_layout(xcb_connection_t* c, const xcb_screen_t* screen, uint8_t depth,
                                        xcb_visualid_t visual) {
    bool bpp32 = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); f.rem > 0; xcb_format_next(&f))
        if (f.data->depth == depth) bpp32 = f.data->bits_per_pixel == 32;
    if (!bpp32) return std::nullopt;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
        if (d.data->depth != depth) continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            const xcb_visualtype_t* vt = v.data;
            if (vt->visual_id != visual) continue;
            if (vt->_class != XCB_VISUAL_CLASS_TRUE_COLOR && vt->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
                return std::nullopt;
            // The shift of the top 8 bits of a contiguous mask of at least 8 bits.
            auto shift = [](uint32_t mask) -> std::optional<uint8_t> {
                if (mask == 0) return std::nullopt;
                const int top = 31 - __builtin_clz(mask), bottom = __builtin_ctz(mask);
                if (top - bottom < 7 || (mask >> bottom) != (uint32_t(-1) >> (31 - (top - bottom))))
                    return std::nullopt;
                return uint8_t(top - 7);
            };
            const auto r = shift(vt->red_mask), g = shift(vt->green_mask), b = shift(vt->blue_mask);
            if (!r || !g || !b) return std::nullopt;
            return PixelLayout{*r, *g, *b};
        }
    }
    return std::nullopt;
}

// In place, to 8-bit BGRA with alpha 255.
void to_bgra(uint8_t* data, std::size_t pixels, PixelLayout layout) {
    for (std::size_t i = 0; i < pixels; ++i) {
        uint32_t p;
        std::memcpy(&p, data + i * 4, 4);
        p = ((p >> layout.b) & 0xFF) | ((p >> layout.g) & 0xFF) << 8 | ((p >> layout.r) & 0xFF) << 16 | 0xFF000000u;
        std::memcpy(data + i * 4, &p, 4);
    }
}

struct CursorImage {
    uint32_t serial = 0;
    int32_t x = 0, y = 0;  // hot spot in root coordinates
    uint16_t xhot = 0, yhot = 0;
    uint16_t width = 0, height = 0;
    std::vector<uint32_t> argb;  // premultiplied
    bool valid = false;
};

// Premultiplied ARGB over opaque BGRA.
void draw_cursor(uint8_t* frame, uint32_t fw, uint32_t fh, std::size_t stride, const CursorImage& cur, int32_t left,
                 int32_t top) {
    for (int32_t cy = 0; cy < cur.height; ++cy) {
        const int32_t y = top + cy;
        if (y < 0 || y >= int32_t(fh)) continue;
        for (int32_t cx = 0; cx < cur.width; ++cx) {
            const int32_t x = left + cx;
            if (x < 0 || x >= int32_t(fw)) continue;
            const uint32_t p = cur.argb[std::size_t(cy) * cur.width + cx];
            const uint32_t a = p >> 24;
            if (a == 0) continue;
            uint8_t* d = frame + std::size_t(y) * stride + std::size_t(x) * 4;
            const uint32_t inv = 255 - a;
            d[0] = uint8_t(std::min<uint32_t>(255, (p & 0xFF) + (d[0] * inv + 127) / 255));
            d[1] = uint8_t(std::min<uint32_t>(255, ((p >> 8) & 0xFF) + (d[1] * inv + 127) / 255));
            d[2] = uint8_t(std::min<uint32_t>(255, ((p >> 16) & 0xFF) + (d[2] * inv + 127) / 255));
        }
    }
}

}  // namespace

struct Capture::Impl {
    Connection conn;
    Target target;
    uint32_t fps = 30;
    FrameCallback on_frame;
    xcb_window_t drawable_window = 0;  // root for monitors
    xcb_visualid_t visual = 0;          // of the window, or the root's
    PixelLayout layout;
    xcb_damage_damage_t damage = 0;
    uint8_t damage_event = 0;
    uint8_t xfixes_event = 0;
    bool cursor_shape_changed = false;
    std::optional<unsigned int> pointer_query;  // sequence of a position query under way
    uint8_t randr_event = 0;
    bool randr = false;
    std::atomic<bool> use_shm{false};
    std::shared_ptr<ShmPool> shm;
    std::vector<uint8_t> plain;  // pixels when MIT-SHM is unavailable
    // Window capture state.
    xcb_pixmap_t pixmap = 0;
    uint32_t pix_w = 0, pix_h = 0;
    int32_t border = 0;
    bool unmapped = false;
    bool closed = false;
    CursorImage cursor;
    int32_t last_cursor_x = INT32_MIN, last_cursor_y = INT32_MIN;
    uint32_t last_cursor_serial = 0;

    xcb_connection_t* c() const { return conn.get(); }

    ~Impl() {
        if (pixmap != 0 && xcb_connection_has_error(c()) == 0) xcb_free_pixmap(c(), pixmap);
        if (shm) shm->close();
    }

    Result<void> setup(bool /*border_required*/) {
        xcb_connection_t* cc = c();
        const xcb_window_t root = conn.screen->root;
        for (xcb_extension_t* ext : {&xcb_damage_id, &xcb_xfixes_id})
            if (!extension_present(cc, ext)) return make_error("X-сервер не поддерживает DAMAGE и XFIXES");
        Reply<xcb_damage_query_version_reply_t> dv(
            xcb_damage_query_version_reply(cc, xcb_damage_query_version(cc, 1, 1), nullptr));
        Reply<xcb_xfixes_query_version_reply_t> xv(
            xcb_xfixes_query_version_reply(cc, xcb_xfixes_query_version(cc, 4, 0), nullptr));
        if (!dv || !xv) return make_error("X-сервер не поддерживает DAMAGE и XFIXES");
        damage_event = xcb_get_extension_data(cc, &xcb_damage_id)->first_event;
        xfixes_event = xcb_get_extension_data(cc, &xcb_xfixes_id)->first_event;

        if (extension_present(cc, &xcb_shm_id)) {
            Reply<xcb_shm_query_version_reply_t> sv(xcb_shm_query_version_reply(cc, xcb_shm_query_version(cc), nullptr));
            use_shm = sv != nullptr;
            shm = std::make_shared<ShmPool>(cc);
        }

        if (target.is_window) {
            if (!extension_present(cc, &xcb_composite_id)) return make_error("X-сервер не поддерживает Composite");
            Reply<xcb_composite_query_version_reply_t> cv(
                xcb_composite_query_version_reply(cc, xcb_composite_query_version(cc, 0, 4), nullptr));
            if (!cv || (cv->major_version == 0 && cv->minor_version < 2))
                return make_error("X-сервер не поддерживает Composite 0.2");
            drawable_window = target.id;
            Reply<xcb_generic_error_t> err;
            xcb_generic_error_t* e = nullptr;
            Reply<xcb_get_window_attributes_reply_t> attr(
                xcb_get_window_attributes_reply(cc, xcb_get_window_attributes(cc, drawable_window), &e));
            err.reset(e);
            if (!attr) return make_error("окно закрыто или недоступно");
            // Minimised or on another desktop: start paused, the map event resumes it.
            unmapped = attr->map_state == XCB_MAP_STATE_UNMAPPED;
            visual = attr->visual;
            Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(cc, xcb_get_geometry(cc, drawable_window), nullptr));
            if (!geo) return make_error("окно закрыто или недоступно");
            const auto l = pixel_layout(cc, conn.screen, geo->depth, visual);
            if (!l) return make_error(fmt::format("неподдерживаемая глубина цвета окна: {}", unsigned(geo->depth)));
            layout = *l;
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            if (auto r = checked(cc, xcb_change_window_attributes_checked(cc, drawable_window, XCB_CW_EVENT_MASK, &mask));
                !r)
                return make_error("окно закрыто или недоступно");
            if (auto r = checked(cc, xcb_composite_redirect_window_checked(cc, drawable_window,
                                                                           XCB_COMPOSITE_REDIRECT_AUTOMATIC));
                !r)
                return make_error(fmt::format("не удалось перенаправить окно: {}", r.error()));
        } else {
            drawable_window = root;
            visual = conn.screen->root_visual;
            const auto l = pixel_layout(cc, conn.screen, conn.screen->root_depth, visual);
            if (!l)
                return make_error(fmt::format("неподдерживаемая глубина цвета экрана: {}", unsigned(conn.screen->root_depth)));
            layout = *l;
            auto mons = query_monitors(cc, conn.screen);
            auto it = std::find_if(mons.begin(), mons.end(), [&](const Target& m) { return m.id == target.id; });
            if (it == mons.end()) return make_error("монитор не найден");
            target.x = it->x;
            target.y = it->y;
            target.width = it->width;
            target.height = it->height;
        }

        if (extension_present(cc, &xcb_randr_id)) {
            randr = true;
            randr_event = xcb_get_extension_data(cc, &xcb_randr_id)->first_event;
            Reply<xcb_randr_query_version_reply_t> rv(
                xcb_randr_query_version_reply(cc, xcb_randr_query_version(cc, 1, 5), nullptr));
            xcb_randr_select_input(cc, root,
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }

        damage = xcb_generate_id(cc);
        if (auto r = checked(cc, xcb_damage_create_checked(cc, damage, drawable_window,
                                                           XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
            !r)
            return make_error(fmt::format("не удалось следить за изменениями: {}", r.error()));
        xcb_xfixes_select_cursor_input(cc, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        xcb_flush(cc);
        return ok_result();
    }

    // Handles one event; an Exit when the capture must end.
    std::optional<Exit> handle_event(const xcb_generic_event_t* ev, bool& dirty) {
        const uint8_t type = ev->response_type & 0x7F;
        if (type == 0) {
            const auto* err = reinterpret_cast<const xcb_generic_error_t*>(ev);
            // A window that vanished under us makes its requests fail: that is a close.
            if (target.is_window && !window_exists()) return Exit{};
            return Exit{Exit::Kind::Failed, error_text(err)};
        }
        if (type == damage_event + XCB_DAMAGE_NOTIFY) {
            dirty = true;
        } else if (type == xfixes_event + XCB_XFIXES_CURSOR_NOTIFY) {
            cursor_shape_changed = true;
        } else if (type == XCB_DESTROY_NOTIFY) {
            if (reinterpret_cast<const xcb_destroy_notify_event_t*>(ev)->window == drawable_window) return Exit{};
        } else if (type == XCB_UNMAP_NOTIFY) {
            if (reinterpret_cast<const xcb_unmap_notify_event_t*>(ev)->window == drawable_window) drop_pixmap(true);
        } else if (type == XCB_MAP_NOTIFY) {
            if (reinterpret_cast<const xcb_map_notify_event_t*>(ev)->window == drawable_window) {
                unmapped = false;
                dirty = true;
            }
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            const auto* ce = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
            if (ce->window == drawable_window && (ce->width + 2u * ce->border_width != pix_w ||
                                                 ce->height + 2u * ce->border_width != pix_h)) {
                drop_pixmap(false);
                dirty = true;
            }
        } else if (randr && (type == randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr_event + XCB_RANDR_NOTIFY)) {
            if (!target.is_window && !refresh_monitor(dirty)) return Exit{};  // the monitor is gone
        }
        return std::nullopt;
    }

    // Looks the monitor up again; false when it is gone. A moved or resized monitor makes a
    // new frame.
    bool refresh_monitor(bool& dirty) {
        auto mons = query_monitors(c(), conn.screen);
        auto it = std::find_if(mons.begin(), mons.end(), [&](const Target& m) { return m.id == target.id; });
        if (it == mons.end()) return false;
        if (it->x != target.x || it->y != target.y || it->width != target.width || it->height != target.height) {
            target.x = it->x;
            target.y = it->y;
            target.width = it->width;
            target.height = it->height;
            dirty = true;
        }
        return true;
    }

    bool window_exists() {
        xcb_generic_error_t* e = nullptr;
        Reply<xcb_get_window_attributes_reply_t> attr(
            xcb_get_window_attributes_reply(c(), xcb_get_window_attributes(c(), drawable_window), &e));
        std::free(e);
        return attr != nullptr;
    }

    void drop_pixmap(bool now_unmapped) {
        if (pixmap != 0) xcb_free_pixmap(c(), pixmap);
        pixmap = 0;
        if (now_unmapped) unmapped = true;
    }

    // Reads the cursor; true when it moved or changed shape where it can be seen.
    bool poll_cursor() {
        Reply<xcb_xfixes_get_cursor_image_reply_t> r(
            xcb_xfixes_get_cursor_image_reply(c(), xcb_xfixes_get_cursor_image(c()), nullptr));
        if (!r) return false;
        const bool changed = r->x != last_cursor_x || r->y != last_cursor_y || r->cursor_serial != last_cursor_serial;
        if (!changed) return false;
        const CursorImage old = cursor;
        cursor.valid = true;
        cursor.x = r->x;
        cursor.y = r->y;
        cursor.xhot = r->xhot;
        cursor.yhot = r->yhot;
        cursor.serial = r->cursor_serial;
        cursor.width = r->width;
        cursor.height = r->height;
        const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.get());
        cursor.argb.assign(px, px + std::size_t(r->width) * r->height);
        last_cursor_x = r->x;
        last_cursor_y = r->y;
        last_cursor_serial = r->cursor_serial;
        return visible_in_frame(cursor) || (old.valid && visible_in_frame(old));
    }

    // Asks where the pointer is without waiting for the answer: a still screen costs the
    // capture thread no round trip. pointer_moved() takes the answer when it has come.
    void ask_pointer() {
        if (pointer_query) return;
        pointer_query = xcb_query_pointer(c(), conn.screen->root).sequence;
        xcb_flush(c());
    }

    // True when the answer to ask_pointer() has come and the cursor moved where it can be seen.
    bool pointer_moved() {
        if (!pointer_query) return false;
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c(), *pointer_query, &reply, &error) == 0) return false;
        pointer_query.reset();
        std::free(error);
        Reply<xcb_query_pointer_reply_t> r(static_cast<xcb_query_pointer_reply_t*>(reply));
        if (!r || !cursor.valid || (r->root_x == cursor.x && r->root_y == cursor.y)) return false;
        const CursorImage old = cursor;
        cursor.x = last_cursor_x = r->root_x;
        cursor.y = last_cursor_y = r->root_y;
        return visible_in_frame(cursor) || visible_in_frame(old);
    }

    // Root position of the frame's top-left corner.
    std::pair<int32_t, int32_t> frame_origin() {
        if (!target.is_window) return {target.x, target.y};
        Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
            c(), xcb_translate_coordinates(c(), drawable_window, conn.screen->root, 0, 0), nullptr));
        if (!t) return {0, 0};
        return {t->dst_x - border, t->dst_y - border};
    }

    bool visible_in_frame(const CursorImage& cur) {
        const auto [ox, oy] = frame_origin();
        const uint32_t fw = target.is_window ? pix_w : target.width;
        const uint32_t fh = target.is_window ? pix_h : target.height;
        const int32_t left = cur.x - cur.xhot - ox, top = cur.y - cur.yhot - oy;
        return left < int32_t(fw) && top < int32_t(fh) && left + cur.width > 0 && top + cur.height > 0;
    }

    Result<void> ensure_pixmap() {
        if (pixmap != 0) return ok_result();
        xcb_connection_t* cc = c();
        pixmap = xcb_generate_id(cc);
        if (auto r = checked(cc, xcb_composite_name_window_pixmap_checked(cc, drawable_window, pixmap)); !r) {
            pixmap = 0;
            return r;
        }
        xcb_generic_error_t* e = nullptr;
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(cc, xcb_get_geometry(cc, pixmap), &e));
        Reply<xcb_generic_error_t> err(e);
        if (!geo) return make_error(error_text(err.get()));
        Reply<xcb_get_geometry_reply_t> wgeo(xcb_get_geometry_reply(cc, xcb_get_geometry(cc, drawable_window), nullptr));
        border = wgeo ? wgeo->border_width : 0;
        pix_w = geo->width;
        pix_h = geo->height;
        const auto l = pixel_layout(cc, conn.screen, geo->depth, visual);
        if (!l) return make_error(fmt::format("неподдерживаемая глубина цвета окна: {}", unsigned(geo->depth)));
        layout = *l;
        return ok_result();
    }

    // Grabs the picture into our memory. Empty view when there is nothing to grab right now.
    Result<FrameView> grab() {
        xcb_connection_t* cc = c();
        xcb_drawable_t drawable;
        int16_t gx = 0, gy = 0;
        uint32_t w, h;
        if (target.is_window) {
            if (auto r = ensure_pixmap(); !r) return Error{r.error()};
            drawable = pixmap;
            w = pix_w;
            h = pix_h;
        } else {
            drawable = conn.screen->root;
            gx = int16_t(target.x);
            gy = int16_t(target.y);
            w = target.width;
            h = target.height;
        }
        const std::size_t stride = std::size_t(w) * 4;
        const std::size_t bytes = stride * h;
        uint8_t* data = nullptr;
        std::shared_ptr<const void> lent;
        xcb_damage_subtract(cc, damage, XCB_NONE, XCB_NONE);
        std::optional<ShmSegment> segment;
        if (use_shm) {
            segment = shm->take(bytes);
            // A server that refused our segment (another machine, another IPC namespace)
            // refuses the next one too: plain GetImage from now on.
            if (!segment) use_shm = false;
        }
        if (segment) {
            xcb_generic_error_t* e = nullptr;
            Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
                cc, xcb_shm_get_image(cc, drawable, gx, gy, uint16_t(w), uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                      segment->seg, 0),
                &e));
            Reply<xcb_generic_error_t> err(e);
            if (!r) {
                shm->put_back(*segment);
                return make_error(error_text(err.get()));
            }
            data = segment->data;
            lent = shm->lend(*segment);
        } else {
            xcb_generic_error_t* e = nullptr;
            Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
                cc, xcb_get_image(cc, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gx, gy, uint16_t(w), uint16_t(h), ~0u), &e));
            Reply<xcb_generic_error_t> err(e);
            if (!r) return make_error(error_text(err.get()));
            if (std::size_t(xcb_get_image_data_length(r.get())) < bytes) return make_error("X-сервер вернул неполный кадр");
            plain.assign(xcb_get_image_data(r.get()), xcb_get_image_data(r.get()) + bytes);
            data = plain.data();
        }
        if (!layout.is_bgra()) to_bgra(data, std::size_t(w) * h, layout);
        if (cursor.valid) {
            const auto [ox, oy] = frame_origin();
            draw_cursor(data, w, h, stride, cursor, cursor.x - cursor.xhot - ox, cursor.y - cursor.yhot - oy);
        }
        return FrameView{data, w, h, stride, std::move(lent)};
    }

    // The capture thread's body.
    Exit run(const std::atomic<bool>& stopping, int wake_fd) {
        xcb_connection_t* cc = c();
        const auto interval = std::chrono::microseconds(1000000 / std::max<uint32_t>(fps, 1));
        bool dirty = true;  // the first frame goes out at once
        bool cursor_dirty = false;
        auto next_frame = Clock::now();
        auto next_cursor_poll = Clock::now();
        // Not every monitor change comes with an event (user-defined RandR monitors do not),
        // so the monitor is also looked up again now and then.
        constexpr auto kMonitorCheck = std::chrono::milliseconds(500);
        auto next_monitor_check = Clock::now() + kMonitorCheck;
        poll_cursor();
        for (;;) {
            if (stopping.load()) return Exit{};
            while (xcb_generic_event_t* ev = xcb_poll_for_event(cc)) {
                Reply<xcb_generic_event_t> hold(ev);
                if (auto exit = handle_event(ev, dirty)) return *exit;
            }
            if (int err = xcb_connection_has_error(cc); err != 0)
                return Exit{Exit::Kind::Failed, fmt::format("соединение с X-сервером потеряно (код {})", err)};
            auto now = Clock::now();
            if (!target.is_window && now >= next_monitor_check) {
                if (!refresh_monitor(dirty)) return Exit{};
                next_monitor_check = now + kMonitorCheck;
            }
            if (pointer_moved()) cursor_dirty = true;
            if (cursor_shape_changed) {
                cursor_shape_changed = false;
                if (poll_cursor()) cursor_dirty = true;
            }
            if (now >= next_cursor_poll) {
                ask_pointer();
                next_cursor_poll = now + interval;
            }
            if ((dirty || cursor_dirty) && !unmapped && now >= next_frame) {
                dirty = cursor_dirty = false;
                next_frame = now + interval;
                auto frame = grab();
                if (!frame) {
                    if (target.is_window) {
                        if (!window_exists()) return Exit{};
                        // Unmapped meanwhile: its events tell us; try again after them.
                        drop_pixmap(false);
                        dirty = true;
                        continue;
                    }
                    return Exit{Exit::Kind::Failed, frame.error()};
                }
                if (auto r = on_frame(*frame); !r) return Exit{Exit::Kind::Failed, r.error()};
                continue;
            }
            bool queued = false;
            while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(cc)) {
                Reply<xcb_generic_event_t> hold(ev);
                queued = true;
                if (auto exit = handle_event(ev, dirty)) return *exit;
            }
            if (queued) continue;
            auto deadline = next_cursor_poll;
            if (!target.is_window) deadline = std::min(deadline, next_monitor_check);
            if ((dirty || cursor_dirty) && !unmapped) deadline = std::min(deadline, next_frame);
            pollfd fds[2] = {{xcb_get_file_descriptor(cc), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const timespec wait = poll_timeout(deadline - Clock::now());
            ::ppoll(fds, 2, &wait, nullptr);
        }
    }
};

Result<std::unique_ptr<Capture>> Capture::start(const Target& target, bool border_required, uint32_t fps,
                                                FrameCallback on_frame) {
    auto conn = connect_display();
    if (!conn) return Error{conn.error()};
    auto impl = std::make_unique<Impl>();
    impl->conn = std::move(*conn);
    impl->target = target;
    impl->fps = fps;
    impl->on_frame = std::move(on_frame);
    if (auto r = impl->setup(border_required); !r) return Error{r.error()};

    std::unique_ptr<Capture> cap(new Capture());
    cap->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cap->wake_fd_ < 0) return make_error("не удалось создать eventfd");
    cap->impl_ = std::move(impl);
    Capture* self = cap.get();
    try {
        cap->thread_ = std::thread([self] {
            set_current_thread_name("parlowind-x11-capture");
            Exit exit;
            try {
                exit = self->impl_->run(self->stopping_, self->wake_fd_);
            } catch (const std::exception&) {
                exit = Exit{Exit::Kind::Panicked, {}};
            } catch (...) {
                exit = Exit{Exit::Kind::Panicked, {}};
            }
            {
                std::lock_guard lock(self->mutex_);
                self->exit_ = std::move(exit);
            }
            self->finished_.store(true);
        });
    } catch (const std::system_error& e) {
        return make_error(fmt::format("не удалось запустить поток захвата: {}", e.what()));
    }
    return cap;
}

void Capture::stop() {
    stopping_.store(true);
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

Capture::~Capture() {
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Capture::uses_shared_memory() const { return impl_ && impl_->use_shm.load(); }

timespec poll_timeout(std::chrono::steady_clock::duration left) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero(),
                                                        std::chrono::seconds(1)));
    return timespec{time_t(ns.count() / 1'000'000'000), long(ns.count() % 1'000'000'000)};
}

std::optional<Exit> Capture::exit() const {
    std::lock_guard lock(mutex_);
    return exit_;
}

}  // namespace parlowind::media::x11
