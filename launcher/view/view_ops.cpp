// The two views of a run (view_ops.h).
#include "launcher/view/view_ops.h"

#include <signal.h>

#include <atomic>

#include "launcher/say/say.h"
#include "launcher/view/live_pure.h"
#include "launcher/view/plain.h"
#include "launcher/view/plain_keys.h"
#include "platform/layout.h"
#include "platform/platform.h"

namespace mox::launch {

namespace {

// The key that the plain view keeps in the keyboard ring: the space bar.
constexpr uint16_t BATCH_KEY = 0x3920;
// Esc, as the keyboard puts it in the ring.
constexpr uint16_t ESC_KEY = 0x011B;

// Esc typed on the terminal of a plain run (plain_keys.h), since its start.
bool g_plain_escaped = false;

bool ring_empty(const uint8_t* image) {
    auto word = [image](uint32_t at) {
        auto* w = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(image) + at);
        return std::atomic_ref<uint16_t>(*w).load(std::memory_order_acquire);
    };
    return word(BDA_KBD_HEAD) == word(BDA_KBD_TAIL);
}

bool live_begin(const ViewStart& how) {
    LiveOptions options;
    options.colour = how.colour;
    options.title = how.title;
    if (!live_start(options)) return false;
    // Lines said while the screen is up wait until it is down.
    say_hold();
    return true;
}

// The worker starts on the screen the program lending the terminal left.
void live_prepare(RunSpec& spec) {
    if (!live_screen_left()) return;
    spec.tamper = [fill = live_screen_left(), before = spec.tamper](uint8_t* image) {
        fill(image + VIDEO_COLOUR);
        if (before) before(image);
    };
}

bool live_step(uint8_t* image, const Progress& progress) {
    live_tick(image, progress);
    return live_interrupted() && live_signal() == SIGQUIT;
}

bool live_ran(const ImageCopy&) {
    return live_escape_typed();
}

void live_end(const Progress& last) {
    live_finish(last);
    live_stop();
    say_release();
}

bool plain_start(const ViewStart& how) {
    plain_begin(how.progress, how.status_texts);
    g_plain_escaped = false;
    plain_keys_begin();
    return true;
}

// No screen: nobody can press a key, so the ring is never left empty.
// Between entries the workers read and ignore any key but Esc; where a
// worker waits for one (its disk-full stop) it finds one at once and ends
// with its status of 255, as after any key.
void plain_prepare(RunSpec& spec) {
    spec.keys.push_back(BATCH_KEY);
}

// The status line is sampled each tick; its last texts are read from the
// screen the run leaves (plain_ran).
bool plain_step(uint8_t* image, const Progress& progress) {
    if (ring_empty(image)) bios_key_store(image, BATCH_KEY);
    // Esc goes to the worker, which stops its walk before the next entry;
    // the user is told at once.
    if (!g_plain_escaped && plain_keys_escape()) {
        g_plain_escaped = true;
        bios_key_store(image, ESC_KEY);
        plain_line(stopping_text(progress));
    }
    plain_status_texts(image);
    plain_progress(progress);
    return false;
}

bool plain_ran(const ImageCopy& image) {
    if (image.size() == MEM_SIZE) plain_status_texts(image.data());
    return g_plain_escaped;
}

void plain_stop(const Progress& last) {
    plain_progress(last, true);
    plain_end();
    plain_keys_end();
}

bool plain_escaped() {
    return g_plain_escaped;
}

// Without a screen, which worker is shown means nothing: the lines say the
// sum of them all.
bool plain_side_step(uint8_t* image, const Progress& whole) {
    Progress progress = whole;
    progress.shown.clear();
    progress.others.clear();
    if (!g_plain_escaped && plain_keys_escape()) {
        g_plain_escaped = true;
        bios_key_store(image, ESC_KEY);
        plain_line(stopping_text(progress));
    }
    plain_progress(progress);
    return false;
}

}  // namespace

const ViewOps LIVE_VIEW{true,     live_begin, live_prepare,      live_step,
                        live_ran, live_end,   live_escape_typed, live_step};
const ViewOps PLAIN_VIEW{false,     plain_start, plain_prepare, plain_step,
                         plain_ran, plain_stop,  plain_escaped, plain_side_step};

const ViewOps& start_view(bool batch, const ViewStart& how) {
    if (!batch && LIVE_VIEW.start(how)) return LIVE_VIEW;
    PLAIN_VIEW.start(how);
    return PLAIN_VIEW;
}

}  // namespace mox::launch
