/*
 * Process entry point that runs one launcher pass and returns its status.
 */
#include "launcher/launcher.h"

int main() { return ovelis::launcher::Main(); }
