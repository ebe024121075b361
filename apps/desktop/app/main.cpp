#include "app/startup.hpp"

int main() { tavelo::app::run(); }
