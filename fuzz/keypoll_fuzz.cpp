// Fuzz target: the key poll's gathering and recognition, over any bytes.
//
// An input is a series of key polls: a length byte (taken modulo 12, so
// polls of none to eleven bytes, past the five slots of the record) and then
// that many bytes, as getch would return them to the poll. After each poll
// the record and the recognised key must be what the key table says:
//  - the record holds the poll's last five bytes, each in the slot of its
//    position modulo 5, unwritten slots 0; KeyHit the byte when the poll took
//    exactly one, else 0; SingleKey 1 when it took at most one;
//  - only the four keys ever act, at most one per poll;
//  - m only for exactly the one byte 109, Esc only for exactly the one byte 27;
//  - Cursor left / right only when the record holds exactly 27 91 68 / 67 0 0.
// A poll leaves nothing behind for the next one.
//
// Built with clang's libFuzzer (COMMANDS_HOST_LIBFUZZER) it is the fuzzer;
// otherwise a replay program runs it over the files named on its command
// line, or without any over a fixed pseudo-random stream.
#include "console/keyboard.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using console::Key;

// How often each key was recognised: the replay shows that its stream
// reaches every one.
unsigned long Recognised[5] = {0, 0, 0, 0, 0};

[[noreturn]] void violated(const char* what, const std::uint8_t* poll, std::size_t n) {
    std::fprintf(stderr, "key poll invariant broken: %s\n  poll of %zu byte(s):", what, n);
    for (std::size_t i = 0; i < n; ++i) {
        std::fprintf(stderr, " %u", poll[i]);
    }
    std::fprintf(stderr, "\n  KeyCode %d %d %d %d %d, KeyHit %d, SingleKey %d\n",
                 console::KeyCode[0], console::KeyCode[1], console::KeyCode[2], console::KeyCode[3],
                 console::KeyCode[4], console::KeyHit, console::SingleKey);
    std::abort();
}

// Whether the record holds exactly `a b c 0 0`.
bool record_is(int a, int b, int c) {
    return console::KeyCode[0] == a && console::KeyCode[1] == b && console::KeyCode[2] == c &&
           console::KeyCode[3] == 0 && console::KeyCode[4] == 0;
}

// One poll of the n bytes at `poll`, checked.
void one_poll(const std::uint8_t* poll, std::size_t n) {
    console::KeyPollBegin();
    for (std::size_t i = 0; i < n; ++i) {
        console::KeyPollStore(poll[i]);
    }
    console::KeyPollEnd();

    // The record, against the key table's rule.
    int code[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        code[i % 5] = poll[i];
    }
    for (int slot = 0; slot < 5; ++slot) {
        if (console::KeyCode[slot] != code[slot]) {
            violated("KeyCode is not the poll's last five bytes", poll, n);
        }
    }
    if (console::KeyHit != (n == 1 ? poll[0] : 0)) {
        violated("KeyHit is not the single byte", poll, n);
    }
    if (console::SingleKey != (n <= 1 ? 1 : 0)) {
        violated("SingleKey does not say whether the poll took at most one byte", poll, n);
    }

    // The recognition.
    Key key = console::RecognizedKey();
    bool left = record_is(27, 91, 68);
    bool right = record_is(27, 91, 67);
    bool m = n == 1 && poll[0] == 109;
    bool esc = n == 1 && poll[0] == 27;
    if (int(left) + int(right) + int(m) + int(esc) > 1) {
        violated("more than one key holds for one poll", poll, n);
    }
    Key expected = left    ? Key::CursorLeft
                   : right ? Key::CursorRight
                   : m     ? Key::M
                   : esc   ? Key::Esc
                           : Key::None;
    if (key != expected) {
        violated(key == Key::M     ? "m recognised for other bytes than 109 alone"
                 : key == Key::Esc ? "Esc recognised for other bytes than 27 alone"
                 : key == Key::CursorLeft || key == Key::CursorRight
                     ? "a cursor key recognised for another record"
                     : "a key was missed or an unknown key acted",
                 poll, n);
    }
    ++Recognised[static_cast<int>(key)];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        std::size_t n = data[at++] % 12;
        if (n > size - at) {
            n = size - at;
        }
        one_poll(data + at, n);
        at += n;
    }
    return 0;
}

#ifndef COMMANDS_HOST_LIBFUZZER

namespace {

// The pseudo-random stream of the replay: the same on every run. Bytes are
// often those of the key table, so every key comes up, cursor keys with
// their trailing NULs among them.
struct Stream {
    std::uint64_t state = 0x2545f4914f6cdd1dull;
    unsigned next(unsigned bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(state >> 33) % bound;
    }
    std::vector<std::uint8_t> input() {
        static const std::uint8_t liked[] = {27, 91, 67, 68, 109, 0, 77, 79, 65, 3};
        std::vector<std::uint8_t> out;
        unsigned polls = 1 + next(8);
        for (unsigned p = 0; p < polls; ++p) {
            unsigned n = next(4) == 0 ? next(12) : next(6);
            out.push_back(static_cast<std::uint8_t>(n + 12 * next(21)));
            unsigned shape = next(4);
            for (unsigned i = 0; i < n; ++i) {
                std::uint8_t b;
                if (shape == 0 && i < 3) {
                    b = i == 0 ? 27 : i == 1 ? 91 : static_cast<std::uint8_t>(67 + next(2));
                } else if (shape == 1 && i >= 3) {
                    b = 0;
                } else {
                    b = next(2) == 0 ? liked[next(sizeof liked)]
                                     : static_cast<std::uint8_t>(next(256));
                }
                out.push_back(b);
            }
        }
        return out;
    }
};

// Runs the target over one file; false when it cannot be read.
bool replay_file(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        return false;
    }
    std::vector<std::uint8_t> data;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        data.push_back(static_cast<std::uint8_t>(c));
    }
    std::fclose(f);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

} // namespace

// keypoll-fuzz-replay [FILE...]: the named inputs, or the fixed stream.
int main(int argc, char** argv) {
    if (argc > 1) {
        bool read_all = true;
        for (int i = 1; i < argc; ++i) {
            read_all = replay_file(argv[i]) && read_all;
        }
        return read_all ? 0 : 1;
    }
    Stream stream;
    constexpr int inputs = 1000000;
    for (int i = 0; i < inputs; ++i) {
        std::vector<std::uint8_t> data = stream.input();
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    const char* names[] = {"none", "Cursor left", "Cursor right", "m", "Esc"};
    bool all = true;
    for (int k = 0; k < 5; ++k) {
        std::printf("%-12s %lu\n", names[k], Recognised[k]);
        all = all && Recognised[k] > 0;
    }
    if (!all) {
        std::fprintf(stderr, "the stream did not reach every key\n");
        return 1;
    }
    std::printf("%d inputs, every invariant held\n", inputs);
    return 0;
}

#endif
