// Six-axis fusion and touch sampling (see hid_motion.h).
//
// The fusion is a complementary filter on a unit quaternion that turns the sensor's frame
// into the world's: the gyro is integrated, and while the accelerometer reads about one g
// its direction pulls the estimate's idea of "down" toward it. The first valid sample
// after a reset starts the estimate level with the measured gravity.
#include "nx/hle/services/hid_motion.h"

#include <math.h>
#include <string.h>

// Gain of the gravity correction, in radians per second per unit of direction error.
static constexpr float CORRECTION = 2.5f;
// A gap longer than this (the game paused, the window dragged) integrates as this much.
static constexpr uint64_t MAX_STEP_NS = 100000000;

static void put_u32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

static void put_u64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

static void put_f32(uint8_t *p, float v)
{
    memcpy(p, &v, 4);
}

static void reset_identity(HidMotionState *s)
{
    memset(s, 0, sizeof *s);
    s->quaternion[0] = 1;
}

void hid_motion_sample(HidMotionState *state, const PadMotion *motion, uint64_t dt_ns,
                       uint64_t sampling_number, uint8_t out[HID_SIXAXIS_STATE_SIZE])
{
    memset(out, 0, HID_SIXAXIS_STATE_SIZE);
    float *q = state->quaternion;
    if (q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0)
        q[0] = 1;

    float acc[3] = {0, 0, -1}, gyro[3] = {0, 0, 0}, rate[3] = {0, 0, 0};
    if (motion && motion->valid) {
        for (int k = 0; k < 3; k++) {
            acc[k] = motion->acceleration[k];
            gyro[k] = rate[k] = motion->angular_velocity[k];
        }
        float r = sqrtf(acc[0] * acc[0] + acc[1] * acc[1] + acc[2] * acc[2]);
        if (r > 0.85f && r < 1.15f) {
            float n[3] = {acc[0] / r, acc[1] / r, acc[2] / r};
            if (state->was_valid) {
                float w = q[0], x = q[1], y = q[2], z = q[3];
                // Where the estimate expects gravity in the sensor's frame.
                float v[3] = {2 * (w * y - x * z), -2 * (w * x + y * z), 2 * (x * x + y * y) - 1};
                float e[3] = {n[1] * v[2] - n[2] * v[1], n[2] * v[0] - n[0] * v[2],
                              n[0] * v[1] - n[1] * v[0]};
                for (int k = 0; k < 3; k++)
                    rate[k] += CORRECTION * e[k];
            } else if (1 - n[2] < 0.0001f) {
                // Upside down: the shortest rotation is about any level axis; take x.
                q[0] = 0, q[1] = 1, q[2] = 0, q[3] = 0;
            } else {
                // The shortest rotation taking n onto straight down.
                float a[4] = {1 - n[2], -n[1], n[0], 0};
                float len = sqrtf(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
                for (int k = 0; k < 4; k++)
                    q[k] = a[k] / len;
            }
        }
        state->was_valid = 1;
    } else if (state->was_valid) {
        // The sensor stopped: what it knew no longer holds.
        reset_identity(state);
    }

    uint64_t t = dt_ns < MAX_STEP_NS ? dt_ns : MAX_STEP_NS;
    float dt = (float)((double)t * 1e-9);
    float mag = sqrtf(rate[0] * rate[0] + rate[1] * rate[1] + rate[2] * rate[2]);
    if (mag > 1e-6f && mag < 1e6f) {
        float half = dt * mag / 2, s = sinf(half) / mag;
        float d[4] = {cosf(half), rate[0] * s, rate[1] * s, rate[2] * s};
        float w = q[0], x = q[1], y = q[2], z = q[3];
        float p[4] = {
            w * d[0] - x * d[1] - y * d[2] - z * d[3],
            w * d[1] + x * d[0] + y * d[3] - z * d[2],
            w * d[2] - x * d[3] + y * d[0] + z * d[1],
            w * d[3] + x * d[2] - y * d[1] + z * d[0],
        };
        float len = sqrtf(p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + p[3] * p[3]);
        for (int k = 0; k < 4; k++)
            q[k] = len > 0 ? p[k] / len : p[k];
    }
    for (int k = 0; k < 3; k++)
        state->angle[k] += gyro[k] * dt;

    float w = q[0], x = q[1], y = q[2], z = q[3];
    const float m[9] = {
        1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
        2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
        2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y),
    };
    put_u64(out, t);
    put_u64(out + 8, sampling_number);
    for (int k = 0; k < 3; k++) {
        put_f32(out + 16 + 4 * k, acc[k]);
        put_f32(out + 28 + 4 * k, gyro[k]);
        put_f32(out + 40 + 4 * k, state->angle[k]);
    }
    for (int k = 0; k < 9; k++)
        put_f32(out + 52 + 4 * k, m[k]);
    put_u32(out + 88, 1);
}

int hid_motion_at_rest(const PadMotion *motion)
{
    if (!motion || !motion->valid)
        return 1;
    const float *a = motion->acceleration, *g = motion->angular_velocity;
    float w2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
    float a2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    return w2 < 0.0025f && a2 > 0.85f && a2 < 1.15f;
}

void hid_touch_sample(HidFingers *f, const TouchState *seen, uint64_t sampling,
                      uint8_t out[HID_TOUCH_STATE_SIZE])
{
    for (int i = 0; i < HID_TOUCH_POINTS; i++) {
        uint32_t b = 1u << i;
        if (f->start & b) {
            // The start frame is reported once at the first position.
            f->start &= ~b;
        } else if (f->end & b) {
            f->end &= ~b;
            f->pressed &= ~b;
        } else if (f->pressed & b) {
            if (seen->down & b) {
                f->x[i] = seen->x[i];
                f->y[i] = seen->y[i];
            } else {
                f->end |= b;
            }
        } else if (seen->down & b) {
            f->pressed |= b;
            f->start |= b;
            f->x[i] = seen->x[i];
            f->y[i] = seen->y[i];
        }
    }
    memset(out, 0, HID_TOUCH_STATE_SIZE);
    uint64_t count = 0;
    for (int i = 0; i < HID_TOUCH_POINTS; i++) {
        uint32_t b = 1u << i;
        if (!(f->pressed & b))
            continue;
        uint8_t *t = out + 16 + 40 * count++;
        put_u32(t + 8, (f->start & b) ? 1 : (f->end & b) ? 2 : 0);
        put_u32(t + 12, (uint32_t)i);
        put_u32(t + 16, f->x[i]);
        put_u32(t + 20, f->y[i]);
        put_u32(t + 24, 90);
        put_u32(t + 28, 90);
    }
    put_u64(out, sampling);
    put_u64(out + 8, count);
}
