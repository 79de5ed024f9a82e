// commands-host: jog one stepper motor of a plotter by hand.
//
// The program opens the controller board's serial port, waits for the board's
// ready byte, draws the main menu and then turns keys into step commands:
// Cursor right moves the motor clockwise and Cursor left counterclockwise by
// the move length, m advances the move length, Esc asks before it ends the
// program. One thread, no timer; every wait sleeps. A resize of the window,
// or a continue after a stop, redraws the whole screen at the next moment the
// program may write: the next pass of the loop, or at once at the exit prompt.
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/signals.hpp"
#include "control/move.hpp"
#include "link/port.hpp"

#include <cstdio>
#include <cstdlib>

namespace control {

namespace {

// Writes the waiting message on the message row.
void ShowWaitingMessage() {
    console::MessageText("Waiting for key press.", console::MessageX, console::MessageRow(), 0);
}

// Blanks the prompt row and writes the exit prompt there.
void ShowExitPrompt() {
    console::clrscr(console::PromptRow(), console::PromptRow());
    console::MessageText("Exit program (y/n)?", console::MessageX, console::PromptRow(), 0);
}

// The whole screen again after a resize or a stop, with the error row as it
// stood and, with `prompt`, the message and prompt rows of the exit prompt.
void Redraw(bool prompt) {
    console::RedrawScreen(MoveLength);
    if (prompt) {
        ShowWaitingMessage();
        ShowExitPrompt();
    }
}

// Asks "Exit program (y/n)?" on the prompt row: ends the program on y, blanks
// the row again on n, ignores every other byte; redraws on a screen change.
void ExitPrompt() {
    ShowExitPrompt();
    for (;;) {
        console::KeyHit = console::getch_waking();
        if (console::KeyHit == console::YesByte) {
            std::exit(0);
        }
        if (console::KeyHit == console::NoByte) {
            break;
        }
        // No answer can come any more: leave as y would.
        if (console::KeyHit == EOF && console::InputEnded) {
            std::exit(0);
        }
        if (console::TakeScreenChange()) {
            Redraw(true);
        }
    }
    console::clrscr(console::PromptRow(), console::PromptRow());
}

// Shows the waiting message, takes one key poll and acts on its key; for ever.
[[noreturn]] void ControlLoop() {
    for (;;) {
        // A resize or a stop since the last pass, a move's time included.
        if (console::TakeScreenChange()) {
            Redraw(false);
        }
        // A board unplugged while the menu waited must find its device name
        // free when it comes back.
        serial::watchport();
        ShowWaitingMessage();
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
    // A fatal signal or a stop during a key read must not leave the terminal's
    // modes changed; a resize or a continue is noted for a redraw.
    console::GuardTerminalModes();

    // Keys are taken one byte per read, so that none waits unseen in the
    // stream's buffer while the exit prompt sleeps on the terminal.
    std::setvbuf(stdin, nullptr, _IONBF, 0);

    // The port first: its failures land on the error row of the default geometry.
    serial::openport();

    // The waiting line stays in view for as long as the board takes.
    std::fputs("\n\nWaiting for 'X' from Arduino (Arduino pluged in?)...\n", stdout);
    serial::waitport();

    // The board is ready: measure the terminal and draw the first screen,
    // which takes in any resize or stop during the wait.
    console::TakeScreenChange();
    console::DrawScreen(control::MoveLength);

    control::ControlLoop();
}
