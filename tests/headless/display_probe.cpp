// Starts the private display and ends at once without stopping it, as an
// early return of the program's start-up does.

#include "headless/display.h"

int main() { return corvane::headless::display::ensure() ? 1 : 2; }
