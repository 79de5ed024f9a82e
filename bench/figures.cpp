// The table of the run's figures.
#include "figures.hpp"

#include <algorithm>
#include <cstdarg>
#include <vector>

namespace bench {

namespace {

// Shared state of the whole run: record keeps at most one entry per order here, print_table and
// all_passed read it, and nothing locks it, so calls must not overlap across threads.
std::vector<Figure> Figures;
std::vector<std::string> Notes;

} // namespace

void record(const Figure& figure) {
    // Only the order identifies a figure, so a second record at order 40 overwrites the first even
    // under another name.
    auto same = std::find_if(Figures.begin(), Figures.end(),
                             [&figure](const Figure& f) { return f.order == figure.order; });
    if (same != Figures.end()) {
        *same = figure;
    } else {
        Figures.push_back(figure);
    }
}

void record_failure(int order, const std::string& name, const std::string& target,
                    const std::string& reason) {
    // The false pass makes all_passed fail, unless a later record with the same order replaces
    // this one.
    record({order, name, "not measured: " + reason, target, false});
}

void note(const std::string& text) {
    Notes.push_back(text);
}

void print_table(std::FILE* out) {
    // Sorting a copy leaves the recorded list as it was.
    std::vector<Figure> sorted = Figures;
    std::sort(sorted.begin(), sorted.end(),
              [](const Figure& a, const Figure& b) { return a.order < b.order; });
    // The starting widths are the lengths of the headings "figure", "measured" and "target", so
    // these fit even above short cells.
    std::size_t name_width = 6, measured_width = 8, target_width = 6;
    for (const Figure& f : sorted) {
        name_width = std::max(name_width, f.name.size());
        measured_width = std::max(measured_width, f.measured.size());
        target_width = std::max(target_width, f.target.size());
    }
    auto line = [&](const std::string& name, const std::string& measured, const std::string& target,
                    const std::string& verdict) {
        // Each * takes its width as an int argument, hence the casts.
        std::fprintf(out, "%-*s  %-*s  %-*s  %s\n", static_cast<int>(name_width), name.c_str(),
                     static_cast<int>(measured_width), measured.c_str(),
                     static_cast<int>(target_width), target.c_str(), verdict.c_str());
    };
    std::fprintf(out, "\n");
    line("figure", "measured", "target", "result");
    line(std::string(name_width, '-'), std::string(measured_width, '-'),
         std::string(target_width, '-'), "------");
    for (const Figure& f : sorted) {
        line(f.name, f.measured, f.target, f.pass ? "pass" : "FAIL");
    }
    if (!Notes.empty()) {
        std::fprintf(out, "\n");
    }
    for (const std::string& text : Notes) {
        std::fprintf(out, "%s\n", text.c_str());
    }
    std::fflush(out);
}

bool all_passed() {
    // all_of is true for an empty list, so without this check a run that recorded nothing would
    // pass.
    return !Figures.empty() &&
           std::all_of(Figures.begin(), Figures.end(), [](const Figure& f) { return f.pass; });
}

std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    // Longer results are cut to 511 characters plus the terminating null.
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

} // namespace bench
