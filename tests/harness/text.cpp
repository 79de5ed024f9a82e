// Byte strings for failure messages and for expected output.
#include "harness.hpp"

#include <cstdio>

namespace harness {

// Turns bytes into printable ASCII for messages, and builds the cursor movement that expected
// output contains. The overload for vectors views its bytes as characters and hands them to this
// one.
std::string visible(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case 0x1b:
            out += "\\e";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            // Bytes from 0x7f up are escaped one by one, so a UTF-8 é shows as \xc3\xa9.
            if (byte < 0x20 || byte >= 0x7f) {
                char code[8];
                std::snprintf(code, sizeof code, "\\x%02x", byte);
                out += code;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string visible(const std::vector<unsigned char>& bytes) {
    return visible(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The row goes first, then the column: (10, 3) gives ESC[3d ESC[10G.
std::string goto_xy(int x, int y) {
    return "\x1b[" + std::to_string(y) + "d\x1b[" + std::to_string(x) + "G";
}

} // namespace harness
