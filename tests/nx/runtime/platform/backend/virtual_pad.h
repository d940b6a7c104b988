// Virtual controllers for the gamepad tests: SDL's own virtual joysticks, opened as game
// controllers through a mapping the test registers, driven button by button and axis by
// axis, with their rumble callback recorded.
#pragma once

#include <stdio.h>

#include <atomic>
#include <string>

#include <SDL.h>

#include <gtest/gtest.h>

// SDL buttons 0-20 map to b0-b20 and the six axes to a0-a5, the triggers as half axes so
// that a trigger set to 32767 reads 32767.
static const char VIRTUAL_PAD_MAPPING[] =
    "a:b0,b:b1,x:b2,y:b3,back:b4,guide:b5,start:b6,leftstick:b7,rightstick:b8,"
    "leftshoulder:b9,rightshoulder:b10,dpup:b11,dpdown:b12,dpleft:b13,dpright:b14,misc1:b15,"
    "paddle1:b16,paddle2:b17,paddle3:b18,paddle4:b19,touchpad:b20,leftx:a0,lefty:a1,"
    "rightx:a2,righty:a3,lefttrigger:+a4,righttrigger:+a5,";

struct VirtualPad {
    SDL_JoystickID inst = -1;
    SDL_Joystick *joy = nullptr;
    std::string guid;
    // What the back end last asked the motors for.
    std::atomic<int> low{0}, high{0}, rumbles{0};

    VirtualPad() = default;
    VirtualPad(const VirtualPad &) = delete;
    VirtualPad &operator=(const VirtualPad &) = delete;
    ~VirtualPad() { unplug(); }

    // The back end's id for this device.
    uint32_t id() const { return inst < 0 ? 0 : (uint32_t)inst + 1; }

    // Plugs the controller in; the back end sees it on its next turn. SDL makes the GUID
    // from the name and the vendor and product ids, and its gamepad type from the ids.
    // With mapped false SDL knows it only as a joystick.
    void plug(const char *name, uint16_t vendor, uint16_t product, bool mapped = true)
    {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_UNKNOWN;
        d.naxes = 6;
        d.nbuttons = 21;
        d.vendor_id = vendor;
        d.product_id = product;
        d.name = name;
        d.userdata = this;
        d.Rumble = [](void *u, Uint16 lo, Uint16 hi) {
            VirtualPad *p = (VirtualPad *)u;
            p->low = lo;
            p->high = hi;
            p->rumbles++;
            return 0;
        };
        int index = SDL_JoystickAttachVirtualEx(&d);
        ASSERT_GE(index, 0) << SDL_GetError();
        char g[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), g, sizeof g);
        guid = g;
        if (mapped) {
            std::string m = guid + "," + name + "," + VIRTUAL_PAD_MAPPING;
            ASSERT_GE(SDL_GameControllerAddMapping(m.c_str()), 0) << SDL_GetError();
        }
        inst = SDL_JoystickGetDeviceInstanceID(index);
        joy = SDL_JoystickOpen(index);
        ASSERT_NE(joy, nullptr) << SDL_GetError();
    }

    void unplug()
    {
        if (inst < 0)
            return;
        for (int i = 0; i < SDL_NumJoysticks(); i++)
            if (SDL_JoystickGetDeviceInstanceID(i) == inst)
                SDL_JoystickDetachVirtual(i);
        SDL_JoystickClose(joy);
        joy = nullptr;
        inst = -1;
    }

    void button(int b, bool down) { SDL_JoystickSetVirtualButton(joy, b, down ? 1 : 0); }
    void axis(int a, int v) { SDL_JoystickSetVirtualAxis(joy, a, (Sint16)v); }
};
