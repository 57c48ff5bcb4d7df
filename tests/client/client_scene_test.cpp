// A Sound node heard by a listener, from worked geometry: where the ellipsoids end (found from their foci),
// the fall in dB between them, the pan ahead, behind and beside a listener however turned, and the fields
// that describe no ellipsoids.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sound_client.h"

namespace {

// A node at the origin facing +Z whose inner ellipsoid reaches 2 ahead and 1 behind, the outer 20 and 4.
SoundClientSoundNode facingNode() {
    SoundClientSoundNode node;
    client_sound_node_init(&node);
    node.minFront = 2;
    node.minBack = 1;
    node.maxFront = 20;
    node.maxBack = 4;
    return node;
}

SoundClientListener listenerAt(float x, float y, float z) {
    SoundClientListener listener;
    client_listener_init(&listener);
    listener.position[0] = x;
    listener.position[1] = y;
    listener.position[2] = z;
    return listener;
}

SoundClientSceneLevel levelFor(const SoundClientSoundNode& node, const SoundClientListener& listener) {
    SoundClient client;
    client_init(&client);
    SoundClientSceneLevel level;
    EXPECT_EQ(client_scene_level(&client, &node, &listener, &level), 0) << client.error;
    return level;
}

// How far from the focus at the origin an ellipsoid with its other focus at (0, 0, front - back) and major
// axis front + back reaches in the direction (sin t, 0, cos t): the distance where the two focal distances
// sum to the major axis, found by halving.
double reachByFoci(double front, double back, double t) {
    double low = 0, high = front + back;
    for (int i = 0; i < 200; i++) {
        double r = (low + high) / 2;
        double x = r * std::sin(t), z = r * std::cos(t);
        double other = std::sqrt(x * x + (z - (front - back)) * (z - (front - back)));
        (r + other < front + back ? low : high) = r;
    }
    return low;
}

// The listener on the axis ahead and behind, and off it at several angles: inside the inner ellipsoid the
// full level, halfway between the surfaces -10 dB, and nothing just beyond the outer one.
TEST(ClientScene, EllipsoidsFromTheirFoci) {
    SoundClientSoundNode node = facingNode();
    for (double degrees : {0.0, 30.0, 60.0, 90.0, 120.0, 150.0, 180.0}) {
        double t = degrees * M_PI / 180;
        double inner = reachByFoci(2, 1, t), outer = reachByFoci(20, 4, t);
        struct Case {
            double distance;
            int inside;
            double db;
        } cases[] = {
            {0.0, 2, 0.0},
            {inner * 0.999, 2, 0.0},
            {inner + (outer - inner) * 0.25, 1, -5.0},
            {(inner + outer) / 2, 1, -10.0},
            {outer * 0.9999, 1, -20.0},
            {outer * 1.001, 0, -HUGE_VAL},
        };
        for (const Case& c : cases) {
            SoundClientSceneLevel level =
                levelFor(node, listenerAt(static_cast<float>(c.distance * std::sin(t)), 0,
                                          static_cast<float>(c.distance * std::cos(t))));
            EXPECT_EQ(level.inside, c.inside) << degrees << " degrees, distance " << c.distance;
            if (c.inside == 0) {
                EXPECT_EQ(level.amplitude, 0.0f);
                EXPECT_EQ(level.wantedLeft + level.wantedRight, 0.0);
                continue;
            }
            EXPECT_NEAR(level.attenuationDb, c.db, 0.01) << degrees << " degrees, distance " << c.distance;
        }
    }
    // The worked ends on the axis: 2 and 20 ahead, 1 and 4 behind; halfway ahead is 11, behind 2.5.
    EXPECT_NEAR(levelFor(node, listenerAt(0, 0, 11)).attenuationDb, -10.0, 1e-4);
    EXPECT_NEAR(levelFor(node, listenerAt(0, 0, -2.5f)).attenuationDb, -10.0, 1e-4);
    // Beside the focus the inner one reaches 2 x 2 x 1 / 3, the outer 2 x 20 x 4 / 24.
    EXPECT_NEAR(levelFor(node, listenerAt(4, 0, 0)).attenuationDb, -10.0, 1e-4);
    EXPECT_EQ(levelFor(node, listenerAt(0, 0, 20.01f)).inside, 0);
    EXPECT_EQ(levelFor(node, listenerAt(0, 0, -4.01f)).inside, 0);
    EXPECT_EQ(levelFor(node, listenerAt(0, 0, 19.99f)).inside, 1);
}

// The direction may point anywhere, with any length, and the node may sit anywhere.
TEST(ClientScene, TheNodeCanBeMovedAndTurned) {
    SoundClientSoundNode node = facingNode();
    node.location[0] = 10;
    node.location[1] = -3;
    node.location[2] = 5;
    node.direction[0] = -7;  // facing -X
    node.direction[2] = 0;
    EXPECT_NEAR(levelFor(node, listenerAt(-1, -3, 5)).attenuationDb, -10.0, 1e-4);     // 11 ahead
    EXPECT_NEAR(levelFor(node, listenerAt(12.5f, -3, 5)).attenuationDb, -10.0, 1e-4);  // 2.5 behind
    EXPECT_NEAR(levelFor(node, listenerAt(10, 1, 5)).attenuationDb, -10.0, 1e-4);      // 4 beside
    EXPECT_EQ(levelFor(node, listenerAt(-10.5f, -3, 5)).inside, 0);
}

// Intensity scales the level; inside the inner ellipsoid intensity 1 is the file's own level (0.98).
TEST(ClientScene, IntensityAndTheFileLevel) {
    SoundClientSoundNode node = facingNode();
    SoundClientSceneLevel full = levelFor(node, listenerAt(0, 0, 1));
    EXPECT_EQ(full.amplitude, 0.98f);
    EXPECT_EQ(full.balance, 0.5f);
    EXPECT_DOUBLE_EQ(full.left, 1.0);
    EXPECT_DOUBLE_EQ(full.right, 1.0);
    node.intensity = 0.5f;
    SoundClientSceneLevel half = levelFor(node, listenerAt(0, 0, 1));
    EXPECT_DOUBLE_EQ(half.wantedLeft, 0.5);
    EXPECT_DOUBLE_EQ(half.left, 0.5);  // a step of its own: 2 / 4
    // At -20 dB and intensity 0.5 the level is 0.05: 2 / 40.
    SoundClientSceneLevel edge = levelFor(node, listenerAt(0, 0, 19.9999f));
    EXPECT_NEAR(edge.wantedLeft, 0.05, 1e-4);
    EXPECT_DOUBLE_EQ(edge.left, 0.05);
    node.intensity = 0;
    EXPECT_EQ(levelFor(node, listenerAt(0, 0, 1)).amplitude, 0.0f);
}

// Ahead, behind, beside, above; with the listener turned; equal power across the pan; spatialize 0 centred.
TEST(ClientScene, PanFromTheListenersView) {
    SoundClientSoundNode node;
    client_sound_node_init(&node);  // spheres of 1 and 10 around the origin
    const double turn = M_PI / 2;
    struct Case {
        const char* name;
        float x, y, z;  // listener
        float axis[3];  // its orientation
        double angle;
        double pan;
    } cases[] = {
        {"ahead", 0, 0, 5, {0, 0, 1}, 0, 0.0},
        {"behind", 0, 0, -5, {0, 0, 1}, 0, 0.0},
        {"on the right", -5, 0, 0, {0, 0, 1}, 0, 1.0},
        {"on the left", 5, 0, 0, {0, 0, 1}, 0, -1.0},
        {"above", 0, -5, 0, {0, 0, 1}, 0, 0.0},
        {"right ahead at 30 degrees", -2.5f, 0, 4.330127f, {0, 0, 1}, 0, 0.5},
        {"left behind at 150 degrees", 2.5f, 0, -4.330127f, {0, 0, 1}, 0, -0.5},
        {"turned left: ahead is now on the right", 0, 0, 5, {0, 1, 0}, turn, 1.0},
        {"turned right: ahead is now on the left", 0, 0, 5, {0, 1, 0}, -turn, -1.0},
        {"turned round: the left is the right", 5, 0, 0, {0, 1, 0}, 2 * turn, 1.0},
        {"rolled onto its side: the right is above", -5, 0, 0, {0, 0, 1}, turn, 0.0},
        {"zero axis, no turn", -5, 0, 0, {0, 0, 0}, 0, 1.0},
    };
    for (const Case& c : cases) {
        SoundClientListener listener = listenerAt(c.x, c.y, c.z);
        for (int i = 0; i < 3; i++)
            listener.orientation[i] = c.axis[i];
        listener.orientation[3] = static_cast<float>(c.angle);
        SoundClientSceneLevel level = levelFor(node, listener);
        EXPECT_NEAR(level.pan, c.pan, 1e-5) << c.name;
        // Between the spheres at 5: the same level wherever the listener looks, shared with equal power.
        double levelGain = std::pow(10.0, -20.0 * 4 / 9 / 20);
        EXPECT_NEAR(level.wantedLeft * level.wantedLeft + level.wantedRight * level.wantedRight,
                    2 * levelGain * levelGain, 1e-6)
            << c.name;
        // The server's balance is the left's share; its reading truncates to hundredths.
        double share = level.wantedLeft / (level.wantedLeft + level.wantedRight);
        EXPECT_NEAR(client_hundredths_as_read(level.balance) / 100.0, share, 0.005 + 1e-9) << c.name;
        EXPECT_NEAR(level.left / (level.left + level.right), share, 0.005 + 1e-9) << c.name;
    }
    // The sides in numbers: all on one channel at sqrt 2 of the level; the amplitude gives half of that.
    SoundClientSceneLevel right = levelFor(node, listenerAt(-0.5f, 0, 0));
    EXPECT_EQ(right.balance, 0.0f);
    EXPECT_NEAR(right.wantedRight, M_SQRT2, 1e-9);
    EXPECT_NEAR(right.wantedLeft, 0.0, 1e-12);
    EXPECT_EQ(right.left, 0.0);
    EXPECT_NEAR(right.right, 4.0 / 3, 1e-12);  // 2 x the step 2/3, the nearest to 1/sqrt 2 in dB
    node.spatialize = 0;
    SoundClientSceneLevel centred = levelFor(node, listenerAt(-0.5f, 0, 0));
    EXPECT_EQ(centred.pan, 0.0);
    EXPECT_EQ(centred.balance, 0.5f);
    EXPECT_EQ(centred.amplitude, 0.98f);
}

// Fields that describe no ellipsoids are refused with the reason; those that describe thin ones work.
TEST(ClientScene, DegenerateFields) {
    struct Case {
        const char* name;
        void (*change)(SoundClientSoundNode*, SoundClientListener*);
        const char* errorPart;  // null: accepted
    } cases[] = {
        {"minFront beyond maxFront", [](SoundClientSoundNode* n, SoundClientListener*) { n->minFront = 30; },
         "min must not exceed max"},
        {"minBack beyond maxBack", [](SoundClientSoundNode* n, SoundClientListener*) { n->minBack = 5; },
         "min must not exceed max"},
        {"negative range", [](SoundClientSoundNode* n, SoundClientListener*) { n->minBack = -1; },
         "must not be negative"},
        {"zero direction", [](SoundClientSoundNode* n, SoundClientListener*) { n->direction[2] = 0; },
         "no front and back"},
        {"intensity above 1", [](SoundClientSoundNode* n, SoundClientListener*) { n->intensity = 1.5f; },
         "intensity 1.5 is outside 0..1"},
        {"NaN location", [](SoundClientSoundNode* n, SoundClientListener*) { n->location[1] = NAN; },
         "NaN or infinite"},
        {"infinite range", [](SoundClientSoundNode* n, SoundClientListener*) { n->maxFront = INFINITY; },
         "NaN or infinite"},
        {"NaN listener", [](SoundClientSoundNode*, SoundClientListener* l) { l->position[0] = NAN; },
         "NaN or infinite"},
        {"turn about no axis",
         [](SoundClientSoundNode*, SoundClientListener* l) {
             l->orientation[2] = 0;
             l->orientation[3] = 1;
         },
         "about the axis 0 0 0"},
        {"zero direction with spheres",
         [](SoundClientSoundNode* n, SoundClientListener*) {
             n->direction[2] = 0;
             n->minBack = n->minFront;
             n->maxBack = n->maxFront;
         },
         nullptr},
        {"min equal to max", [](SoundClientSoundNode* n, SoundClientListener*) { n->minFront = n->maxFront; },
         nullptr},
        {"min 0", [](SoundClientSoundNode* n, SoundClientListener*) { n->minFront = n->minBack = 0; },
         nullptr},
        {"back 0: a segment ahead",
         [](SoundClientSoundNode* n, SoundClientListener*) { n->minBack = n->maxBack = 0; }, nullptr},
    };
    for (const Case& c : cases) {
        SoundClientSoundNode node = facingNode();
        SoundClientListener listener = listenerAt(0, 0, 3);
        c.change(&node, &listener);
        SoundClient client;
        client_init(&client);
        SoundClientSceneLevel level;
        int r = client_scene_level(&client, &node, &listener, &level);
        if (c.errorPart) {
            EXPECT_EQ(r, SOUND_INVALID) << c.name;
            EXPECT_NE(std::string(client.error).find(c.errorPart), std::string::npos)
                << c.name << ": " << client.error;
        } else {
            EXPECT_EQ(r, 0) << c.name << ": " << client.error;
        }
    }
    // With min equal to max there is nothing between: full up to the surface, nothing beyond.
    SoundClientSoundNode sharp = facingNode();
    sharp.minFront = sharp.maxFront = 20;
    sharp.minBack = sharp.maxBack = 4;
    EXPECT_EQ(levelFor(sharp, listenerAt(0, 0, 19.9f)).inside, 2);
    EXPECT_EQ(levelFor(sharp, listenerAt(0, 0, 20.1f)).inside, 0);
    // With the back ranges 0 the ellipsoids are segments ahead: heard on the axis ahead only.
    SoundClientSoundNode segment = facingNode();
    segment.minBack = segment.maxBack = 0;
    EXPECT_EQ(levelFor(segment, listenerAt(0, 0, 1)).inside, 2);
    EXPECT_NEAR(levelFor(segment, listenerAt(0, 0, 11)).attenuationDb, -10.0, 1e-4);
    EXPECT_EQ(levelFor(segment, listenerAt(0.5f, 0, 1)).inside, 0);
    EXPECT_EQ(levelFor(segment, listenerAt(0, 0, -1)).inside, 0);
    // With min 0 the level falls from the location itself.
    SoundClientSoundNode point = facingNode();
    point.minFront = point.minBack = 0;
    EXPECT_NEAR(levelFor(point, listenerAt(0, 0, 10)).attenuationDb, -10.0, 1e-4);
    // A null argument is refused, not followed.
    SoundClient client;
    client_init(&client);
    SoundClientSceneLevel level;
    EXPECT_EQ(client_scene_level(&client, nullptr, nullptr, &level), SOUND_INVALID);
}

}  // namespace
