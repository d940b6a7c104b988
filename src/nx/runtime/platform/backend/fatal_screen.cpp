// The fatal-error screen: once the renderer has given the window up, the box of fatal_box.h
// is drawn with SDL's 2D renderer from the same UI atlas, and the user can share the log,
// copy its path, open it, or close (which ends the process).
//
// SDL 2 has no Vulkan 2D renderer: the software renderer comes first (it draws into the
// window as it is), then SDL's default. The software renderer knows no custom blend mode,
// so there the atlas goes in with straight alpha and SDL's ordinary blending, which gives
// the same picture as premultiplied blending.
//
// Only the main thread runs this. The UI lock is held only while the atlas is copied.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <SDL.h>

#include "common/filesystem/files.h"
#include "common/utilities/build_info.h"
#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/events.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/platform/fatal_box.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"

// Keys pressed in the first moments were meant for the game, not for the box.
static constexpr Uint32 KEY_GUARD_MS = 500;

namespace {

// The 2D renderer and the atlas texture, destroyed together.
struct Screen {
    // Both stay null until made, so the destructor also serves a return where only the renderer
    // exists.
    SDL_Renderer *r = nullptr;
    SDL_Texture *tex = nullptr;
    // True while the texture holds premultiplied colours; make_atlas clears it when it converts
    // the atlas to straight alpha, and draw must shade its vertices to match.
    bool premultiplied = true;
    int aw = 0, ah = 0;
    ~Screen()
    {
        // The texture goes first: destroying a renderer frees its textures too, so the other order
        // would free this one twice.
        if (tex)
            SDL_DestroyTexture(tex);
        if (r)
            SDL_DestroyRenderer(r);
    }
};

// The state of one showing. The strings own the text and e only points into them, so changing a
// string means setting its pointer in e again, and a copied Box would still point into the first
// one.
struct Box {
    KivOverlayError e = {};
    std::string name, msg, how, log, said, shared;
    bool open = true;
    Uint32 start = 0;
    // The one pointer followed: none, the left button, another button, or one finger.
    enum { NONE, LEFT, OTHER, FINGER } kind = NONE;
    SDL_FingerID finger = 0;
    // What the press landed on; release acts only when the pointer comes up on the same thing.
    int target = FATAL_OUT;
    // 0xFF means no press seen yet, so letting go of a button held since before the box opened
    // does nothing.
    Uint8 pad_button = 0xFF; // the gamepad button pressed last
};

} // namespace

// Tries the driver named "software" by its index, and falls back to SDL's own choice (-1) when
// there is none or it cannot be created. Null when both fail, with the reason in SDL_GetError.
static SDL_Renderer *make_renderer(void)
{
    for (int i = 0, n = SDL_GetNumRenderDrivers(); i < n; i++) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && strcmp(info.name, "software") == 0)
            if (SDL_Renderer *r = SDL_CreateRenderer(g_win, i, 0))
                return r;
    }
    return SDL_CreateRenderer(g_win, -1, 0);
}

