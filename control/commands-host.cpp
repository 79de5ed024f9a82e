// commands-host: jog one stepper motor of a plotter by hand.
//
// The program opens the controller board's serial port, waits for the board's
// ready byte, draws the main menu and then turns keys into step commands:
// Cursor right moves the motor clockwise and Cursor left counterclockwise by
// the move length, m advances the move length, Esc asks before it ends the
// program. One thread, no timer; every wait sleeps.
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/signals.hpp"
#include "control/move.hpp"
#include "link/port.hpp"

#include <cstdio>
#include <cstdlib>

namespace control {

namespace {

// Asks "Exit program (y/n)?" on the prompt row: ends the program on y, blanks
// the row again on n, ignores every other byte.
void ExitPrompt() {
    std::int32_t prompt_row = console::MessageY + 1;
    console::clrscr(prompt_row, prompt_row);
    console::MessageText("Exit program (y/n)?", console::MessageX, prompt_row, 0);
    for (;;) {
        console::KeyHit = console::getch();
        if (console::KeyHit == 'y') {
            std::exit(0);
        }
        if (console::KeyHit == 'n') {
            break;
        }
        // No answer can come any more: leave as y would.
        if (console::KeyHit == EOF && console::InputEnded) {
            std::exit(0);
        }
    }
    console::clrscr(prompt_row, prompt_row);
}

// Shows the waiting message, takes one key poll and acts on its key; for ever.
[[noreturn]] void ControlLoop() {
    for (;;) {
        console::MessageText("Waiting for key press.", console::MessageX, console::MessageY, 0);
        console::KeyPoll();
        switch (console::RecognizedKey()) {
        case console::Key::CursorLeft:
            MoveMotor(serial::Direction::Counterclockwise);
            break;
        case console::Key::CursorRight:
            MoveMotor(serial::Direction::Clockwise);
            break;
        case console::Key::M:
            ToggleMoveLength();
            break;
        case console::Key::Esc:
            ExitPrompt();
            break;
        case console::Key::None:
            break;
        }
        // Once input has ended no key can come: the keys read have been acted on.
        if (console::InputEnded) {
            std::exit(0);
        }
    }
}

} // namespace

} // namespace control

// Arguments are ignored; the program ends only through the exit prompt.
int main(int, char**) {
    // A fatal signal during a key read must not leave the terminal's modes changed.
    console::GuardTerminalModes();

    // The port first: its failures land on the error row of the default geometry.
    serial::openport();

    // The waiting line stays in view for as long as the board takes.
    std::fputs("\n\nWaiting for 'X' from Arduino (Arduino pluged in?)...\n", stdout);
    serial::waitport();

    // The board is ready: measure the terminal and draw the first screen.
    console::GetTermSize();
    console::clrscr(1, console::MaxRows);
    console::PrintRow('-', console::MessageY - 1);
    console::PrintMenue_01();

    control::ControlLoop();
}
