// An emulated screen fed from any byte stream: the kernel rig's console, and
// the pty of every Host.
#include "harness.hpp"

#include <vterm.h>

namespace harness {

namespace {

// The emulated terminal's answers, collected for the feeder to send back.
void keep_answer(const char* bytes, size_t len, void* user) {
    // Called from within vterm_input_write, so feed() already holds lock_ and taking it here would
    // deadlock.
    static_cast<std::string*>(user)->append(bytes, len);
}

} // namespace

StreamScreen::StreamScreen(int rows, int cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // libvterm wants the screen reset once before its first use.
    vterm_screen_reset(screen_, 1);
    // The emulator keeps the address of answers_, so this object must stay where it is while vt_
    // lives.
    vterm_output_set_callback(vt_, keep_answer, &answers_);
}

StreamScreen::~StreamScreen() {
    // Frees the screen as well, which belongs to vt_.
    vterm_free(vt_);
}

std::string StreamScreen::feed(const char* data, std::size_t size) {
    std::string answers;
    {
        // One lock covers the raw bytes and the emulator, so a waiter sees both at the same point
        // of the stream.
        std::lock_guard<std::mutex> hold(lock_);
        raw_.append(data, size);
        vterm_input_write(vt_, data, size);
        // The swap leaves answers_ empty, so each answer is handed out once.
        answers.swap(answers_);
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    changed_.notify_all();
    return answers;
}

void StreamScreen::end() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
    }
    changed_.notify_all();
}

bool StreamScreen::wait_end(Patience p) {
    std::unique_lock<std::mutex> hold(lock_);
    // The condition is tested before sleeping, so an end that came earlier is not missed.
    return changed_.wait_for(hold, p, [this] { return ended_; });
}

void StreamScreen::resize(int rows, int cols) {
    std::lock_guard<std::mutex> hold(lock_);
    // Each zero is replaced by itself: 0 rows and 100 columns give 24 x 100.
    vterm_set_size(vt_, rows != 0 ? rows : 24, cols != 0 ? cols : 80);
}

bool StreamScreen::wait_screen(const std::function<bool(const Screen&)>& done, Patience p) {
    // A fixed deadline: output that keeps waking the loop does not extend the wait.
    auto until = std::chrono::steady_clock::now() + p;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // `done` runs with lock_ held, so it must look only at the Screen it is given; calling
        // row() or raw() of this object would deadlock.
        if (done(Screen(vt_, screen_))) {
            return true;
        }
        if (ended_ || changed_.wait_until(hold, until) == std::cv_status::timeout) {
            // One last look, for output that arrived just as the time ran out.
            return done(Screen(vt_, screen_));
        }
    }
}

bool StreamScreen::wait_text(std::string_view text, Patience p) {
    return wait_screen([text](const Screen& s) { return s.contains(text); }, p);
}

bool StreamScreen::wait_row(int y, std::string_view text, Patience p) {
    return wait_screen(
        [y, text](const Screen& s) { return s.row(y).find(text) != std::string::npos; }, p);
}

bool StreamScreen::wait_raw(std::string_view bytes, std::size_t from, Patience p, std::size_t* at) {
    auto until = std::chrono::steady_clock::now() + p;
    std::unique_lock<std::mutex> hold(lock_);
    auto found = [&] {
        // Searches again from `from` each time, so bytes split between two feeds are found once
        // the rest arrives.
        std::size_t where = from <= raw_.size() ? raw_.find(bytes, from) : std::string::npos;
        // `at` is written only on a match and otherwise keeps its value.
        if (where != std::string::npos && at != nullptr) {
            *at = where;
        }
        return where != std::string::npos;
    };
    while (!found()) {
        if (ended_ || changed_.wait_until(hold, until) == std::cv_status::timeout) {
            return found();
        }
    }
    return true;
}

std::string StreamScreen::row(int y) {
    std::lock_guard<std::mutex> hold(lock_);
    // Returns a copy made under the lock, which later feeds do not change.
    return Screen(vt_, screen_).row(y);
}

std::string StreamScreen::cell(int x, int y) {
    std::lock_guard<std::mutex> hold(lock_);
    return Screen(vt_, screen_).cell(x, y);
}

Cursor StreamScreen::cursor() {
    std::lock_guard<std::mutex> hold(lock_);
    return Screen(vt_, screen_).cursor();
}

std::string StreamScreen::dump() {
    std::lock_guard<std::mutex> hold(lock_);
    return Screen(vt_, screen_).dump();
}

std::string StreamScreen::raw() {
    std::lock_guard<std::mutex> hold(lock_);
    return raw_;
}

std::size_t StreamScreen::raw_size() {
    std::lock_guard<std::mutex> hold(lock_);
    // Taken before an action, this size can serve as `from` in wait_raw, so that only later output
    // matches.
    return raw_.size();
}

} // namespace harness
