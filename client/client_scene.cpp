// A scene's Sound node heard by its listener: the two ellipsoids of the node's fields give the level, the
// direction from the listener gives the pan, and both become the amplitude and balance the server plays.
#include <cmath>

#include "client_internal.h"

namespace {

struct SceneVector {
    double x, y, z;
};

SceneVector scene_vector(const float v[3]) {
    return SceneVector{v[0], v[1], v[2]};
}

double scene_dot(SceneVector a, SceneVector b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

bool scene_finite(const float* v, int n) {
    for (int i = 0; i < n; i++)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// v turned by angle about the unit axis k (Rodrigues).
SceneVector scene_turn(SceneVector v, SceneVector k, double angle) {
    double c = std::cos(angle), s = std::sin(angle);
    double along = scene_dot(k, v) * (1.0 - c);
    SceneVector cross{k.y * v.z - k.z * v.y, k.z * v.x - k.x * v.z, k.x * v.y - k.y * v.x};
    return SceneVector{v.x * c + cross.x * s + k.x * along, v.y * c + cross.y * s + k.y * along,
                       v.z * c + cross.z * s + k.z * along};
}

// How far from its focus an ellipsoid reaches at the angle whose cosine is c from its axis, when it reaches
// front ahead and back behind: the polar form r = p / (1 - e cos) with a = (front + back) / 2 and the
// focal distance (front - back) / 2 comes to 2 front back / (front (1 - c) + back (1 + c)).
double scene_reach(double front, double back, double c) {
    if (front > 0.0 && back > 0.0)
        return 2.0 * front * back / (front * (1.0 - c) + back * (1.0 + c));
    // One of them 0: the ellipsoid is the segment along the axis.
    const double onAxis = 1e-9;
    if (c >= 1.0 - onAxis)
        return front;
    if (c <= -1.0 + onAxis)
        return back;
    return 0.0;
}

bool scene_node_valid(SoundClient* client, const SoundClientSoundNode* node) {
    const float ranges[4] = {node->minFront, node->minBack, node->maxFront, node->maxBack};
    if (!scene_finite(node->location, 3) || !scene_finite(node->direction, 3) ||
        !std::isfinite(node->intensity) || !scene_finite(ranges, 4)) {
        client_fail(client, "the Sound node's fields must be numbers (one is NaN or infinite)");
        return false;
    }
    if (node->intensity < 0.0f || node->intensity > 1.0f) {
        client_fail(client, "the Sound node's intensity %g is outside 0..1",
                    static_cast<double>(node->intensity));
        return false;
    }
    for (float r : ranges)
        if (r < 0.0f) {
            client_fail(client,
                        "the Sound node's minFront %g, minBack %g, maxFront %g, maxBack %g must not be "
                        "negative",
                        static_cast<double>(ranges[0]), static_cast<double>(ranges[1]),
                        static_cast<double>(ranges[2]), static_cast<double>(ranges[3]));
            return false;
        }
    if (node->minFront > node->maxFront || node->minBack > node->maxBack) {
        client_fail(
            client,
            "the Sound node's inner ellipsoid reaches beyond its outer one (minFront %g, maxFront %g, "
            "minBack %g, maxBack %g): min must not exceed max",
            static_cast<double>(node->minFront), static_cast<double>(node->maxFront),
            static_cast<double>(node->minBack), static_cast<double>(node->maxBack));
        return false;
    }
    SceneVector d = scene_vector(node->direction);
    bool spheres = node->minFront == node->minBack && node->maxFront == node->maxBack;
    if (scene_dot(d, d) == 0.0 && !spheres) {
        client_fail(
            client,
            "the Sound node's direction is 0 0 0, so its ellipsoids have no front and back (only equal "
            "front and back ranges, spheres, need none)");
        return false;
    }
    return true;
}

bool scene_listener_valid(SoundClient* client, const SoundClientListener* listener) {
    if (!scene_finite(listener->position, 3) || !scene_finite(listener->orientation, 4)) {
        client_fail(client,
                    "the listener's position and orientation must be numbers (one is NaN or infinite)");
        return false;
    }
    const float* o = listener->orientation;
    if (o[0] == 0.0f && o[1] == 0.0f && o[2] == 0.0f && std::fmod(o[3], 2.0 * M_PI) != 0.0) {
        client_fail(client, "the listener's orientation turns by %g about the axis 0 0 0",
                    static_cast<double>(o[3]));
        return false;
    }
    return true;
}

// The pan from -1 (left) to 1 (right): the part of the way from the listener to the sound that points to the
// listener's right. A sound ahead, behind, above or below, or at the listener, is centred.
double scene_pan(const SoundClientListener* listener, SceneVector toSound) {
    double length = std::sqrt(scene_dot(toSound, toSound));
    if (length == 0.0)
        return 0.0;
    const float* o = listener->orientation;
    SceneVector axis{o[0], o[1], o[2]};
    double axisLength = std::sqrt(scene_dot(axis, axis));
    SceneVector local = toSound;
    if (axisLength > 0.0) {
        // Into the listener's own frame: the orientation undone.
        axis = SceneVector{axis.x / axisLength, axis.y / axisLength, axis.z / axisLength};
        local = scene_turn(toSound, axis, -static_cast<double>(o[3]));
    }
    double pan = local.x / length;
    return pan < -1.0 ? -1.0 : pan > 1.0 ? 1.0 : pan;
}

}  // namespace

void client_sound_node_init(SoundClientSoundNode* node) {
    *node = SoundClientSoundNode{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 1.0f, 1.0f, 1.0f, 10.0f, 10.0f, 1};
}

void client_listener_init(SoundClientListener* listener) {
    *listener = SoundClientListener{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}};
}

int client_scene_level(SoundClient* client, const SoundClientSoundNode* node,
                       const SoundClientListener* listener, SoundClientSceneLevel* out) {
    if (!node || !listener || !out) {
        client_fail(client, "client_scene_level needs a Sound node, a listener and a result");
        return SOUND_INVALID;
    }
    if (!scene_node_valid(client, node) || !scene_listener_valid(client, listener))
        return SOUND_INVALID;
    SceneVector fromSound{static_cast<double>(listener->position[0]) - node->location[0],
                          static_cast<double>(listener->position[1]) - node->location[1],
                          static_cast<double>(listener->position[2]) - node->location[2]};
    double distance = std::sqrt(scene_dot(fromSound, fromSound));
    SceneVector axis = scene_vector(node->direction);
    double axisLength = std::sqrt(scene_dot(axis, axis));
    // The cosine of the angle between the node's direction and the way to the listener; spheres need none.
    double c =
        distance > 0.0 && axisLength > 0.0 ? scene_dot(fromSound, axis) / (distance * axisLength) : 1.0;
    c = c < -1.0 ? -1.0 : c > 1.0 ? 1.0 : c;
    double inner = scene_reach(node->minFront, node->minBack, c);
    double outer = scene_reach(node->maxFront, node->maxBack, c);

    // Full inside the inner ellipsoid, then linear in dB along the way from the focus, to -20 dB on the
    // outer one; nothing beyond.
    out->inside = distance <= inner ? 2 : distance <= outer ? 1 : 0;
    out->attenuationDb = out->inside == 2   ? 0.0
                         : out->inside == 1 ? -20.0 * (distance - inner) / (outer - inner)
                                            : -HUGE_VAL;
    double level = out->inside ? node->intensity * std::pow(10.0, out->attenuationDb / 20.0) : 0.0;

    SceneVector toSound{-fromSound.x, -fromSound.y, -fromSound.z};
    out->pan = node->spatialize ? scene_pan(listener, toSound) : 0.0;
    // Equal power: at pan p the channels are sqrt 2 cos and sqrt 2 sin of (p + 1) pi / 4 times the level, 1
    // each in the centre and sqrt 2 (+3 dB) on one side.
    double angle = (out->pan + 1.0) * M_PI / 4.0;
    out->wantedLeft = level * M_SQRT2 * std::cos(angle);
    out->wantedRight = level * M_SQRT2 * std::sin(angle);
    if (out->pan == 0.0)
        out->wantedLeft = out->wantedRight = level;
    SoundClientChannels channels;
    client_level_for_channels(client, out->wantedLeft, out->wantedRight, &channels);
    out->amplitude = channels.amplitude;
    out->balance = channels.balance;
    out->left = channels.left;
    out->right = channels.right;
    return 0;
}
