// Six-axis fusion and touch sampling on their own: the orientation a still or turning
// sensor gives (checked against the rotation the readings describe), the gravity
// correction that holds a drifting gyro level, resets, the clamped time step, the at-rest
// test, and the start, hold and end frames of touches.
#include "nx/hle/services/hid_motion.h"

#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

// The 96-byte state, decoded.
struct Sample {
    uint64_t dt, sampling;
    float acc[3], gyro[3], angle[3], m[9];
    uint32_t attributes, zero;
};
static_assert(sizeof(Sample) == HID_SIXAXIS_STATE_SIZE);

Sample step(HidMotionState *s, const PadMotion *m, uint64_t dt_ns, uint64_t n = 1)
{
    Sample out;
    hid_motion_sample(s, m, dt_ns, n, (uint8_t *)&out);
    return out;
}

PadMotion motion(float ax, float ay, float az, float wx = 0, float wy = 0, float wz = 0)
{
    return PadMotion{{ax, ay, az}, {wx, wy, wz}, 1};
}

// Where a unit quaternion (w, x, y, z) says gravity lies in the sensor's frame: what an
// accelerometer in that orientation reads.
void gravity_in_sensor(const double q[4], float out[3])
{
    double w = q[0], x = q[1], y = q[2], z = q[3];
    out[0] = (float)(2 * (w * y - x * z));
    out[1] = (float)(-2 * (w * x + y * z));
    out[2] = (float)(2 * (x * x + y * y) - 1);
}

// The largest difference between two rotation matrices.
double matrix_error(const float *m, const double *want)
{
    double e = 0;
    for (int k = 0; k < 9; k++)
        e = fmax(e, fabs(m[k] - want[k]));
    return e;
}

void rotation_x(double a, double m[9])
{
    const double r[9] = {1, 0, 0, 0, cos(a), -sin(a), 0, sin(a), cos(a)};
    memcpy(m, r, sizeof r);
}

TEST(SixAxisFusion, FirstSampleLevelsTheEstimateWithGravity)
{
    struct Case {
        const char *name;
        PadMotion m;
        float q[4]; // the quaternion after the first sample
    } cases[] = {
        {"flat, face up", motion(0, 0, -1), {1, 0, 0, 0}},
        {"face down", motion(0, 0, 1), {0, 1, 0, 0}},
        {"on its side", motion(1, 0, 0), {(float)M_SQRT1_2, 0, (float)M_SQRT1_2, 0}},
        {"slightly heavy, still within the window", motion(0, 0, -1.1f), {1, 0, 0, 0}},
        {"too heavy to be gravity: no alignment", motion(0, 1.2f, 0), {1, 0, 0, 0}},
        {"too light to be gravity: no alignment", motion(0.8f, 0, 0), {1, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HidMotionState s = {};
        Sample out = step(&s, &c.m, 0, 7);
        for (int k = 0; k < 4; k++)
            EXPECT_NEAR(s.quaternion[k], c.q[k], 1e-6) << k;
        EXPECT_EQ(s.was_valid, 1);
        EXPECT_EQ(out.dt, 0u);
        EXPECT_EQ(out.sampling, 7u);
        EXPECT_EQ(out.attributes, 1u);
        EXPECT_EQ(out.zero, 0u);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(out.acc[k], c.m.acceleration[k]) << "raw acceleration";
            EXPECT_EQ(out.gyro[k], 0);
            EXPECT_EQ(out.angle[k], 0);
        }
        // The matrix takes the measured direction of gravity onto straight down.
        float r = sqrtf(c.m.acceleration[0] * c.m.acceleration[0] +
                        c.m.acceleration[1] * c.m.acceleration[1] +
                        c.m.acceleration[2] * c.m.acceleration[2]);
        if (r > 0.85f && r < 1.15f)
            for (int row = 0; row < 3; row++) {
                float d = 0;
                for (int k = 0; k < 3; k++)
                    d += out.m[3 * row + k] * c.m.acceleration[k] / r;
                EXPECT_NEAR(d, row == 2 ? -1 : 0, 1e-6) << "row " << row;
            }
    }
}

TEST(SixAxisFusion, NoSensorGivesTheRestValues)
{
    HidMotionState s = {};
    Sample out = step(&s, nullptr, 16666666, 3);
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(out.m, identity, sizeof identity), 0);
    EXPECT_EQ(out.acc[0], 0);
    EXPECT_EQ(out.acc[1], 0);
    EXPECT_EQ(out.acc[2], -1);
    EXPECT_EQ(out.gyro[0] + out.gyro[1] + out.gyro[2], 0);
    EXPECT_EQ(out.dt, 16666666u);
    EXPECT_EQ(s.quaternion[0], 1);
    EXPECT_EQ(s.was_valid, 0);

    // A sensor that stops delivering leaves the estimate it fed: identity, no angle.
    PadMotion turning = motion(1, 0, 0, 0, 0, 2);
    step(&s, &turning, 16666666);
    step(&s, &turning, 16666666);
    EXPECT_NE(s.angle[2], 0);
    PadMotion gone = turning;
    gone.valid = 0;
    out = step(&s, &gone, 16666666);
    EXPECT_EQ(s.was_valid, 0);
    EXPECT_EQ(s.quaternion[0], 1);
    EXPECT_EQ(s.angle[2], 0);
    EXPECT_EQ(out.acc[2], -1);
    EXPECT_EQ(out.gyro[2], 0);
}

