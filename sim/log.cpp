// The board's log: kept in memory for the tests and written to a file or
// stderr as the options say.
#include "board_state.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace boardsim {

namespace {

// The memory log keeps its newest part when it outgrows this.
constexpr std::size_t log_limit = 4u << 20;

} // namespace

void log(Board& board, const char* format, ...) {
    char text[512];
    double seconds = std::chrono::duration<double>(Clock::now() - board.born).count();
    int head = std::snprintf(text, sizeof text, "[%10.3f] ", seconds);
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + head, sizeof text - static_cast<std::size_t>(head), format, args);
    va_end(args);
    if (board.log_file != nullptr) {
        std::fprintf(board.log_file, "%s\n", text);
        std::fflush(board.log_file);
    }
    std::lock_guard<std::mutex> hold(board.lock);
    board.log += text;
    board.log += '\n';
    if (board.log.size() > log_limit) {
        std::size_t cut = board.log.find('\n', board.log.size() - log_limit / 2);
        board.log.erase(0, cut == std::string::npos ? board.log.size() : cut + 1);
    }
}

} // namespace boardsim
