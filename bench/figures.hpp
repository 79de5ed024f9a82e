// The figures of one bench run: each benchmark records what it measured
// against its target, and the run ends with a table of them all.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

struct Figure {
    int order = 0;        // place in the table
    std::string name;     // what was measured
    std::string measured; // the figure, with its unit
    std::string target;   // the bound it is held to
    bool pass = false;
};

// Records one figure; a later record with the same `order` replaces it.
void record(const Figure& figure);

// Records a figure that could not be measured, with the reason.
void record_failure(int order, const std::string& name, const std::string& target,
                    const std::string& reason);

// Adds a line to the notes printed below the table.
void note(const std::string& text);

// Prints the table of all figures recorded so far, in their order, and the
// notes.
void print_table(std::FILE* out);

// True when every figure recorded met its target (and at least one was).
bool all_passed();

// printf into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

} // namespace bench