TEST(SixAxisFusion, TurningFollowsTheGyroAndGravity)
{
    // A sensor turning about x at 1 rad/s for two seconds at 60 samples a second, its
    // accelerometer reading gravity where that turn puts it. The estimate integrates each
    // sample's rate over the step after it, so it runs one step (1/60 rad here) ahead of
    // the reading; within that it stays on the true rotation, and the angle is the turn.
    HidMotionState s = {};
    const uint64_t dt = 16666667;
    const double lead = dt * 1e-9;
    double worst = 0, worst_ahead = 0;
    Sample out = {};
    for (int i = 0; i <= 120; i++) {
        double a = i * lead;
        double q[4] = {cos(a / 2), sin(a / 2), 0, 0}, want[9], ahead[9];
        float g[3];
        gravity_in_sensor(q, g);
        PadMotion m = motion(g[0], g[1], g[2], 1, 0, 0);
        out = step(&s, &m, i ? dt : 0);
        rotation_x(a, want);
        rotation_x(a + lead, ahead);
        worst = fmax(worst, matrix_error(out.m, want));
        if (i >= 60)
            worst_ahead = fmax(worst_ahead, matrix_error(out.m, ahead));
    }
    EXPECT_LT(worst, 1.05 * lead);
    EXPECT_LT(worst_ahead, 2e-3);
    EXPECT_NEAR(out.angle[0], 120 * lead, 1e-4);
    EXPECT_EQ(out.angle[1], 0);

    // A yaw turn: gravity says nothing about it, the gyro alone carries it.
    HidMotionState y = {};
    for (int i = 0; i <= 60; i++) {
        PadMotion m = motion(0, 0, -1, 0, 0, (float)M_PI);
        out = step(&y, &m, i ? dt : 0);
    }
    double a = 60 * dt * 1e-9 * M_PI;
    const double want[9] = {cos(a), -sin(a), 0, sin(a), cos(a), 0, 0, 0, 1};
    EXPECT_LT(matrix_error(out.m, want), 1e-3);
}

TEST(SixAxisFusion, GravityHoldsADriftingGyroLevel)
{
    // Lying still while the gyro claims 0.1 rad/s about x: uncorrected that is a full
    // radian of tilt after ten seconds; the correction keeps the estimate within the
    // bias divided by its gain.
    HidMotionState s = {};
    Sample out = {};
    for (int i = 0; i <= 600; i++) {
        PadMotion m = motion(0, 0, -1, 0.1f, 0, 0);
        out = step(&s, &m, i ? 16666667 : 0);
    }
    double tilt = acos(fmin(1.0, (double)out.m[8]));
    EXPECT_LT(tilt, 0.05);
    EXPECT_GT(tilt, 0.03) << "the bias still shows a little";
    EXPECT_NEAR(out.angle[0], 1.0, 1e-3) << "the angle is the raw integral";
}

TEST(SixAxisFusion, ALongGapCountsAsATenthOfASecond)
{
    HidMotionState s = {};
    PadMotion m = motion(0, 0, -1, 0, 0, 1);
    step(&s, &m, 0);
    Sample out = step(&s, &m, 2000000000);
    EXPECT_EQ(out.dt, 100000000u);
    EXPECT_NEAR(out.angle[2], 0.1, 1e-6);
}

