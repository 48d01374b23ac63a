/*
 * Hands control to run(), which ends the process itself.
 */
#include "app/run.h"

int main() { corvane::app::run(); }
