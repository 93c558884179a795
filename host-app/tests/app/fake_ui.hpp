#pragma once
// A window toolkit stand-in for the state and frame-loop tests: it records the commands the
// application gives it and keeps textures in memory.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/host_app.hpp"
#include "app/ui_context.hpp"

namespace parlowind::app {

class FakeTexture final : public Texture {
public:
    FakeTexture(const uint8_t* rgba, std::size_t w, std::size_t h) { set(rgba, w, h); }
    void set(const uint8_t* rgba, std::size_t w, std::size_t h) override {
        pixels.assign(rgba, rgba + w * h * 4);
        w_ = w;
        h_ = h;
        ++uploads;
    }
    void* id() const override { return nullptr; }
    std::size_t width() const override { return w_; }
    std::size_t height() const override { return h_; }
    std::vector<uint8_t> pixels;
    int uploads = 0;

private:
    std::size_t w_ = 0, h_ = 0;
};

class FakeUi final : public UiContext {
public:
    void request_repaint_after(std::chrono::milliseconds after) override {
        if (!repaint || after < *repaint) repaint = after;
    }
    void run_while_hidden(bool on) override { hidden_frames = on; }
    void close() override { ++closes; }
    void minimize() override { commands.push_back("minimize"); }
    void hide() override { commands.push_back("hide"); }
    void show() override { commands.push_back("show"); }
    void focus() override { commands.push_back("focus"); }
    void start_drag() override {}
    void set_clipboard(const std::string& text) override { clipboard = text; }
    std::unique_ptr<Texture> create_texture(const std::string& name, const uint8_t* rgba, std::size_t w,
                                            std::size_t h) override {
        texture_names.push_back(name);
        return std::make_unique<FakeTexture>(rgba, w, h);
    }
    const std::vector<KeyPress>& key_presses() const override { return keys; }

    std::optional<std::chrono::milliseconds> repaint;
    bool hidden_frames = false;
    int closes = 0;
    std::vector<std::string> commands;
    std::vector<std::string> texture_names;
    std::string clipboard;
    std::vector<KeyPress> keys;
};

// Reaches HostApp's private test door: a record at its start values with nothing behind it.
struct HostAppTestAccess {
    static std::unique_ptr<HostApp> bare() {
        std::unique_ptr<HostApp> app(new HostApp(HostApp::Bare{}));
        app->saving = false;  // never touch the user's settings file
        return app;
    }
    static void run_timers(HostApp& app, UiContext& ctx) { app.run_timers(ctx); }
};

}  // namespace parlowind::app
