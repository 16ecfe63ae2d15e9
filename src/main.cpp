#include "core/app.hpp"

int main() { tavrine::run(); }
