/*
 * Exits with the status given as the first argument, otherwise 99.
 */
#include <cstdlib>

int main(int argc, char** argv) { return argc > 1 ? std::atoi(argv[1]) : 99; }
