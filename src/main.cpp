/*
 * Starts the program by calling run, then reports success when it returns.
 */
#include "app/app.hpp"

int main() { tavrine::run(); }
