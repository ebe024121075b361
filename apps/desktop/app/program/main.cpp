/*
 * Program entry: hands control to run(), which never returns.
 */
#include "app/program/lib.hpp"

int main() { tavelo::app::run(); }