static bool make_atlas(Screen *s)
{
    controls_atlas();
    std::vector<uint8_t> pixels;
    ui_lock();
    int w = 0, h = 0, version = 0;
    // The pixels are copied so that the conversion and the upload below can run after the lock is
    // released.
    if (const uint8_t *p = ui_atlas(&w, &h, &version))
        pixels.assign(p, p + (size_t)w * h * 4);
    ui_unlock();
    if (pixels.empty()) {
        logf_(1, "video: no atlas for the error's box: %s\n", "the controls picture is missing");
        return false;
    }
    s->tex = SDL_CreateTexture(s->r, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, w, h);
    if (!s->tex) {
        logf_(1, "video: no atlas for the error's box: %s\n", SDL_GetError());
        return false;
    }
    // Result = source + destination x (1 - source alpha), the blend for colours already multiplied
    // by their alpha.
    SDL_BlendMode premul = SDL_ComposeCustomBlendMode(
        SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD,
        SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
    // A refusal here is how a renderer without custom blend modes shows itself; the pixels are
    // then converted before they are uploaded.
    if (SDL_SetTextureBlendMode(s->tex, premul) != 0) {
        s->premultiplied = false;
        for (size_t i = 0; i < pixels.size(); i += 4) {
            // Divides the alpha back out, rounding to nearest: colour 64 at alpha 128 gives (64 x
            // 255 + 64) / 128 = 128. Alpha 0 gives 0 rather than a division by zero, and the
            // minimum keeps a colour above its alpha within a byte.
            unsigned a = pixels[i + 3];
            for (int c = 0; c < 3; c++)
                pixels[i + c] = a ? (uint8_t)std::min(255u, (pixels[i + c] * 255u + a / 2) / a) : 0;
        }
        SDL_SetTextureBlendMode(s->tex, SDL_BLENDMODE_BLEND);
    }
    SDL_SetTextureScaleMode(s->tex, SDL_ScaleModeNearest);
    if (SDL_UpdateTexture(s->tex, nullptr, pixels.data(), w * 4) != 0) {
        logf_(1, "video: no atlas for the error's box: %s\n", SDL_GetError());
        return false;
    }
    // Set only on success; draw divides by them to place its texture coordinates.
    s->aw = w;
    s->ah = h;
    return true;
}

// Turns the whole list into one SDL_RenderGeometry call, four vertices and six indices a quad, in
// list order so that later quads cover earlier ones.
static void draw(Screen *s, const KivUiList *list)
{
    std::vector<SDL_Vertex> v;
    std::vector<int> idx;
    v.reserve((size_t)list->n * 4);
    idx.reserve((size_t)list->n * 6);
    for (int i = 0; i < list->n; i++) {
        const KivUiQuad &q = list->q[i];
        // Red is the low byte and alpha the high one: 0x80FF0000 is blue 255 at alpha 128, which
        // the premultiplied case turns into blue 128.
        unsigned a = q.rgba >> 24, r = q.rgba & 0xFF, g = q.rgba >> 8 & 0xFF,
                 b = q.rgba >> 16 & 0xFF;
        if (s->premultiplied)
            r = r * a / 255, g = g * a / 255, b = b * a / 255;
        SDL_Color c = {(Uint8)r, (Uint8)g, (Uint8)b, (Uint8)a};
        float u0 = (float)q.u / (float)s->aw, v0 = (float)q.v / (float)s->ah;
        float u1 = (float)(q.u + q.uw) / (float)s->aw, v1 = (float)(q.v + q.vh) / (float)s->ah;
        int base = (int)v.size();
        v.push_back({{q.x, q.y}, c, {u0, v0}});
        v.push_back({{q.x + q.w, q.y}, c, {u1, v0}});
        v.push_back({{q.x + q.w, q.y + q.h}, c, {u1, v1}});
        v.push_back({{q.x, q.y + q.h}, c, {u0, v1}});
        // Two triangles sharing the diagonal from corner 0 to corner 2; the second quad, with base
        // 4, gets 4, 5, 6 and 4, 6, 7.
        for (int k : {0, 1, 2, 0, 2, 3})
            idx.push_back(base + k);
    }
    SDL_SetRenderDrawColor(s->r, 20, 20, 22, 255);
    SDL_RenderClear(s->r);
    if (!v.empty())
        SDL_RenderGeometry(s->r, s->tex, v.data(), (int)v.size(), idx.data(), (int)idx.size());
    SDL_RenderPresent(s->r);
}

// ---- the choices ----

static void choose(Box *b, int item)
{
    // The focus follows a click or tap too, so the next arrow key moves on from the item just
    // used.
    b->e.focus = item;
    if (item == KIV_OVERLAY_ERROR_CLOSE) {
        b->open = false;
        return;
    }
    if (item == KIV_OVERLAY_ERROR_SHARE) {
        char *folder = kiv_dirname(b->log.c_str());
        // Starts empty so that the failure message can tell whether a path was filled in; without
        // one it names the log itself.
        char saved[1300] = "";
        char *build = kiv_build_info();
        int failed =
            fatal_share_log(folder, build, b->msg.c_str(), b->log.c_str(), saved, sizeof saved);
        free(build);
        free(folder);
        if (!failed) {
            b->shared = saved;
            b->said = std::string("Log saved to ") + saved + ".";
        } else {
            b->said = std::string("The log could not be saved: ") + (saved[0] ? saved : b->log);
        }
    } else if (item == KIV_OVERLAY_ERROR_COPY) {
        // Once a log has been shared, its saved copy is the path to hand out.
        const std::string &path = b->shared.empty() ? b->log : b->shared;
        if (SDL_SetClipboardText(path.c_str()) == 0)
            b->said = "Path copied: " + path;
        else
            b->said = std::string("The path could not be copied: ") + SDL_GetError();
    }
    // Taken again after each change, because assigning to the string may have moved its text.
    b->e.said = b->said.c_str();
}

// Takes renderer pixels. The index returned is compared with the KIV_OVERLAY_ERROR_ values, so the
// order of items must agree with them. Every point off the link and the three items gives
// FATAL_OUT.
static int hit(const Box *b, float x, float y)
{
    if (overlay_error_hit(&b->e.link, x, y))
        return FATAL_LINK;
    for (int i = 0; i < 3; i++)
        if (overlay_error_hit(&b->e.items[i], x, y))
            return i;
    return FATAL_OUT;
}

static void release(Box *b, float x, float y)
{
    // The old target is read before the reset below, which frees the pointer for the next press
    // whatever happens here.
    int now = hit(b, x, y), was = b->target;
    b->kind = Box::NONE;
    b->target = FATAL_OUT;
    if (now == FATAL_LINK && was == FATAL_LINK) {
        char url[3608];
        if (fatal_log_url(b->log.c_str(), url, sizeof url) && SDL_OpenURL(url) != 0)
            logf_(1, "video: could not open the log: %s\n", SDL_GetError());
    } else if ((now == KIV_OVERLAY_ERROR_SHARE || now == KIV_OVERLAY_ERROR_COPY) && now == was) {
        choose(b, now);
    } else if (now == KIV_OVERLAY_ERROR_CLOSE && was == now) {
        b->open = false;
    } else if (now == FATAL_OUT && was == FATAL_OUT) {
        // Both ends must miss: a press on an item dragged off it before release does nothing.
        b->open = false;
    }
}

// Window points to the renderer's pixels.
static void to_pixels(Screen *s, float *x, float *y)
{
    // On a high-density display the two sizes differ: with a 1280x720 window and 2560x1440 output,
    // point (100, 50) becomes (200, 100). A window size of zero leaves the point as it was.
    int ww = 0, wh = 0, ow = 0, oh = 0;
    SDL_GetWindowSize(g_win, &ww, &wh);
    SDL_GetRendererOutputSize(s->r, &ow, &oh);
    if (ww > 0 && wh > 0) {
        *x *= (float)ow / (float)ww;
        *y *= (float)oh / (float)wh;
    }
}

static void event(Screen *s, Box *b, const SDL_Event &ev)
{
    switch (ev.type) {
    case SDL_QUIT: b->open = false; break;
    case SDL_WINDOWEVENT:
        if (ev.window.event == SDL_WINDOWEVENT_CLOSE)
            b->open = false;
        break;
    case SDL_KEYDOWN: {
        // The unsigned difference stays right when SDL's tick counter wraps.
        if (ev.key.repeat || SDL_GetTicks() - b->start < KEY_GUARD_MS)
            break;
        SDL_Keycode k = ev.key.keysym.sym;
        // Adding 2 modulo 3 steps back without going negative: from 0 to 2.
        if (k == SDLK_TAB || k == SDLK_DOWN)
            b->e.focus = (b->e.focus + 1) % 3;
        else if (k == SDLK_UP)
            b->e.focus = (b->e.focus + 2) % 3;
        else if (k == SDLK_RETURN || k == SDLK_SPACE || k == SDLK_KP_ENTER)
            choose(b, b->e.focus);
        else
            b->open = false;
        break;
    }
    // Buttons act on release, and only the one pressed last counts.
    case SDL_CONTROLLERBUTTONDOWN: b->pad_button = ev.cbutton.button; break;
    case SDL_CONTROLLERBUTTONUP:
        if (ev.cbutton.button != b->pad_button)
            break;
        b->pad_button = 0xFF;
        if (ev.cbutton.button == SDL_CONTROLLER_BUTTON_A)
            choose(b, b->e.focus);
        else if (ev.cbutton.button == SDL_CONTROLLER_BUTTON_DPAD_DOWN)
            b->e.focus = (b->e.focus + 1) % 3;
        else if (ev.cbutton.button == SDL_CONTROLLER_BUTTON_DPAD_UP)
            b->e.focus = (b->e.focus + 2) % 3;
        else
            b->open = false;
        break;
    case SDL_MOUSEBUTTONDOWN: {
        // SDL also reports touches as mouse events; the finger cases handle those, so taking both
        // would act twice on one tap.
        if (ev.button.which == SDL_TOUCH_MOUSEID || b->kind != Box::NONE)
            break;
        float x = (float)ev.button.x, y = (float)ev.button.y;
        to_pixels(s, &x, &y);
        b->kind = ev.button.button == SDL_BUTTON_LEFT ? Box::LEFT : Box::OTHER;
        b->target = hit(b, x, y);
        break;
    }
    case SDL_MOUSEBUTTONUP: {
        if (ev.button.which == SDL_TOUCH_MOUSEID)
            break;
        if (ev.button.button != SDL_BUTTON_LEFT) {
            b->open = false; // another button's release closes
            break;
        }
        // Ignores a left release whose press was not followed here, such as one held since the
        // game.
        if (b->kind != Box::LEFT)
            break;
        float x = (float)ev.button.x, y = (float)ev.button.y;
        to_pixels(s, &x, &y);
        release(b, x, y);
        break;
    }
    case SDL_FINGERDOWN:
    case SDL_FINGERUP: {
        int ow = 0, oh = 0;
        // Finger positions run from 0 to 1 across the window, so they scale straight to output
        // pixels without to_pixels: 0.5 of 1920 is 960.
        SDL_GetRendererOutputSize(s->r, &ow, &oh);
        float x = ev.tfinger.x * (float)ow, y = ev.tfinger.y * (float)oh;
        if (ev.type == SDL_FINGERDOWN) {
            if (b->kind != Box::NONE)
                break;
            b->kind = Box::FINGER;
            b->finger = ev.tfinger.fingerId;
            b->target = hit(b, x, y);
        } else if (b->kind == Box::FINGER && ev.tfinger.fingerId == b->finger) {
            release(b, x, y);
        }
        break;
    }
    }
}

int fatal_screen(const char *msg)
{
    if (!g_win)
        return 0;
    // Set before the window is asked for, and left set even when this returns 0.
    g_given_up = 1;
    // A renderer that refuses to let go ends the attempt, since the 2D renderer needs the window
    // to itself. One without release_window is taken as having nothing to release.
    if (g_renderer_up && g_renderer && g_renderer->release_window && !g_renderer->release_window())
        return 0;
    Screen s;
    s.r = make_renderer();
    if (!s.r) {
        logf_(1, "video: no renderer for the error's box: %s\n", SDL_GetError());
        return 0;
    }
    if (!make_atlas(&s))
        return 0;

    Box b;
    b.msg = msg ? msg : "";
    // Only ASCII letters are raised; the bytes of other UTF-8 characters pass through unchanged.
    for (const char *p = g_title; *p; p++)
        b.name += (*p >= 'a' && *p <= 'z') ? (char)(*p - 'a' + 'A') : *p;
    std::string log = std::string(g_statedir) + g_exename + ".log";
    // The path stays as built when it cannot be made absolute or the result has 1200 bytes or
    // more.
    if (char *abs = kiv_absolute(log.c_str())) {
        if (strlen(abs) < 1200)
            log = abs;
        free(abs);
    }
    b.log = log;
    char url[3608];
    const std::string sentence = "The game's log has what ran last: ";
    // With an existing log and a URL that fits, the path becomes a link; otherwise e.log stays
    // null and the path is written out in the sentence.
    if (kiv_is_file(log.c_str()) && fatal_log_url(log.c_str(), url, sizeof url)) {
        b.how = sentence;
        b.e.log = b.log.c_str();
    } else {
        b.how = sentence + log;
    }
    // Pointers are taken only now that the strings have their final text.
    b.e.name = b.name.c_str();
    b.e.msg = b.msg.c_str();
    b.e.how = b.how.c_str();
    b.e.focus = KIV_OVERLAY_ERROR_CLOSE;
    b.start = SDL_GetTicks();

    static KivUiQuad quads[1024];
    KivUiList list = {quads, 0, 1024};
    while (b.open) {
        int ow = 0, oh = 0;
        SDL_GetRendererOutputSize(s.r, &ow, &oh);
        // Emptied every turn, or the quads would pile up to the limit of 1024. The box is laid out
        // before the events are read, so a change they make shows on the next turn.
        list.n = 0;
        overlay_error_draw(&list, ow, oh, &b.e);
        SDL_Event ev;
        // Stops at the event that closes the box and leaves the rest in SDL's queue.
        while (b.open && SDL_PollEvent(&ev))
            event(&s, &b, ev);
        draw(&s, &list);
        SDL_Delay(16);
    }
    return 1;
}