TEST(SixAxisFusion, AtRest)
{
    struct Case {
        const char *name;
        PadMotion m;
        int rest;
    } cases[] = {
        {"flat and still", motion(0, 0, -1), 1},
        {"a slow drift", motion(0, 0, -1, 0.04f, 0, 0), 1},
        {"turning", motion(0, 0, -1, 0.06f, 0, 0), 0},
        {"shaken", motion(0, 0, -1.5f), 0},
        {"falling", motion(0, 0, -0.5f), 0},
        {"no valid sample", PadMotion{{0, 0, 5}, {9, 9, 9}, 0}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hid_motion_at_rest(&c.m), c.rest) << c.name;
    EXPECT_EQ(hid_motion_at_rest(nullptr), 1);
}

// ---- touch ----

struct Touch {
    uint64_t dt;
    uint32_t attributes, finger, x, y, dx, dy, rotation, zero;
};
struct TouchOut {
    uint64_t sampling, count;
    Touch t[16];
};
static_assert(sizeof(TouchOut) == HID_TOUCH_STATE_SIZE);

TouchOut touch_frame(HidFingers *f, const TouchState &seen, uint64_t n = 1)
{
    TouchOut out;
    hid_touch_sample(f, &seen, n, (uint8_t *)&out);
    return out;
}

TEST(TouchSampling, ATouchStartsHoldsAndEnds)
{
    HidFingers f = {};
    TouchState seen = {};
    seen.down = 1u << 3;
    seen.x[3] = 100;
    seen.y[3] = 200;
    // One frame down, then lifted: three frames at the first position, 1 then 0 then 2.
    struct Frame {
        bool down;
        uint32_t x;
        uint64_t count;
        uint32_t attributes, at_x;
    } frames[] = {
        {true, 100, 1, 1, 100},
        {false, 0, 1, 0, 100},
        {false, 0, 1, 2, 100},
        {false, 0, 0, 0, 0},
        {true, 300, 1, 1, 300},
        {true, 310, 1, 0, 300},
        {true, 320, 1, 0, 320},
        {false, 0, 1, 2, 320},
        // Down again in the frame that takes its end away: picked up one frame later.
        {true, 400, 0, 0, 0},
        {true, 400, 1, 1, 400},
    };
    uint64_t n = 10;
    for (const Frame &fr : frames) {
        SCOPED_TRACE(n);
        seen.down = fr.down ? 1u << 3 : 0;
        seen.x[3] = fr.x;
        TouchOut out = touch_frame(&f, seen, n);
        EXPECT_EQ(out.sampling, n);
        ASSERT_EQ(out.count, fr.count);
        if (fr.count) {
            EXPECT_EQ(out.t[0].attributes, fr.attributes);
            EXPECT_EQ(out.t[0].finger, 3u);
            EXPECT_EQ(out.t[0].x, fr.at_x);
            EXPECT_EQ(out.t[0].y, 200u);
            EXPECT_EQ(out.t[0].dx, 90u);
            EXPECT_EQ(out.t[0].dy, 90u);
            EXPECT_EQ(out.t[0].dt, 0u);
            EXPECT_EQ(out.t[0].rotation + out.t[0].zero, 0u);
        }
        for (uint64_t k = out.count; k < 16; k++)
            EXPECT_EQ(out.t[k].x + out.t[k].finger + out.t[k].attributes, 0u) << "slot " << k;
        n++;
    }
}

TEST(TouchSampling, SixteenTouchesInPointOrder)
{
    HidFingers f = {};
    TouchState seen = {};
    // Down in reverse order, over three frames; reported in point order.
    for (int i = 15; i >= 0; i--) {
        seen.down |= 1u << i;
        seen.x[i] = 10u * (uint32_t)i;
        seen.y[i] = 5;
        if (i % 6 == 0)
            touch_frame(&f, seen);
    }
    TouchOut out = touch_frame(&f, seen);
    ASSERT_EQ(out.count, 16u);
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_EQ(out.t[i].finger, i);
        EXPECT_EQ(out.t[i].x, 10 * i);
    }
}

} // namespace
